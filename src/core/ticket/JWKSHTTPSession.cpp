#include "core/ticket/JWKSHTTPSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/util/ASCIIText.h"

namespace velkor {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct Transfer {
  JWKSHTTPResponse response;
  std::size_t maxBodyBytes = 0;
  bool bodyTooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->response.body.size() + bytes > transfer->maxBodyBytes) {
    transfer->bodyTooLarge = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  transfer->response.body.append(data, bytes);
  return bytes;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  // A status line starts a new response (redirects, interim answers): keep only the last one's.
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->response.headers.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    transfer->response.headers.emplace_back(
        std::string(trimASCII(line.substr(0, colon), " \t\r\n")),
        std::string(trimASCII(line.substr(colon + 1), " \t\r\n")));
  }
  return bytes;
}

void ensureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string> JWKSHTTPResponse::header(const std::string& name) const {
  std::optional<std::string> joined;
  for (const auto& [field, value] : headers) {
    if (!equalsIgnoringASCIICase(field, name)) continue;
    joined = joined ? *joined + ", " + value : value;
  }
  return joined;
}

CurlJWKSSession::CurlJWKSSession(double timeoutSeconds, bool allowsInsecureRedirects,
                                 std::size_t maxBodyBytes)
    : allowsInsecureRedirects_(allowsInsecureRedirects), maxBodyBytes_(maxBodyBytes) {
  // libcurl reads 0 as "no limit"; a missing or absurd setting still gets a bound.
  const double milliseconds = std::isfinite(timeoutSeconds) ? timeoutSeconds * 1000.0 : 0.0;
  timeoutMilliseconds_ =
      static_cast<long>(std::clamp(std::ceil(milliseconds), 1.0, 24.0 * 3600.0 * 1000.0));
  ensureCurlInitialised();
}

JWKSHTTPResponse CurlJWKSSession::get(const JWKSHTTPRequest& request) {
  EasyHandle easy(curl_easy_init());
  if (!easy) throw JWKSTransportError("cannot create an HTTP transfer");

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (extended == nullptr) throw JWKSTransportError("cannot build the HTTP request");
    static_cast<void>(headers.release());
    headers.reset(extended);
  }

  Transfer transfer;
  transfer.maxBodyBytes = maxBodyBytes_;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Keys come over HTTP(S) only; other schemes libcurl knows (file, ftp, ...) are refused.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   allowsInsecureRedirects_ ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMilliseconds_);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMilliseconds_);
  // A stalled connection is abandoned after a minute even under a longer overall bound.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBodyBytes_));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  const CURLcode result = curl_easy_perform(h);
  if (transfer.bodyTooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    throw JWKSTransportError("jwks response body exceeds " + std::to_string(maxBodyBytes_) +
                             " bytes");
  }
  if (result != CURLE_OK) {
    throw JWKSTransportError(errorBuffer[0] != '\0' ? std::string(errorBuffer)
                                                    : std::string(curl_easy_strerror(result)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.statusCode = status;
  transfer.response.isHTTP = status != 0;
  return std::move(transfer.response);
}

}  // namespace velkor
