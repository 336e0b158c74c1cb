// Fuzz target: a reply body read as a server-sent event stream, at three
// levels: the event-stream parser, the streamed JSON text that gathers an
// event's data, and the image service's stream reader with the state it
// feeds. The first input byte chooses how the rest is cut into chunks. None
// may crash, and the same bytes must give the same result however they are
// cut:
//  - the parser gives the same events fed whole or in chunks, and hands a
//    data sink exactly the data the events would carry;
//  - the streamed text holds what was appended and parses like the whole
//    text does, long strings set aside or not;
//  - the stream reader hands on the same data and the service state ends
//    the same, or both fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/codex_stream.h"
#include "ai/event_stream_reader.h"
#include "base/fuzz/chunks.h"
#include "base/fuzz/require.h"
#include "base/json/streamed_text.h"
#include "base/json/value.h"
#include "base/text/utf8.h"
#include "runtime/http/sse_parser.h"

namespace {

namespace json = velumi::json;
using velumi::runtime::SseEvent;
using velumi::runtime::SseParser;

using velumi::fuzz::cut_into_chunks;
using velumi::fuzz::require;

std::vector<SseEvent> check_parser(std::string_view body, const std::vector<std::string_view>& chunks) {
  SseParser whole_parser;
  std::vector<SseEvent> whole = whole_parser.feed(body);

  SseParser chunked_parser;
  std::vector<SseEvent> chunked;
  for (std::string_view chunk : chunks)
    for (SseEvent& event : chunked_parser.feed(chunk)) chunked.push_back(std::move(event));
  require(chunked == whole);

  std::string sunk;
  SseParser sinking([&](std::string_view piece) { sunk += piece; });
  std::size_t index = 0;
  for (std::string_view chunk : chunks)
    sinking.feed(chunk, [&](SseEvent& event) {
      require(index < whole.size() && event.data.empty());
      event.data = std::move(sunk);
      sunk.clear();
      require(event == whole[index++]);
    });
  require(index == whole.size());
  return whole;
}

void check_streamed_text(const std::string& text, const std::vector<std::string_view>& chunks) {
  if (!velumi::is_valid_utf8(text)) return;  // the reader checks before it appends
  json::StreamedText streamed(/*aside_bytes=*/8);
  for (std::string_view chunk : chunks)
    if (!streamed.in_plain_string() || !streamed.append_if_plain(chunk)) streamed.append(chunk);
  require(streamed.text() == text);
  auto whole = json::parse(text);
  auto taken = streamed.take_value();
  require(whole.has_value() == taken.has_value());
  if (whole) require(*whole == *taken);
  require(streamed.text().empty());
}

// What the stream reader handed on, and how the service state ended.
struct ReaderOutcome {
  bool ok = true;
  std::vector<std::string> texts;
  std::optional<velumi::ai::CodexImage> image;
  std::optional<std::string> reply;
  bool operator==(const ReaderOutcome&) const = default;
};

ReaderOutcome read_stream(const std::vector<std::string_view>& chunks) {
  ReaderOutcome outcome;
  velumi::ai::CodexStreamState state;
  velumi::ai::EventStreamReader reader(
      [&](json::StreamedText& data) -> velumi::Result<void> {
        outcome.texts.push_back(data.text());
        auto value = data.take_value();
        if (!value) return {};
        return state.handle_event(std::move(*value));
      },
      /*max_event_bytes=*/4096);
  for (std::string_view chunk : chunks) {
    if (!reader.feed(chunk)) {
      outcome.ok = false;
      return outcome;
    }
  }
  outcome.ok = reader.finish().has_value();
  velumi::ai::CodexStreamResult result = std::move(state).finish();
  outcome.image = std::move(result.image);
  outcome.reply = std::move(result.text);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string_view> chunks = cut_into_chunks(body, seed, 1 + seed % 64);

  const std::vector<SseEvent> events = check_parser(body, chunks);
  for (const SseEvent& event : events)
    check_streamed_text(event.data, cut_into_chunks(event.data, seed, 1 + seed % 16));

  const ReaderOutcome whole = read_stream({body});
  const ReaderOutcome chunked = read_stream(chunks);
  require(whole.ok == chunked.ok);
  if (whole.ok) require(whole == chunked);
  return 0;
}
