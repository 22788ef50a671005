#include "core/util/CurlURL.h"

namespace velkor {

std::optional<CurlURL> CurlURL::parse(std::string_view text) {
  // libcurl reads a C string: text after a NUL would be dropped without a word.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  CurlURL url(curl_url());
  if (!url.url_) return std::nullopt;
  // curl_url_set needs a terminated string; text may contain spaces, which make it fail.
  std::string terminated(text);
  if (curl_url_set(url.url_.get(), CURLUPART_URL, terminated.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  return url;
}

std::optional<std::string> CurlURL::part(CURLUPart which) const {
  char* value = nullptr;
  if (curl_url_get(url_.get(), which, &value, 0) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string result(value);
  curl_free(value);
  return result;
}

bool CurlURL::setPart(CURLUPart which, const std::string& value) {
  return curl_url_set(url_.get(), which, value.c_str(), 0) == CURLUE_OK;
}

std::string CurlURL::text() const {
  return part(CURLUPART_URL).value_or("");
}

}  // namespace velkor
