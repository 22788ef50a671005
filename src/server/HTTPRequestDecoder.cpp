#include "server/HTTPRequestDecoder.h"

#include <algorithm>
#include <string>
#include <utility>

namespace velkor {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// "https://127.0.0.1:57601/ping?x" -> "/ping?x": routes see the origin form whatever the client
// sent.
void toOriginForm(std::string& target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!startsWithIgnoringCase(target, scheme)) continue;
    const std::size_t pathStart = target.find_first_of("/?", scheme.size());
    if (pathStart == std::string::npos) {
      target = "/";
    } else {
      target.erase(0, pathStart);
      if (target.front() == '?') target.insert(0, "/");
    }
    return;
  }
}

// Why the parser paused: the head ended, the trailer section began, or the request ended.
enum Pause : int { kNoPause, kHeadEnd, kTrailersStart, kMessageEnd };

HTTPRequestDecoder& self(llhttp_t* parser) {
  return *static_cast<HTTPRequestDecoder*>(parser->data);
}

}  // namespace

HTTPRequestDecoder::HTTPRequestDecoder(const HTTPListenerSettings& settings) : settings_(settings) {
  llhttp_init(&parser_, HTTP_REQUEST, &parserSettings());
  parser_.data = this;
}

const llhttp_settings_t& HTTPRequestDecoder::parserSettings() {
  static const llhttp_settings_t settings = [] {
    llhttp_settings_t s;
    llhttp_settings_init(&s);
    s.on_message_begin = &HTTPRequestDecoder::onMessageBegin;
    s.on_url = &HTTPRequestDecoder::onURL;
    s.on_version_complete = &HTTPRequestDecoder::onVersionComplete;
    s.on_header_field = &HTTPRequestDecoder::onHeaderField;
    s.on_header_field_complete = &HTTPRequestDecoder::onHeaderFieldComplete;
    s.on_header_value = &HTTPRequestDecoder::onHeaderValue;
    s.on_header_value_complete = &HTTPRequestDecoder::onHeaderValueComplete;
    s.on_headers_complete = &HTTPRequestDecoder::onHeadersComplete;
    s.on_chunk_header = &HTTPRequestDecoder::onChunkHeader;
    s.on_chunk_extension_name = &HTTPRequestDecoder::onChunkExtension;
    s.on_chunk_extension_value = &HTTPRequestDecoder::onChunkExtension;
    s.on_chunk_extension_name_complete = &HTTPRequestDecoder::onChunkExtensionComplete;
    s.on_chunk_extension_value_complete = &HTTPRequestDecoder::onChunkExtensionComplete;
    s.on_body = &HTTPRequestDecoder::onBody;
    s.on_message_complete = &HTTPRequestDecoder::onMessageComplete;
    return s;
  }();
  return settings;
}

bool HTTPRequestDecoder::framingWithinLimit(std::size_t moreBytes) {
  if (!inHead_) return true;
  framingBytes_ += moreBytes;
  return framingBytes_ <= settings_.maxHeadBytes;
}

HTTPRequestDecoder::Result HTTPRequestDecoder::refused(Result result, int status) {
  refusal_ = status;
  result.verdict = Verdict::refused;
  result.refusal = status;
  return result;
}

// The parser pauses where the head ends, where trailer fields begin and where the request ends,
// so the bytes of the head and of the trailers (blank lines included) are counted exactly,
// wherever the reads split them.
HTTPRequestDecoder::Result HTTPRequestDecoder::decode(std::string_view input) {
  began_ = false;
  progressed_ = false;
  const auto outcome = [this](std::size_t consumed) {
    Result result;
    result.consumed = consumed;
    result.began = began_;
    result.progressed = progressed_;
    return result;
  };
  if (refusal_ != 0) return refused(outcome(0), refusal_);

  const char* const data = input.data();
  const char* const end = data + input.size();
  const char* position = data;
  for (;;) {
    pause_ = kNoPause;
    const llhttp_errno_t code =
        llhttp_execute(&parser_, position, static_cast<std::size_t>(end - position));
    if (code != HPE_OK && code != HPE_PAUSED) {
      const char* failed = llhttp_get_error_pos(&parser_);
      if (!failed || failed < position || failed > end) failed = position;
      // A callback's own refusal (413 among them) wins; malformed HTTP is 400, or 505 for a
      // version llhttp does not read.
      const int status = refusal_ != 0 ? refusal_ : code == HPE_INVALID_VERSION ? 505 : 400;
      return refused(outcome(static_cast<std::size_t>(failed - data)), status);
    }
    const char* stop = code == HPE_PAUSED ? llhttp_get_error_pos(&parser_) : end;
    if (!stop || stop < position || stop > end) stop = end;
    if (!framingWithinLimit(static_cast<std::size_t>(stop - position))) {
      return refused(outcome(static_cast<std::size_t>(stop - data)), 431);
    }
    if (code == HPE_OK) return outcome(input.size());
    llhttp_resume(&parser_);
    position = stop;
    switch (pause_) {
      case kHeadEnd:
        inHead_ = false;
        headDone_ = true;
        break;
      case kTrailersStart:
        inHead_ = true;  // trailer fields count against the head limit too
        break;
      case kMessageEnd: {
        inHead_ = true;
        headDone_ = false;
        framingBytes_ = 0;
        Result result = outcome(static_cast<std::size_t>(position - data));
        result.verdict = Verdict::complete;
        return result;
      }
      default:
        break;
    }
  }
}

RouterRequest HTTPRequestDecoder::takeRequest() {
  RouterRequest request = std::move(request_);
  resetRequest();
  return request;
}

void HTTPRequestDecoder::resetRequest() {
  request_ = RouterRequest{};
  lastCallbackWasValue_ = false;
  requestStarted_ = false;
  hostFields_ = 0;
  codingFields_ = 0;
  extensionBytes_ = 0;
}

int HTTPRequestDecoder::refuse(int status) {
  refusal_ = status;
  return HPE_USER;
}

int HTTPRequestDecoder::onMessageBegin(llhttp_t* parser) {
  auto& decoder = self(parser);
  decoder.resetRequest();
  decoder.requestStarted_ = true;
  decoder.began_ = true;
  return 0;
}

int HTTPRequestDecoder::onURL(llhttp_t* parser, const char* at, std::size_t length) {
  self(parser).request_.path.append(at, length);
  return 0;
}

int HTTPRequestDecoder::onVersionComplete(llhttp_t* parser) {
  if (parser->http_major != 1 || parser->http_minor > 1) return self(parser).refuse(505);
  return 0;
}

int HTTPRequestDecoder::onHeaderField(llhttp_t* parser, const char* at, std::size_t length) {
  auto& decoder = self(parser);
  if (decoder.inTrailers()) return 0;  // trailer fields are counted, never kept
  auto& headers = decoder.request_.headers;
  if (headers.empty() || decoder.lastCallbackWasValue_) headers.emplace_back();
  headers.back().first.append(at, length);
  decoder.lastCallbackWasValue_ = false;
  return 0;
}

int HTTPRequestDecoder::onHeaderFieldComplete(llhttp_t* parser) {
  auto& decoder = self(parser);
  if (decoder.inTrailers()) return 0;
  // llhttp lets a field without a name through (": x"); no such field is kept.
  auto& headers = decoder.request_.headers;
  if (headers.empty() || decoder.lastCallbackWasValue_ || headers.back().first.empty()) {
    return decoder.refuse(400);
  }
  const std::string& name = headers.back().first;
  // "Host : x" or "X Y: z" would let two parsers disagree about the request.
  if (name.find_first_of(" \t") != std::string::npos) return decoder.refuse(400);
  if (equalsIgnoringCase(name, "host")) ++decoder.hostFields_;
  // Only one plain "chunked" is understood (checked with the head); a second field is refused
  // here, before the parser judges the pair.
  if (equalsIgnoringCase(name, "transfer-encoding") && ++decoder.codingFields_ > 1) {
    return decoder.refuse(501);
  }
  return 0;
}

int HTTPRequestDecoder::onHeaderValue(llhttp_t* parser, const char* at, std::size_t length) {
  auto& decoder = self(parser);
  if (decoder.inTrailers()) return 0;
  auto& headers = decoder.request_.headers;
  if (headers.empty()) headers.emplace_back();
  headers.back().second.append(at, length);
  decoder.lastCallbackWasValue_ = true;
  return 0;
}

int HTTPRequestDecoder::onHeaderValueComplete(llhttp_t* parser) {
  auto& decoder = self(parser);
  auto& headers = decoder.request_.headers;
  if (decoder.inTrailers() || headers.empty()) return 0;
  // A value that ended empty still closes its field, so the next name starts a new entry.
  decoder.lastCallbackWasValue_ = true;
  auto& value = headers.back().second;
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  return 0;
}

int HTTPRequestDecoder::checkHead() const {
  // A request line without a version (HTTP/0.9) never reaches onVersionComplete.
  if (parser_.http_major != 1 || parser_.http_minor > 1) return 505;
  if (hostFields_ > 1) return 400;
  if (hostFields_ == 0 && parser_.http_minor == 1) return 400;
  // Only plain "chunked" is understood; any other coding (or a list of them) is refused rather
  // than guessed at.
  for (const auto& [name, value] : request_.headers) {
    if (equalsIgnoringCase(name, "transfer-encoding") && !equalsIgnoringCase(value, "chunked")) {
      return 501;
    }
  }
  return 0;
}

int HTTPRequestDecoder::onHeadersComplete(llhttp_t* parser) {
  auto& decoder = self(parser);
  if (const int status = decoder.checkHead(); status != 0) {
    decoder.refusal_ = status;
    return -1;
  }
  decoder.request_.method = llhttp_method_name(static_cast<llhttp_method_t>(parser->method));
  toOriginForm(decoder.request_.path);
  if ((parser->flags & F_CONTENT_LENGTH) != 0) {
    if (parser->content_length > decoder.settings_.maxBodyBytes) {
      decoder.refusal_ = 413;
      return -1;
    }
    // Grown as bytes arrive: a client that announces a body and stalls holds little.
    decoder.request_.body.reserve(
        std::min<std::size_t>(static_cast<std::size_t>(parser->content_length), 16 * 1024));
  }
  decoder.progressed_ = true;
  decoder.pause_ = kHeadEnd;
  return HPE_PAUSED;
}

int HTTPRequestDecoder::onChunkHeader(llhttp_t* parser) {
  if (parser->content_length != 0) return 0;
  self(parser).pause_ = kTrailersStart;  // the last chunk: trailer fields may follow
  return HPE_PAUSED;
}

// A name or value arrives in as many pieces as reads split it; its ";" or "=" is counted once,
// when it ends, so the count does not depend on the reads.
int HTTPRequestDecoder::onChunkExtension(llhttp_t* parser, const char*, std::size_t length) {
  return self(parser).countExtensionBytes(length);
}

int HTTPRequestDecoder::onChunkExtensionComplete(llhttp_t* parser) {
  return self(parser).countExtensionBytes(1);
}

int HTTPRequestDecoder::countExtensionBytes(std::size_t length) {
  extensionBytes_ += length;
  return extensionBytes_ > settings_.maxChunkExtensionBytes ? refuse(400) : 0;
}

int HTTPRequestDecoder::onBody(llhttp_t* parser, const char* at, std::size_t length) {
  auto& decoder = self(parser);
  auto& body = decoder.request_.body;
  if (body.size() + length > decoder.settings_.maxBodyBytes) return decoder.refuse(413);
  body.append(at, length);
  decoder.progressed_ = true;
  return 0;
}

int HTTPRequestDecoder::onMessageComplete(llhttp_t* parser) {
  auto& decoder = self(parser);
  // No protocol upgrade is offered: an Upgrade (or CONNECT) request is answered like any other,
  // and the connection ends with the reply instead of switching protocols. An HTTP/1.0 request
  // with a Transfer-Encoding may have been framed differently by an intermediary: close too.
  const bool http10WithCoding =
      parser->http_minor == 0 && (parser->flags & F_TRANSFER_ENCODING) != 0;
  decoder.keepAlive_ =
      llhttp_should_keep_alive(parser) != 0 && parser->upgrade == 0 && !http10WithCoding;
  decoder.pause_ = kMessageEnd;
  return HPE_PAUSED;  // one request at a time; resumed once it has been taken
}

}  // namespace velkor
