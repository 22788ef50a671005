// The connection's request decoder, fed as the connection feeds it. Input: a flags byte (bit 0: a
// small head limit, bit 1: a small body limit, bit 2: a small chunk-extension limit), a count
// byte n (mod 9), n two-byte offsets where reads end, then the bytes of the connection.
// The bytes are decoded in those reads and in one read; both must give the same requests, and
// the same refusal except that reads may reveal an oversized head (431) before a later fault.
// Every request must keep the listener's rules: fields from its head only (never trailers), the
// head and body within their limits, one Host, at most one "chunked" coding, a body that matches
// its Content-Length, an origin-form target and field text without line breaks.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "fixtures/DecoderFeed.h"

namespace {

using velkor::headerValue;
using velkor::HTTPListenerSettings;
using velkor::test::DecoderFeed;
using velkor::test::FedRequest;

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

std::size_t countFields(const FedRequest& fed, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(fed.request.headers.begin(), fed.request.headers.end(),
                    [name](const auto& field) { return lower(field.first) == name; }));
}

bool sameRequests(const DecoderFeed& a, const DecoderFeed& b) {
  if (a.requests.size() != b.requests.size()) return false;
  for (std::size_t i = 0; i < a.requests.size(); ++i) {
    const auto& x = a.requests[i];
    const auto& y = b.requests[i];
    if (x.request.method != y.request.method || x.request.path != y.request.path ||
        x.request.headers != y.request.headers || x.request.body != y.request.body ||
        x.keepAlive != y.keepAlive || x.bytes != y.bytes) {
      return false;
    }
  }
  return true;
}

// The head of a request's bytes: up to its first empty line at the latest (leading empty lines
// skipped; header values hold no line feed, so no earlier line is empty), with folded lines
// joined as llhttp joins them: the line break goes, the white space stays.
std::string headOf(std::string_view bytes) {
  const std::size_t start = std::min(bytes.find_first_not_of("\r\n"), bytes.size());
  std::size_t end = bytes.size();
  for (std::string_view blank : {"\n\r\n", "\n\n"}) {
    const std::size_t at = bytes.find(blank, start);
    if (at != std::string_view::npos) end = std::min(end, at + blank.size());
  }
  std::string head;
  for (std::size_t i = 0; i < end; ++i) {
    const bool fold = bytes[i] == '\r' && i + 2 < end && bytes[i + 1] == '\n' &&
                      (bytes[i + 2] == ' ' || bytes[i + 2] == '\t');
    if (fold) {
      ++i;
      continue;
    }
    head.push_back(bytes[i]);
  }
  return head;
}

void checkRequest(const FedRequest& fed, std::string_view bytes,
                  const HTTPListenerSettings& settings) {
  const auto& request = fed.request;
  FUZZ_REQUIRE(!request.method.empty());
  FUZZ_REQUIRE(!request.path.empty());
  const std::string target = lower(request.path);
  FUZZ_REQUIRE(target.rfind("http://", 0) != 0 && target.rfind("https://", 0) != 0);
  FUZZ_REQUIRE(request.path.find_first_of("\r\n") == std::string::npos);

  // The fields are the head's own, in order: a trailer field that slipped in would not be found
  // after the last of them.
  const std::string head = headOf(bytes);
  std::size_t cursor = 0;
  for (const auto& [name, value] : request.headers) {
    FUZZ_REQUIRE(!name.empty());
    FUZZ_REQUIRE(name.find_first_of(" \t\r\n:") == std::string::npos);
    FUZZ_REQUIRE(value.find_first_of("\r\n") == std::string::npos);
    FUZZ_REQUIRE(value.empty() || (value.back() != ' ' && value.back() != '\t'));
    cursor = head.find(name, cursor);
    FUZZ_REQUIRE(cursor != std::string::npos);
    cursor += name.size();
    cursor = head.find(value, cursor);
    FUZZ_REQUIRE(cursor != std::string::npos);
    cursor += value.size();
  }

  FUZZ_REQUIRE(countFields(fed, "host") <= 1);
  FUZZ_REQUIRE(request.body.size() <= settings.maxBodyBytes);
  const std::size_t codings = countFields(fed, "transfer-encoding");
  FUZZ_REQUIRE(codings <= 1);
  if (codings == 1) {
    FUZZ_REQUIRE(lower(*headerValue(request.headers, "Transfer-Encoding")) == "chunked");
    FUZZ_REQUIRE(countFields(fed, "content-length") == 0);
  } else {
    // Without a coding the head is every byte before the body.
    FUZZ_REQUIRE(bytes.size() >= request.body.size());
    FUZZ_REQUIRE(bytes.size() - request.body.size() <= settings.maxHeadBytes);
    FUZZ_REQUIRE(countFields(fed, "content-length") <= 1);
    std::size_t length = 0;
    if (const auto text = headerValue(request.headers, "Content-Length")) {
      const auto parsed = std::from_chars(text->data(), text->data() + text->size(), length);
      FUZZ_REQUIRE(parsed.ec == std::errc() && parsed.ptr == text->data() + text->size());
    }
    FUZZ_REQUIRE(request.body.size() == length);
  }
  if (const auto connection = headerValue(request.headers, "Connection")) {
    if (lower(*connection) == "close") FUZZ_REQUIRE(!fed.keepAlive);
  }
  if (request.method == "CONNECT") FUZZ_REQUIRE(!fed.keepAlive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  HTTPListenerSettings settings;
  if (data[0] & 1) settings.maxHeadBytes = 256;
  if (data[0] & 2) settings.maxBodyBytes = 64;
  if (data[0] & 4) settings.maxChunkExtensionBytes = 16;
  const std::size_t cutCount = std::min<std::size_t>(data[1] % 9, (size - 2) / 2);
  const std::uint8_t* cutBytes = data + 2;
  const std::string_view input =
      velkor::fuzz::text(cutBytes + 2 * cutCount, size - 2 - 2 * cutCount);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < cutCount; ++i) {
    const std::size_t offset = static_cast<std::size_t>(cutBytes[2 * i] << 8 | cutBytes[2 * i + 1]);
    cuts.push_back(offset % (input.size() + 1));
  }
  std::sort(cuts.begin(), cuts.end());

  const DecoderFeed whole = velkor::test::feedDecoder(settings, input);
  const DecoderFeed split = velkor::test::feedDecoder(settings, input, cuts);
  FUZZ_REQUIRE(!whole.overran);
  FUZZ_REQUIRE(!split.overran);
  FUZZ_REQUIRE(sameRequests(whole, split));
  FUZZ_REQUIRE(whole.refusal == split.refusal || split.refusal == 431);
  for (const DecoderFeed* feed : {&whole, &split}) {
    if (feed->refusal == 431) FUZZ_REQUIRE(feed->offered > settings.maxHeadBytes);
  }

  std::size_t offset = 0;
  for (const FedRequest& fed : whole.requests) {
    FUZZ_REQUIRE(fed.bytes <= input.size() - offset);
    checkRequest(fed, input.substr(offset, fed.bytes), settings);
    offset += fed.bytes;
  }
  return 0;
}
