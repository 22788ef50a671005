#include "core/config/TicketSecurityConfig.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "BuildConfig.h"
#include "core/util/CurlURL.h"

namespace velkor {

namespace {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> parseableURL(const std::optional<std::string>& value) {
  if (!value || !CurlURL::parse(*value)) return std::nullopt;
  return value;
}

// Optional sign, then ASCII digits only; overflow counts as unparseable.
std::optional<std::int64_t> parseSignedInteger(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string normalized = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, error] =
      std::from_chars(normalized.data(), normalized.data() + normalized.size(), value);
  if (error != std::errc() || end != normalized.data() + normalized.size()) return std::nullopt;
  return value;
}

}  // namespace

TicketSecurityConfig TicketSecurityConfig::loadFromEnvironment() {
  TicketSecurityConfig config;
  config.backendBaseURL =
      parseableURL(environmentValue("VELKOR_BACKEND_URL")).value_or(Configuration::backendURL());
  config.jwksURL = parseableURL(environmentValue("VELKOR_JWKS_URL"))
                       .value_or(Configuration::ticketJWKSURL(config.backendBaseURL));
  if (auto ttl = environmentValue("VELKOR_JWKS_CACHE_TTL_SECONDS")) {
    if (auto seconds = parseSignedInteger(*ttl)) {
      config.jwksCacheTTLSeconds = static_cast<double>(*seconds);
    }
  }
  config.allowsInsecureJWKS = environmentValue("VELKOR_JWKS_ALLOW_INSECURE") == "1";
  return config;
}

namespace Configuration {

const std::string& backendURL() {
  static const std::string url = [] {
    if (!CurlURL::parse(build::defaultBackendURL)) {
      // A build defect: the built-in default must be an absolute URL.
      std::abort();
    }
    return std::string(build::defaultBackendURL);
  }();
  return url;
}

std::string jwksURL() {
  return ticketJWKSURL(backendURL());
}

std::string ticketJWKSURL(const std::string& base) {
  static constexpr const char* kSuffix = "api/v1/.well-known/velkor-ticket-jwks.json";
  auto url = CurlURL::parse(base);
  if (!url) {
    std::string joined = base;
    if (joined.empty() || joined.back() != '/') joined += '/';
    return joined + kSuffix;
  }
  std::string path = url->part(CURLUPART_PATH).value_or("/");
  if (path.empty() || path.back() != '/') path += '/';
  url->setPart(CURLUPART_PATH, path + kSuffix);
  return url->text();
}

}  // namespace Configuration

}  // namespace velkor
