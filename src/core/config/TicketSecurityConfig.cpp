#include "core/config/TicketSecurityConfig.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "BuildConfig.h"
#include "core/util/CurlURL.h"

namespace velkor {

namespace {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The value as it may appear in a log line: control characters replaced, length bounded.
std::string printable(const std::string& value) {
  constexpr std::size_t limit = 200;
  std::string text;
  for (char c : value.substr(0, limit)) {
    text.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  }
  if (value.size() > limit) text += "...";
  return text;
}

std::string invalidSetting(const char* name, const std::string& value, const std::string& problem,
                           const std::string& fallback) {
  return std::string("Invalid setting ") + name + ": \"" + printable(value) + "\" " + problem +
         "; " + fallback;
}

// A value that does not parse falls back to the default; the reason is kept in `warnings`
// (a URL without a scheme would otherwise send tickets to the default backend unnoticed).
std::optional<std::string> parseableURL(const char* name, const std::string& fallback,
                                        std::vector<std::string>& warnings) {
  auto value = environmentValue(name);
  if (!value || value->empty()) return std::nullopt;
  if (!CurlURL::parse(*value)) {
    warnings.push_back(
        invalidSetting(name, *value, "is not an absolute URL with a scheme", "using " + fallback));
    return std::nullopt;
  }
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
  auto& warnings = config.warnings;
  config.backendBaseURL = parseableURL("VELKOR_BACKEND_URL", Configuration::backendURL(), warnings)
                              .value_or(Configuration::backendURL());
  const std::string derivedJWKSURL = Configuration::ticketJWKSURL(config.backendBaseURL);
  config.jwksURL =
      parseableURL("VELKOR_JWKS_URL", derivedJWKSURL, warnings).value_or(derivedJWKSURL);
  if (auto ttl = environmentValue("VELKOR_JWKS_CACHE_TTL_SECONDS")) {
    if (auto seconds = parseSignedInteger(*ttl)) {
      config.jwksCacheTTLSeconds = static_cast<double>(*seconds);
    } else if (!ttl->empty()) {
      warnings.push_back(invalidSetting("VELKOR_JWKS_CACHE_TTL_SECONDS", *ttl,
                                        "is not a whole number of seconds", "using 86400"));
    }
  }
  const auto insecure = environmentValue("VELKOR_JWKS_ALLOW_INSECURE");
  config.allowsInsecureJWKS = insecure == "1";
  if (insecure && *insecure != "1" && *insecure != "0" && !insecure->empty()) {
    warnings.push_back(invalidSetting("VELKOR_JWKS_ALLOW_INSECURE", *insecure, "is neither 1 nor 0",
                                      "insecure JWKS transport stays off"));
  }
  return config;
}

bool TicketSecurityConfig::operator==(const TicketSecurityConfig& other) const {
  auto fields = [](const TicketSecurityConfig& c) {
    return std::tie(c.backendBaseURL, c.jwksURL, c.jwksCacheTTLSeconds, c.requestTimeoutSeconds,
                    c.clockSkewSeconds, c.signAttemptLimit, c.issuer, c.audience,
                    c.allowsInsecureJWKS);
  };
  return fields(*this) == fields(other);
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
