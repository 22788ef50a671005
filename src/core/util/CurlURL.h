#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velkor {

// Owner of a libcurl URL handle; every URL the core parses goes through libcurl's URL API.
class CurlURL {
 public:
  // nullopt when the text is not an absolute URL libcurl accepts.
  static std::optional<CurlURL> parse(std::string_view text);

  std::optional<std::string> part(CURLUPart which) const;
  bool setPart(CURLUPart which, const std::string& value);
  std::string text() const;

 private:
  struct Deleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  explicit CurlURL(CURLU* url) : url_(url) {}
  std::unique_ptr<CURLU, Deleter> url_;
};

}  // namespace velkor
