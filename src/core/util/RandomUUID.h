#pragma once

#include <string>

namespace velkor {

// A random (version 4) UUID in the 8-4-4-4-12 text form, lower-case hexadecimal. Throws
// std::runtime_error when the secure random generator fails.
std::string randomUUID();

}  // namespace velkor
