#pragma once

#include <cstddef>
#include <string_view>

#include <llhttp.h>

#include "server/HTTPListenerSettings.h"
#include "server/RouterTypes.h"

namespace velkor {

// Turns the bytes of one connection into requests, one at a time, with the listener's rules:
// the head (and any trailer section) within maxHeadBytes, the body within maxBodyBytes, chunk
// extensions within maxChunkExtensionBytes, one Host field on HTTP/1.1, only plain "chunked" as a
// transfer coding, versions 1.0 and 1.1 only, no whitespace in field names. Trailer fields are
// counted but never kept, and an absolute-form target is reduced to its origin form. llhttp
// decodes in place: the decoder keeps only the current request's fields, never raw input.
//
// decode() stops at the end of each request; the caller takes it and feeds the remaining bytes
// (and later ones) to the next decode(). After a refusal the decoder is done: the connection is
// answered and closed.
class HTTPRequestDecoder {
 public:
  enum class Verdict {
    needMore,  // every byte was taken; the request is not complete yet
    complete,  // a request ended after `consumed` bytes: takeRequest(), then feed the rest
    refused,   // the request is refused with `refusal` (400, 413, 431, 501 or 505)
  };

  struct Result {
    Verdict verdict = Verdict::needMore;
    std::size_t consumed = 0;  // bytes of this input that belong to the requests decoded so far
    int refusal = 0;
    bool began = false;       // the first byte of a request arrived with this input
    bool progressed = false;  // the head ended or body bytes arrived with this input
  };

  // The settings must outlive the decoder.
  explicit HTTPRequestDecoder(const HTTPListenerSettings& settings);
  HTTPRequestDecoder(const HTTPRequestDecoder&) = delete;
  HTTPRequestDecoder& operator=(const HTTPRequestDecoder&) = delete;

  Result decode(std::string_view input);

  // The request decoded so far: whole after `complete`, the head at most after a refusal.
  const RouterRequest& request() const { return request_; }
  // Hands over the complete request and makes room for the next one.
  RouterRequest takeRequest();
  // Whether the connection may carry another request after the complete one.
  bool keepAlive() const { return keepAlive_; }
  // A byte of a request not yet taken has arrived.
  bool requestStarted() const { return requestStarted_; }

 private:
  static int onMessageBegin(llhttp_t* parser);
  static int onURL(llhttp_t* parser, const char* at, std::size_t length);
  static int onVersionComplete(llhttp_t* parser);
  static int onHeaderField(llhttp_t* parser, const char* at, std::size_t length);
  static int onHeaderFieldComplete(llhttp_t* parser);
  static int onHeaderValue(llhttp_t* parser, const char* at, std::size_t length);
  static int onHeaderValueComplete(llhttp_t* parser);
  static int onHeadersComplete(llhttp_t* parser);
  static int onChunkHeader(llhttp_t* parser);
  static int onChunkExtension(llhttp_t* parser, const char* at, std::size_t length);
  static int onChunkExtensionComplete(llhttp_t* parser);
  static int onBody(llhttp_t* parser, const char* at, std::size_t length);
  static int onMessageComplete(llhttp_t* parser);
  static const llhttp_settings_t& parserSettings();

  Result refused(Result result, int status);
  int refuse(int status);
  int countExtensionBytes(std::size_t length);
  bool inTrailers() const { return headDone_ && inHead_; }
  bool framingWithinLimit(std::size_t moreBytes);
  int checkHead() const;
  void resetRequest();

  const HTTPListenerSettings& settings_;
  llhttp_t parser_;
  RouterRequest request_;
  bool keepAlive_ = true;
  bool requestStarted_ = false;
  bool lastCallbackWasValue_ = false;
  bool inHead_ = true;     // head or trailer fields: their bytes count against maxHeadBytes
  bool headDone_ = false;  // past the head of the current request
  bool began_ = false;     // reported by the current decode()
  bool progressed_ = false;
  int pause_ = 0;  // why the parser last paused
  int hostFields_ = 0;
  int codingFields_ = 0;
  int refusal_ = 0;  // set by a callback that refuses the request, or by the head limit
  std::size_t framingBytes_ = 0;
  std::size_t extensionBytes_ = 0;
};

}  // namespace velkor
