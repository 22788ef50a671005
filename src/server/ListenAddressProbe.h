#pragma once

#include <cstdint>
#include <string>

namespace velkor {

// Binds `host`:`port` the way the HTTPS server will (SO_REUSEADDR) and lets it go at once. Throws
// std::system_error with the bind error (EADDRINUSE when another process listens there), so that a
// second instance stops before it does any work it cannot use. A host that is not a numeric
// address, or port 0, is left for the server itself to judge.
void ensureListenAddressFree(const std::string& host, std::int64_t port);

}  // namespace velkor
