// Reading the image service's event stream: which event wins, what is
// skipped, the texts of failures, and the bytes split across chunks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/codex_stream.h"
#include "ai/event_stream_reader.h"

namespace velumi::ai {
namespace {

// The stream's outcome for these event data texts: the image, or
// "error: …" for an error event, or "none: <text>" without an image.
std::string outcome(const std::vector<std::string>& events) {
  // Each call starts with an empty state, so no row can lean on another. finish() is asked only
  // after the last event, since a later event may still replace what an earlier one gave: of two
  // partial images the second is returned.
  CodexStreamState state;
  for (const std::string& data : events) {
    auto value = json::parse(data);
    // Text that does not parse, such as "[DONE]" or "{broken", is dropped here and never reaches
    // the state; reading goes on with the next event.
    if (!value) continue;
    // The first error event settles the outcome: the events after it are not handled, and an image
    // gathered before it is not reported.
    if (auto handled = state.handle_event(*value); !handled) return "error: " + handled.error().message();
  }
  CodexStreamResult result = state.finish();
  // The image is looked at before the text, so a row that expects "none: …" also proves that no
  // image was taken.
  if (result.image) return result.image->url();
  return "none: " + result.text.value_or("none");
}

// The rows fix the precedence. A finished call's result stands even when a partial follows it:
// "RklOQUw=" stays although "TEFURQ==" arrives later. Bare base64 gets the PNG data URL prefix and
// is otherwise kept byte for byte, so " UDI= " keeps its spaces, while a reply text is trimmed.
TEST(CodexStream, PicksTheImageAndTheTextAsTheServiceSentThem) {
  const struct {
    std::string name;
    std::vector<std::string> events;
    // Written in the form outcome() returns, so that images, errors and plain texts are all
    // compared as one string.
    std::string expected;
  } rows[] = {
      {"call result in base64", {R"({"type":"image_generation_call","result":"QUJD"})"}, "data:image/png;base64,QUJD"},
      {"call result as a URL", {R"({"item":{"type":"image_generation_call","result":"https://x.test/a.png"}})"},
       "https://x.test/a.png"},
      {"partials then the call",
       {R"({"type":"response.image_generation_call.partial_image","partial_image_b64":"UDE="})",
        R"({"type":"response.image_generation_call.partial_image","partial_image_b64":"UDI="})",
        R"({"item":{"type":"image_generation_call","result":"RklOQUw="}})",
        R"({"partial_image_b64":"TEFURQ=="})"},
       "data:image/png;base64,RklOQUw="},
      {"partials alone: the last", {R"({"partial_image_b64":"UDE="})", R"({"partial_image_b64":" UDI= "})"},
       "data:image/png;base64, UDI= "},
      {"b64_json of spaces ignored", {R"({"b64_json":"QQ=="})", R"({"b64_json":"  \n"})"}, "data:image/png;base64,QQ=="},
      {"b64_json looked at only without partial_image_b64", {R"({"partial_image_b64":"","b64_json":"QQ=="})"},
       "none: none"},
      {"not JSON skipped", {"[DONE]", "{broken", R"({"url":"data:image/webp;base64,AA"})"}, "data:image/webp;base64,AA"},
      {"members in byte order", {R"({"z":{"url":"https://z.test"},"a":{"url":"https://a.test"}})"}, "https://a.test"},
      {"url before image_url", {R"({"url":"ftp://x","image_url":"https://i.test"})"}, "none: none"},
      {"image_url alone", {R"({"image_url":"https://i.test"})"}, "https://i.test"},
      {"capital scheme is no reference", {R"({"url":"HTTP://x.test/a.png"})"}, "none: none"},
      {"http result kept", {R"({"url":"http://x.test/a.png"})"}, "http://x.test/a.png"},
      {"error object message", {R"({"type":"error","error":{"message":"bad prompt"}})"}, "error: bad prompt"},
      {"error text", {R"({"type":"error","error":"plain"})"}, "error: plain"},
      {"failed with top-level message", {R"({"type":"response.failed","message":"gone"})"}, "error: gone"},
      {"empty message still fails", {R"({"type":"response.incomplete","error":{"message":""}})"}, "error: "},
      {"error object before text", {R"({"type":"error","error":{"message":"inner"},"message":"outer"})"},
       "error: inner"},
      {"error without message ignored", {R"({"type":"error","code":1})", R"({"url":"https://ok.test"})"},
       "https://ok.test"},
      {"assistant text wins over deltas",
       {R"({"type":"response.output_text.delta","delta":"de"})",
        R"({"type":"response.output_text.delta","delta":"lta "})",
        R"({"response":{"output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":" said "}]}]}})"},
       "none: said"},
      {"deltas joined and trimmed",
       {R"({"type":"response.output_text.delta","delta":" de"})", R"({"type":"response.output_text.delta","delta":"lta "})"},
       "none: delta"},
      {"a user's message is no reply",
       {R"({"item":{"type":"message","role":"user","content":[{"type":"output_text","text":"mine"}]}})"}, "none: none"},
      {"empty reply", {}, "none: none"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(row.events), row.expected) << row.name;
}

// Each event carries a bounded amount, but text deltas add up over the whole
// reply: their sum is bounded too, whatever the size of each.
TEST(CodexStream, TextDeltasAreBoundedOverTheWholeReply) {
  // The filler "x" needs no JSON escape, so `n` is exactly the number of text bytes the event
  // adds. The parse result is dereferenced unchecked because the text is well-formed for every
  // `n`, zero included.
  const auto delta = [](std::size_t n) {
    return *json::parse(R"({"type":"response.output_text.delta","delta":")" + std::string(n, 'x') + "\"}");
  };
  // With a bound of 16, 10 + 6 lands on it and is accepted, while 10 + 7 makes 17 and is refused.
  // Seventeen events of one byte fail only at the last one, which shows that the sum is carried
  // from event to event.
  const struct {
    std::string name;
    std::vector<std::size_t> deltas;
    bool fits;
  } rows[] = {
      {"up to the bound", {10, 6}, true},
      {"one byte past it over two events", {10, 7}, false},
      {"many small ones past it", std::vector<std::size_t>(17, 1), false},
      {"one event alone past it", {17}, false},
  };
  for (const auto& row : rows) {
    // The small bound keeps the rows short. The state is made anew for each row, because its
    // running sum would otherwise spill into the next one.
    CodexStreamState state(16);
    Result<void> last;
    for (std::size_t n : row.deltas) {
      last = state.handle_event(delta(n));
      // Stopping here keeps the refusal in `last`; a further event would overwrite it.
      if (!last) break;
    }
    EXPECT_EQ(last.has_value(), row.fits) << row.name;
    if (!row.fits) {
      // The message names the bound and not the size reached, so one text serves every refused
      // row.
      EXPECT_EQ(last.error().message(), "failed to read the image stream: its reply text is larger than 16 bytes")
          << row.name;
    } else {
      // A reply that just fits comes back whole: all 16 bytes, with nothing cut at the bound.
      EXPECT_EQ(state.finish().text, std::string(16, 'x')) << row.name;
    }
  }
}

// Feeds `chunks` and gathers the event data, or the first error.
std::vector<std::string> read_events(const std::vector<std::string>& chunks,
                                     std::size_t max_event_bytes = kMaxEventBytes) {
  // Events and a final error share one list, so a single comparison also shows which events were
  // delivered before the failure.
  std::vector<std::string> data;
  // The callback accepts every event, so an error seen by these tests comes from the reader itself
  // and not from its consumer.
  EventStreamReader reader([&](json::StreamedText& event) -> Result<void> {
    data.push_back(event.text());
    return {};
  }, max_event_bytes);
  for (const std::string& chunk : chunks)
    if (auto fed = reader.feed(chunk); !fed) {
      // A failed feed ends the run without finish(), so the list holds at most one error, in last
      // place.
      data.push_back("error: " + fed.error().message());
      return data;
    }
  // finish() reports a stream that stops inside a character. An event still lacking its blank line
  // is no error: it is dropped without a word.
  if (auto done = reader.finish(); !done) data.push_back("error: " + done.error().message());
  return data;
}

// The bytes of a character may arrive in separate chunks, so the reader has to hold an incomplete
// one until the next feed. In the bad continuation row the first chunk is a valid beginning, and
// only the "A" of the second proves it wrong.
TEST(EventStreamReader, DecodesUtf8AcrossChunksAndRefusesWhatIsNot) {
  const std::string smile = "\xF0\x9F\x98\x80";
  // "\xBF" and "data" are separate literals because a hex escape takes in every hex digit after
  // it: joined, the "da" would become part of the escape.
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> data;
  } rows[] = {
      {"split four ways", {"data: a\xF0", "\x9F", "\x98", "\x80z\n\n"}, {"a" + smile + "z"}},
      {"split after the lead byte", {"data: \xC3", "\xA9\n\n"}, {"\xC3\xA9"}},
      {"byte order mark dropped", {"\xEF\xBB", "\xBF" "data: x\r\n\r\n"}, {"x"}},
      {"lines joined", {"data: a\ndata: b\n", "\n: comment\nevent: e\ndata: c\n\n"}, {"a\nb", "c"}},
      {"invalid byte", {"data: \xFF\n\n"}, {"error: the event stream is not valid UTF-8"}},
      {"bad continuation after a split", {"data: \xE2\x82", "A\n\n"}, {"error: the event stream is not valid UTF-8"}},
      {"ends inside a character", {"data: x\n\n\xE2\x82"}, {"x", "error: the event stream ends inside a UTF-8 character"}},
      {"unfinished event dropped", {"data: x\n\ndata: y"}, {"x"}},
  };
  for (const auto& row : rows) EXPECT_EQ(read_events(row.chunks), row.data) << row.name;
}

TEST(EventStreamReader, ReadsALongStringInChunksOfAnySize) {
  // A long string (set aside whole) with what ends a run of plain bytes in
  // it: a character of two bytes, an escape, and its closing quote.
  const std::string long_run(70'000, 'A');
  // Three runs of 70,000 bytes, parted by a two-byte character and by an escape written as a
  // backslash and an "n", make an event of 210,017 bytes.
  const std::string text = R"({"result":")" + long_run + "\xC3\xA9" + long_run + R"(\n)" + long_run + R"("})";
  const std::string stream = "data: " + text + "\r\n\r\ndata: [DONE]\n\n";
  // One byte at a time splits every character, escape and line end; 65536 cuts inside the runs; 1
  // << 20 takes the whole stream as a single chunk.
  for (std::size_t size : {1u, 7u, 4096u, 65536u, 1u << 20}) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < stream.size(); at += size) chunks.push_back(stream.substr(at, size));
    // The text must come back as it was sent, its escape undecoded, and "[DONE]" is handed on like
    // any other data.
    EXPECT_EQ(read_events(chunks), (std::vector<std::string>{text, "[DONE]"})) << size;
  }
}

TEST(EventStreamReader, RefusesAnEventLargerThanItsBound) {
  std::vector<std::string> data;
  EventStreamReader reader([&](json::StreamedText& event) -> Result<void> {
    data.push_back(event.text());
    return {};
  }, 64);
  ASSERT_TRUE(reader.feed("data: " + std::string(40, 'a') + "\n\n"));
  // This event has no line end yet, so the refusal comes while it is still arriving, not once it
  // is complete.
  auto fed = reader.feed("data: " + std::string(70, 'b'));
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message(), "an event of the stream is larger than 64 bytes");
  // Only the first event reached the callback; no part of the refused one did.
  EXPECT_EQ(data.size(), 1u);

  // Also in the middle of a long string, taken a chunk at a time.
  EventStreamReader long_string([&](json::StreamedText&) -> Result<void> { return {}; }, 64);
  // The event grows to 27, 57 and then 77 bytes, so the third chunk is the first to pass 64,
  // though no chunk is that large by itself.
  ASSERT_TRUE(long_string.feed("data: \"" + std::string(20, 'a')));
  ASSERT_TRUE(long_string.feed(std::string(30, 'b')));
  auto over = long_string.feed(std::string(20, 'c'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "an event of the stream is larger than 64 bytes");
}

TEST(EventStreamReader, BoundsEachEventHoweverManyAChunkHolds) {
  // Together the ten events take 200 bytes, over three times the bound of 64, so a reader that
  // counted per chunk would refuse them.
  std::string ten_events;
  for (int i = 0; i < 10; ++i) ten_events += "data: 0123456789\r\n\r\n";  // 20 bytes each
  const std::vector<std::string> ten_data(10, "0123456789");
  std::vector<std::string> then_refused = ten_data;
  then_refused.push_back("error: an event of the stream is larger than 64 bytes");
  // The event of several lines has only 43 bytes of joined data but 69 bytes in the stream, so its
  // refusal shows that the bound counts more than the data.
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> data;
  } rows[] = {
      {"ten events in one chunk", {ten_events}, ten_data},
      {"ten events and the start of more", {ten_events + "data: 01234"}, ten_data},
      {"a large event after them", {ten_events + "data: " + std::string(70, 'b') + "\n\n"}, then_refused},
      {"a large event of several lines", {ten_events + "data: 0123456789\n" + "data: 0123456789\n" +
                                          "data: 0123456789\n" + "data: 0123456789\n\n"},
       then_refused},
  };
  for (const auto& row : rows) EXPECT_EQ(read_events(row.chunks, 64), row.data) << row.name;
}

}  // namespace
}  // namespace velumi::ai
