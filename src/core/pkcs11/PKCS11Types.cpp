#include "core/pkcs11/PKCS11Types.h"

#include <optional>

#include "core/util/OpenSSLSupport.h"

namespace velkor {

std::string pkcs11AttributeName(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS:
      return "CKA_CLASS";
    case CKA_ID:
      return "CKA_ID";
    case CKA_LABEL:
      return "CKA_LABEL";
    case CKA_KEY_TYPE:
      return "CKA_KEY_TYPE";
    case CKA_MODULUS_BITS:
      return "CKA_MODULUS_BITS";
    case CKA_SIGN:
      return "CKA_SIGN";
    case CKA_MODULUS:
      return "CKA_MODULUS";
    case CKA_ALLOWED_MECHANISMS:
      return "CKA_ALLOWED_MECHANISMS";
    default:
      return formatReturnCode(static_cast<std::int64_t>(type));
  }
}

std::string pkcs11MechanismName(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_RSA_PKCS:
      return "CKM_RSA_PKCS";
    case CKM_SHA256_RSA_PKCS:
      return "CKM_SHA256_RSA_PKCS";
    case CKM_SHA384_RSA_PKCS:
      return "CKM_SHA384_RSA_PKCS";
    default:
      return formatReturnCode(static_cast<std::int64_t>(mechanism));
  }
}

namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes of its encoding
};

// Strict decoding: rejects overlong forms, surrogates and values above U+10FFFF.
std::optional<std::vector<CodePoint>> decodeUTF8(std::span<const std::uint8_t> bytes) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
      minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + length > bytes.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const std::uint8_t next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return std::nullopt;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back({value, length});
    i += length;
  }
  return out;
}

// Padding as tokens write it: control characters (NUL among them), blanks and tabs, in any mix.
bool isPadding(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U' ';
}

}  // namespace

std::string pkcs11UTF8String(std::span<const std::uint8_t> bytes) {
  const auto decoded = decodeUTF8(bytes);
  if (!decoded) return openssl::hexUpper(bytes);

  std::size_t first = 0;
  std::size_t last = decoded->size();
  // One pass over both kinds: "AB\0\0  " and "AB  \0\0" both become "AB".
  while (first < last && isPadding((*decoded)[first].value)) ++first;
  while (last > first && isPadding((*decoded)[last - 1].value)) --last;

  std::size_t begin = 0;
  for (std::size_t k = 0; k < first; ++k) begin += (*decoded)[k].length;
  std::size_t length = 0;
  for (std::size_t k = first; k < last; ++k) length += (*decoded)[k].length;
  return std::string(reinterpret_cast<const char*>(bytes.data()) + begin, length);
}

}  // namespace velkor
