// llhttp with the connection's way of driving it: a request parser that pauses at the end of
// each message and is resumed at the byte where it stopped, with input arriving in two reads.
// The resume position must stay inside the read, every pause must consume input, and the
// callbacks' pieces must add up to no more bytes than were fed.
#include <llhttp.h>

#include <string>

#include "FuzzSupport.h"

namespace {

struct Collected {
  std::size_t pieceBytes = 0;
  std::size_t messages = 0;
  std::string url;  // of the current message; every callback piece is appended
  std::string body;
};

Collected& collected(llhttp_t* parser) {
  return *static_cast<Collected*>(parser->data);
}

int onMessageBegin(llhttp_t* parser) {
  collected(parser).url.clear();
  collected(parser).body.clear();
  return 0;
}

int onURL(llhttp_t* parser, const char* at, std::size_t length) {
  collected(parser).url.append(at, length);
  collected(parser).pieceBytes += length;
  return 0;
}

int onPiece(llhttp_t* parser, const char*, std::size_t length) {
  collected(parser).pieceBytes += length;
  return 0;
}

int onBody(llhttp_t* parser, const char* at, std::size_t length) {
  collected(parser).body.append(at, length);
  collected(parser).pieceBytes += length;
  return 0;
}

int onMessageComplete(llhttp_t* parser) {
  ++collected(parser).messages;
  return HPE_PAUSED;
}

const llhttp_settings_t& settings() {
  static const llhttp_settings_t s = [] {
    llhttp_settings_t value;
    llhttp_settings_init(&value);
    value.on_message_begin = onMessageBegin;
    value.on_url = onURL;
    value.on_header_field = onPiece;
    value.on_header_value = onPiece;
    value.on_body = onBody;
    value.on_message_complete = onMessageComplete;
    return value;
  }();
  return s;
}

// Feeds one read; false once the parser failed.
bool feed(llhttp_t& parser, const char* data, std::size_t length) {
  while (length > 0) {
    const llhttp_errno_t result = llhttp_execute(&parser, data, length);
    if (result == HPE_OK) return true;
    if (result != HPE_PAUSED) return false;
    const char* stop = llhttp_get_error_pos(&parser);
    FUZZ_REQUIRE(stop != nullptr && stop > data && stop <= data + length);
    llhttp_resume(&parser);
    length -= static_cast<std::size_t>(stop - data);
    data = stop;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = velkor::fuzz::text(data + 1, size - 1);
  const std::size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);

  Collected state;
  llhttp_t parser;
  llhttp_init(&parser, HTTP_REQUEST, &settings());
  parser.data = &state;
  if (feed(parser, input.data(), split)) {
    feed(parser, input.data() + split, input.size() - split);
  }
  FUZZ_REQUIRE(state.pieceBytes <= input.size());
  FUZZ_REQUIRE(state.messages <= input.size());
  return 0;
}
