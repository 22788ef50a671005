#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The base64url codec shared by ticket segments, JWK "x" values and the service's key-id peek.
namespace velkor::Base64URL {

// Standard base64 with "+" -> "-", "/" -> "_" and every "=" removed.
std::string encode(std::span<const std::uint8_t> data);
std::string encode(std::string_view data);

// Maps "-" -> "+" and "_" -> "/", pads with "=" to a multiple of four and decodes as strict
// standard base64: any other character (white space included) fails, so does a remainder of one.
// Text already written with "+", "/" or "=" padding is accepted too. nullopt on failure.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace velkor::Base64URL
