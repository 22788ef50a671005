#include "core/ticket/JWKSDocument.h"

#include <nlohmann/json.hpp>

#include "core/util/InternetDateTime.h"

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
               {"expiresAt", internetDateTime(cache.expiresAt)},
               {"fetchedAt", internetDateTime(cache.fetchedAt)}};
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
    auto date = parseInternetDateTime(requiredText(root, name, "jwks cache"));
    if (!date) {
      throw JWKSDecodingError(std::string("jwks cache member \"") + name + "\" is not a date");
    }
    *target = *date;
  }
  cache.etag = optionalText(root, "etag", "jwks cache");
  cache.jwksURL = optionalText(root, "jwksURL", "jwks cache");
  return cache;
}

}  // namespace JWKSCodec

}  // namespace velkor
