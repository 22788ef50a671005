#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Shared by every target: the libFuzzer entry point's signature and a check that turns a broken
// property into a crash, so that libFuzzer keeps the input and the replay run fails on it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace velkor::fuzz {

[[noreturn]] inline void propertyFailed(const char* property, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, property);
  std::abort();
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace velkor::fuzz

#define FUZZ_REQUIRE(condition) \
  ((condition) ? (void)0 : ::velkor::fuzz::propertyFailed(#condition, __FILE__, __LINE__))
