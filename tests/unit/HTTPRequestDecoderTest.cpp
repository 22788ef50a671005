/*
 * Feeds raw HTTP/1.x bytes to the request decoder and checks which requests come out, whether the
 * connection may stay open and which status refuses the input. A table of inputs is replayed in
 * one read, byte by byte and with a single cut at each inner offset, and flattened into short text
 * lines so that the runs can be compared directly. Further tests pin the exact head limit, the
 * flags and byte counts returned by successive decode calls, and the state left after a refusal.
 * Decode calls on one decoder build on each other, so their order matters, and a finished request
 * is taken out before the next one is fed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/DecoderFeed.h"
#include "server/HTTPRequestDecoder.h"

namespace velkor {
namespace {

using test::DecoderFeed;
using test::feedDecoder;
using Verdict = HTTPRequestDecoder::Verdict;

// Small limits keep every case short enough to be fed at every split.
HTTPListenerSettings smallLimits() {
  // The table depends on these numbers: bodies of 32 and 33 bytes, extensions of 12 and 13, and a
  // trailer that pushes the total past 160. Changing a limit means changing those rows.
  HTTPListenerSettings settings;
  settings.maxHeadBytes = 160;
  settings.maxBodyBytes = 32;
  settings.maxChunkExtensionBytes = 12;
  return settings;
}

// One line per request: method, target, fields, body, and whether the connection stays open.
std::string describe(const test::FedRequest& fed) {
  std::string text = fed.request.method + " " + fed.request.path;
  // Fields appear in the order stored and with their original spelling, so reordering, renaming or
  // dropping one changes the line. An example is "GET /ping | Host: x | keep".
  for (const auto& [name, value] : fed.request.headers) text += " | " + name + ": " + value;
  // An empty body adds nothing, so a request without a body and one with an empty body look the
  // same here.
  if (!fed.request.body.empty()) text += " | body " + fed.request.body;
  return text + (fed.keepAlive ? " | keep" : " | close");
}

// What one input should lead to: the requests decoded before any refusal, and the refusal status,
// where 0 means none. Both can be present, as when a good request is followed by a bad one.
struct Outcome {
  std::vector<std::string> requests;
  int refusal = 0;
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome. Without it a mismatch would print as raw bytes.
void PrintTo(const Outcome& outcome, std::ostream* out) {
  for (const auto& request : outcome.requests) *out << "[" << request << "] ";
  *out << "refusal " << outcome.refusal;
}

Outcome outcomeOf(const DecoderFeed& feed) {
  Outcome outcome;
  for (const auto& request : feed.requests) outcome.requests.push_back(describe(request));
  outcome.refusal = feed.refusal;
  return outcome;
}

// Builds a request with one data chunk and the closing zero chunk. The extension must bring its
// own semicolon, and each trailer line its own line ending; the last line ending here closes the
// trailer section.
std::string chunked(const std::string& body, const std::string& extension,
                    const std::string& trailers, const std::string& version = "HTTP/1.1") {
  char size[16];
  // Chunk sizes are hexadecimal, so a body of 33 bytes is announced as 21.
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "POST /in " + version + "\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
         extension + "\r\n" + body + "\r\n0\r\n" + trailers + "\r\n";
}

// Each case is decoded in one read, byte by byte, and cut in two at every offset: the outcome
// must be the same however the reads split the bytes.
TEST(HTTPRequestDecoderTest, FramingTableWhateverTheReads) {
  // The Transfer-Encoding field stays visible in the decoded request, although the body has
  // already been joined from its chunks.
  const std::string postIn = "POST /in | Host: x | Transfer-Encoding: chunked";
  struct Case {
    std::string name;
    std::string input;
    Outcome expected;
  };
  // Expected values that give only requests leave the refusal at 0. Malformed heads give 400,
  // unsupported versions 505, transfer codings other than a single chunked 501, oversized bodies
  // 413 and an oversized head or trailer 431. Extension bytes add up over the whole chunk line,
  // punctuation included: ";a=b;c;d="e"" is 4 + 2 + 6 = 12 and passes, while ";a=b;c=d;e=fg" is 13
  // and fails. In the trailer row a head of 58 bytes and a trailer line of 107 are each under 160
  // but not together. An unfinished last request yields neither a request nor a refusal.
  const std::vector<Case> cases = {
      {"plain GET", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", {{"GET /ping | Host: x | keep"}}},
      {"absolute form",
       "GET https://127.0.0.1:57601/ping?a HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"GET /ping?a | Host: x | keep"}}},
      {"absolute form, query only",
       "GET HTTPS://127.0.0.1:57601?q HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"GET /?q | Host: x | keep"}}},
      {"absolute form, no path",
       "GET http://127.0.0.1 HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"GET / | Host: x | keep"}}},
      {"no Host", "GET /ping HTTP/1.1\r\n\r\n", {{}, 400}},
      {"two Host fields", "GET /ping HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", {{}, 400}},
      {"HTTP/1.0 needs no Host and closes", "GET /ping HTTP/1.0\r\n\r\n", {{"GET /ping | close"}}},
      {"HTTP/1.0 asking to stay open",
       "GET /p HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {{"GET /p | Connection: keep-alive | keep"}}},
      {"Connection: close",
       "GET /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {{"GET /p | Host: x | Connection: close | close"}}},
      {"upgrade ends the connection",
       "GET /p HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
       "GET /p HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"GET /p | Host: x | Connection: Upgrade | Upgrade: websocket | close"}}},
      {"space before the colon", "GET /ping HTTP/1.1\r\nHost : x\r\n\r\n", {{}, 400}},
      {"space inside a name", "GET /ping HTTP/1.1\r\nHost: x\r\nX Id: 1\r\n\r\n", {{}, 400}},
      {"no colon", "GET /ping HTTP/1.1\r\nNo colon here\r\n\r\n", {{}, 400}},
      {"a field without a name", "GET /p HTTP/1.1\r\nHost: x\r\n: y\r\n\r\n", {{}, 400}},
      {"a field without a name after another",
       "GET /p HTTP/1.1\r\nHost: x\r\nA: 1\r\n: y\r\n\r\n",
       {{}, 400}},
      {"a field without a name, no version", "GET /\n:\r\r\n", {{}, 400}},
      {"garbage", "\x01\x02garbage\r\n\r\n", {{}, 400}},
      {"two lengths",
       "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {{}, 400}},
      {"HTTP/2.0", "GET /ping HTTP/2.0\r\nHost: x\r\n\r\n", {{}, 505}},
      {"HTTP/0.9", "GET /ping HTTP/0.9\r\nHost: x\r\n\r\n", {{}, 505}},
      {"HTTP/9.1", "GET /ping HTTP/9.1\r\nHost: x\r\n\r\n", {{}, 505}},
      {"no version", "GET /ping\r\nHost: x\r\n\r\n", {{}, 505}},
      {"gzip", "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", {{}, 501}},
      {"gzip then chunked",
       "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       {{}, 501}},
      {"chunked twice",
       "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {{}, 501}},
      {"chunked", chunked("abc", "", ""), {{postIn + " | body abc | keep"}}},
      {"chunked on HTTP/1.0 closes",
       chunked("abc", "", "", "HTTP/1.0"),
       {{postIn + " | body abc | close"}}},
      {"chunk extensions up to the limit",
       chunked("abc", ";abc=defghij", ""),
       {{postIn + " | body abc | keep"}}},
      {"chunk extensions over the limit", chunked("abc", ";abc=defghijk", ""), {{}, 400}},
      {"a second extension after one with a value",
       chunked("abc", ";a=b;c=d", ""),
       {{postIn + " | body abc | keep"}}},
      {"three extensions, valued, bare and quoted",
       chunked("abc", ";a=b;c;d=\"e\"", ""),
       {{postIn + " | body abc | keep"}}},
      {"several extensions over the limit together",
       chunked("abc", ";a=b;c=d;e=fg", ""),
       {{}, 400}},
      {"trailer fields are dropped",
       chunked("abc", "", "X-Trailer: 1\r\nHost: y\r\n"),
       {{postIn + " | body abc | keep"}}},
      {"trailer fields count against the head limit",
       chunked("abc", "", "X-A: " + std::string(100, 'a') + "\r\n"),
       {{}, 431}},
      {"body by length",
       "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       {{"POST /in | Host: x | Content-Length: 3 | body abc | keep"}}},
      {"body of the limit",
       "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 32\r\n\r\n" + std::string(32, 'b'),
       {{"POST /in | Host: x | Content-Length: 32 | body " + std::string(32, 'b') + " | keep"}}},
      {"length over the limit",
       "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 33\r\n\r\n",
       {{}, 413}},
      {"chunked body over the limit", chunked(std::string(33, 'b'), "", ""), {{}, 413}},
      {"values lose trailing blanks, empty values stay",
       "GET /p HTTP/1.1\r\nHost: x \t\r\nX-Empty:\r\nX-B:  2\r\n\r\n",
       {{"GET /p | Host: x | X-Empty:  | X-B: 2 | keep"}}},
      {"HEAD", "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n", {{"HEAD /h | Host: x | keep"}}},
      {"pipelined, a half request last",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n"
       "hiGET /c HTTP/1.1\r\n",
       {{"GET /a | Host: x | keep", "POST /b | Host: x | Content-Length: 2 | body hi | keep"}}},
      {"pipelined, a bad request last",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       {{"GET /a | Host: x | keep"}, 400}},
  };
  const HTTPListenerSettings settings = smallLimits();
  for (const auto& c : cases) {
    EXPECT_EQ(outcomeOf(feedDecoder(settings, c.input)), c.expected) << c.name << ", one read";
    // Offsets run from 1 to one less than the length, because a cut at either end would not divide
    // the input. Three bytes give the cuts 1 and 2.
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < c.input.size(); ++i) everyByte.push_back(i);
    const DecoderFeed bytewise = feedDecoder(settings, c.input, everyByte);
    EXPECT_EQ(outcomeOf(bytewise), c.expected) << c.name << ", byte by byte";
    // This flag is not part of the compared outcome, so it needs a check of its own.
    EXPECT_FALSE(bytewise.overran) << c.name;
    // Walks one cut through the whole input, so it falls inside line endings, field names, chunk
    // sizes and bodies in turn. A decoder that forgot its state between reads would fail at a
    // particular offset, which the message names.
    for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
      const DecoderFeed split = feedDecoder(settings, c.input, {cut});
      EXPECT_EQ(outcomeOf(split), c.expected) << c.name << ", cut at " << cut;
      EXPECT_FALSE(split.overran) << c.name << ", cut at " << cut;
    }
  }
}

// A head of exactly the limit passes and one byte more does not, however the reads split it.
TEST(HTTPRequestDecoderTest, HeadLimitCountsEveryByteWhateverTheReads) {
  const HTTPListenerSettings settings = smallLimits();
  // Pads one field until the head has the wanted size. The text before the padding is 33 bytes and
  // the two closing line endings are 4, so 160 needs 123 letters. A size below 37 would wrap
  // around in the unsigned subtraction.
  const auto headOfSize = [](std::size_t size) {
    std::string head = "GET /p HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    return head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
  };
  for (const std::size_t size : {settings.maxHeadBytes, settings.maxHeadBytes + 1}) {
    const std::string head = headOfSize(size);
    // Guards the helper's arithmetic, since a head that is one byte off would test the wrong side
    // of the limit.
    ASSERT_EQ(head.size(), size);
    const int expected = size == settings.maxHeadBytes ? 0 : 431;
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < size; ++i) everyByte.push_back(i);
    EXPECT_EQ(feedDecoder(settings, head, everyByte).refusal, expected) << size;
    for (std::size_t cut = 0; cut < size; ++cut) {
      const DecoderFeed feed = feedDecoder(settings, head, {cut});
      EXPECT_EQ(feed.refusal, expected) << size << ", cut at " << cut;
      // An accepted head is also a complete request, as it announces no body; a refused one must
      // not be delivered at all.
      EXPECT_EQ(feed.requests.size(), expected == 0 ? 1u : 0u) << size << ", cut at " << cut;
    }
  }
  // Each request of a connection has the whole limit: the count starts again after each one.
  const std::string full = headOfSize(settings.maxHeadBytes);
  // 480 bytes in total, three times the limit, so a counter that ran on across requests would
  // refuse the second one.
  const DecoderFeed three = feedDecoder(settings, full + full + full);
  EXPECT_EQ(three.requests.size(), 3u);
  EXPECT_EQ(three.refusal, 0);
}

TEST(HTTPRequestDecoderTest, ReportsWhereRequestsBeginProgressAndEnd) {
  const HTTPListenerSettings settings = smallLimits();
  HTTPRequestDecoder decoder(settings);
  EXPECT_FALSE(decoder.requestStarted());

  HTTPRequestDecoder::Result result = decoder.decode("POST /in HTTP/1.1\r\nHo");
  EXPECT_EQ(result.verdict, Verdict::needMore);
  // All 21 bytes are taken although the field name is cut in half: 19 for the request line and 2
  // for "Ho". The decoder keeps the partial line itself, so the caller must not send those bytes
  // again.
  EXPECT_EQ(result.consumed, 21u);
  EXPECT_TRUE(result.began);
  // Bytes of an unfinished head do not count as progress, and neither do the further field lines
  // sent below.
  EXPECT_FALSE(result.progressed);
  EXPECT_TRUE(decoder.requestStarted());

  result = decoder.decode("st: x\r\nContent-Length: 4\r\n");
  EXPECT_FALSE(result.began);  // the same request goes on
  EXPECT_FALSE(result.progressed);

  result = decoder.decode("\r\n");
  EXPECT_EQ(result.verdict, Verdict::needMore);
  EXPECT_TRUE(result.progressed);  // the head ended
  // The head can be read as soon as it ends, while the four announced body bytes are still due.
  EXPECT_EQ(decoder.request().method, "POST");

  result = decoder.decode("ab");
  EXPECT_TRUE(result.progressed);  // body bytes
  EXPECT_EQ(result.verdict, Verdict::needMore);

  // Kept in a named variable because the unread part of the same text is passed on further down.
  // Its first two bytes complete the body of four.
  const std::string rest = "cdGET /next HTTP/1.1\r\n";
  result = decoder.decode(rest);
  EXPECT_EQ(result.verdict, Verdict::complete);
  EXPECT_EQ(result.consumed, 2u);  // the next request's bytes are left to the caller
  EXPECT_TRUE(decoder.keepAlive());
  // Taking the request clears the decoder for the next one. Until the following bytes arrive, no
  // request counts as started.
  const RouterRequest request = decoder.takeRequest();
  EXPECT_EQ(request.body, "abcd");
  EXPECT_FALSE(decoder.requestStarted());

  // Skips the two bytes already consumed, as a caller has to do for the next request on the same
  // connection.
  result = decoder.decode(std::string_view(rest).substr(2));
  EXPECT_EQ(result.verdict, Verdict::needMore);
  EXPECT_TRUE(result.began);
  EXPECT_TRUE(decoder.requestStarted());
}

TEST(HTTPRequestDecoderTest, ABodyRefusedForItsSizeLeavesTheHeadForTheReply) {
  const HTTPListenerSettings settings = smallLimits();
  // Both inputs go one byte over the limit of 32. The first is refused on its declared length
  // before a body byte arrives; the second announces its size in the chunk line, where hexadecimal
  // 21 is 33.
  for (const std::string& input :
       {std::string("POST /in HTTP/1.1\r\nHost: x\r\nOrigin: https://a.example\r\n"
                    "Content-Length: 33\r\n\r\n"),
        std::string("POST /in HTTP/1.1\r\nHost: x\r\nOrigin: https://a.example\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n21\r\n") +
            std::string(33, 'b')}) {
    HTTPRequestDecoder decoder(settings);
    const HTTPRequestDecoder::Result result = decoder.decode(input);
    EXPECT_EQ(result.verdict, Verdict::refused) << input;
    EXPECT_EQ(result.refusal, 413) << input;
    EXPECT_EQ(decoder.request().method, "POST");
    // The fields have to survive the refusal so that a reply can still depend on the Origin the
    // client sent.
    EXPECT_EQ(headerValue(decoder.request().headers, "Origin"), "https://a.example");
    // Refused for good: more bytes change nothing.
    const HTTPRequestDecoder::Result again = decoder.decode("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(again.verdict, Verdict::refused);
    EXPECT_EQ(again.refusal, 413);
    // The well-formed request is left untouched and the first status is repeated, so a caller that
    // loops until its input is consumed must stop on a refusal.
    EXPECT_EQ(again.consumed, 0u);
  }
}

}  // namespace
}  // namespace velkor
