#include "core/ticket/JWKSDocument.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace velkor {

namespace {

using nlohmann::json;

const json* member(const json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

std::string requiredText(const json& object, const char* name, const std::string& where) {
  const json* value = member(object, name);
  if (value == nullptr) throw JWKSDecodingError(where + " lacks the member \"" + name + "\"");
  if (!value->is_string()) {
    throw JWKSDecodingError(where + " has a member \"" + name + "\" that is not text");
  }
  return value->get<std::string>();
}

std::optional<std::string> optionalText(const json& object, const char* name,
                                        const std::string& where) {
  const json* value = member(object, name);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) {
    throw JWKSDecodingError(where + " has a member \"" + name + "\" that is not text");
  }
  return value->get<std::string>();
}

JWKSDocument documentFromJSON(const json& root) {
  if (!root.is_object()) throw JWKSDecodingError("jwks document is not a JSON object");
  const json* keys = member(root, "keys");
  if (keys == nullptr) throw JWKSDecodingError("jwks document lacks the member \"keys\"");
  if (!keys->is_array()) throw JWKSDecodingError("jwks member \"keys\" is not an array");
  JWKSDocument document;
  document.keys.reserve(keys->size());
  for (std::size_t index = 0; index < keys->size(); ++index) {
    const json& entry = (*keys)[index];
    const std::string where = "jwk at index " + std::to_string(index);
    if (!entry.is_object()) throw JWKSDecodingError(where + " is not a JSON object");
    JWK key;
    key.kty = requiredText(entry, "kty", where);
    key.crv = requiredText(entry, "crv", where);
    key.use = optionalText(entry, "use", where);
    key.alg = requiredText(entry, "alg", where);
    key.kid = requiredText(entry, "kid", where);
    key.x = requiredText(entry, "x", where);
    document.keys.push_back(std::move(key));
  }
  return document;
}

json parseOrThrow(std::string_view text, const char* what) {
  // Without exceptions the parser returns a discarded value; its own messages quote the input,
  // which has no place in a status line.
  json root = json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded()) throw JWKSDecodingError(std::string(what) + " is not valid JSON");
  return root;
}

bool parseDigits(std::string_view text, std::size_t offset, std::size_t count, int& out) {
  if (offset + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = offset; i < offset + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

namespace JWKSCodec {

JWKSDocument decodeDocument(std::string_view text) {
  return documentFromJSON(parseOrThrow(text, "jwks document"));
}

std::string encodeCache(const CachedJWKS& cache) {
  // nlohmann::json keeps object members in a sorted map, which gives the sorted file layout.
  json keys = json::array();
  for (const JWK& key : cache.document.keys) {
    json object = {
        {"alg", key.alg}, {"crv", key.crv}, {"kid", key.kid}, {"kty", key.kty}, {"x", key.x}};
    if (key.use) object["use"] = *key.use;
    keys.push_back(std::move(object));
  }
  json root = {{"document", {{"keys", std::move(keys)}}},
               {"expiresAt", formatISO8601(cache.expiresAt)},
               {"fetchedAt", formatISO8601(cache.fetchedAt)}};
  if (cache.etag) root["etag"] = *cache.etag;
  if (cache.jwksURL) root["jwksURL"] = *cache.jwksURL;
  return root.dump();
}

CachedJWKS decodeCache(std::string_view text) {
  json root = parseOrThrow(text, "jwks cache");
  if (!root.is_object()) throw JWKSDecodingError("jwks cache is not a JSON object");
  CachedJWKS cache;
  const json* document = member(root, "document");
  if (document == nullptr) throw JWKSDecodingError("jwks cache lacks the member \"document\"");
  cache.document = documentFromJSON(*document);
  for (auto [name, target] :
       {std::pair{"fetchedAt", &cache.fetchedAt}, std::pair{"expiresAt", &cache.expiresAt}}) {
    auto date = parseISO8601(requiredText(root, name, "jwks cache"));
    if (!date) {
      throw JWKSDecodingError(std::string("jwks cache member \"") + name + "\" is not a date");
    }
    *target = *date;
  }
  cache.etag = optionalText(root, "etag", "jwks cache");
  cache.jwksURL = optionalText(root, "jwksURL", "jwks cache");
  return cache;
}

std::string formatISO8601(Clock::TimePoint date) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(date);
  const auto day = floor<days>(seconds);
  const year_month_day ymd(day);
  const hh_mm_ss<std::chrono::seconds> time(seconds - day);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return buffer;
}

std::optional<Clock::TimePoint> parseISO8601(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS followed by Z or +HH:MM / -HH:MM.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (text.size() < 20) return std::nullopt;
  if (!parseDigits(text, 0, 4, year) || text[4] != '-' || !parseDigits(text, 5, 2, month) ||
      text[7] != '-' || !parseDigits(text, 8, 2, day) || text[10] != 'T' ||
      !parseDigits(text, 11, 2, hour) || text[13] != ':' || !parseDigits(text, 14, 2, minute) ||
      text[16] != ':' || !parseDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  int offsetMinutes = 0;
  const std::string_view zone = text.substr(19);
  if (zone == "Z") {
    offsetMinutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int offsetHours = 0, offsetMins = 0;
    if (!parseDigits(zone, 1, 2, offsetHours) || !parseDigits(zone, 4, 2, offsetMins) ||
        offsetHours > 23 || offsetMins > 59) {
      return std::nullopt;
    }
    offsetMinutes = (offsetHours * 60 + offsetMins) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const sys_seconds value = sys_days(ymd) + hours(hour) + minutes(minute) +
                            std::chrono::seconds(second) - minutes(offsetMinutes);
  // The clock counts in a unit finer than seconds; refuse dates it cannot represent.
  const auto limit = floor<std::chrono::seconds>(Clock::TimePoint::max()).time_since_epoch();
  const auto lowest = ceil<std::chrono::seconds>(Clock::TimePoint::min()).time_since_epoch();
  if (value.time_since_epoch() > limit || value.time_since_epoch() < lowest) return std::nullopt;
  return time_point_cast<Clock::TimePoint::duration>(value);
}

}  // namespace JWKSCodec

}  // namespace velkor
