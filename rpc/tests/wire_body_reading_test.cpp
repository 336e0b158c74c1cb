// Acceptance of JSON request bodies: media type, size, and the 400/422
// plain-text replies with path and position.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json/read.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/llm_records.h"

namespace velumi::rpc::wire {
namespace {

// A stand-in for StartPipelineRequest: {steps: [string]}.
struct Steps {
  std::vector<std::string> steps;
};

}  // namespace
}  // namespace velumi::rpc::wire

// The specialization must stand in a namespace that encloses velumi::json, so the two namespaces
// above are closed and opened again after it. It has to come before the first use of
// read_json_body<Steps>, which needs it to know how to read the type.
template <>
struct velumi::json::Reader<velumi::rpc::wire::Steps> {
  // Reads the one member into `out`. A failure does not come back from here as a value; the tests
  // see it through the result of read_json_body.
  static velumi::rpc::wire::Steps read(Source& src) {
    // The member name given here is the one that turns up in the failures, as in "missing field
    // `steps`" for the body {}.
    static constexpr MemberSpec members[] = {{"steps", Presence::required}};
    velumi::rpc::wire::Steps out;
    // The callback is told which member it stands at. With a single member there is nothing to
    // choose between, so the index is dropped. A member not listed, such as "x" in the rows below,
    // never needs a case here.
    read_record(src, {"StartPipelineRequest", members}, [&](std::size_t) {
      // Each element is read as a string and appended, so the list keeps the body's order. The
      // reader adds the element's index to the path: a 5 in first place is reported at steps[0].
      read_list(src, [&](std::size_t) { out.steps.push_back(read_string(src)); });
    });
    return out;
  }
};

namespace velumi::rpc::wire {
namespace {

// The subtype must be json or end in +json. Case does not matter, and parameters may follow when
// they are well formed.
TEST(WireBodyReading, JsonMediaTypes) {
  for (const char* accepted : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                               "application/merge-patch+json", "application/vnd.example+json", "application/json;charset=\"utf-8\""})
    EXPECT_TRUE(is_json_content_type(accepted)) << accepted;
  // These come close to the accepted forms: +json with no name before it, a parameter without a
  // value, a longer subtype, a control character at the end, and the bare word json without a
  // type.
  for (const char* refused : {"text/json", "text/plain", "application/jsonx", "application/+json", "application", "application/json; x",
                              "application/json\x01", "json", ""})
    EXPECT_FALSE(is_json_content_type(refused)) << refused;
  // A request without the header is refused like one with a wrong type, which is why the argument
  // is optional.
  EXPECT_FALSE(is_json_content_type(std::nullopt));
}

// The status tells how far a body came: 415 when its type is refused before any reading, 400 when
// the text is not JSON the reader can go through, 422 when it is JSON but not of the target's
// shape.
TEST(WireBodyReading, RepliesOfEachStage) {
  struct Row {
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string text;
  };
  const std::string json = "application/json";
  // Columns count from 1 and point at the last character read. In {"steps":"a"} the value fills
  // columns 10 to 12, so the failure is at 12. An array stands for the record with its members in
  // order: in [[],[]] the first [] is steps, and the second, at column 5, is already trailing text
  // and so a 400. In the last row the brackets after "x": start at column 17, and the 127th, at
  // 143, is one level too deep because the outer object counts as a level too.
  const Row rows[] = {
      {std::nullopt, R"({"steps":[]})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({"steps":[]})", 415, "Expected request with `Content-Type: application/json`"},
      {json, "", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {json, R"({"steps":["a"]} x)", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 17"},
      {json, R"({})", 422, "Failed to deserialize the JSON body into the target type: missing field `steps` at line 1 column 2"},
      {json, R"({"steps":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: steps: invalid type: string \"a\", expected a sequence at "
       "line 1 column 12"},
      {json, R"({"steps":[5]})", 422,
       "Failed to deserialize the JSON body into the target type: steps[0]: invalid type: integer `5`, expected a string at "
       "line 1 column 11"},
      {json, R"(["a","b"])", 422,
       "Failed to deserialize the JSON body into the target type: [0]: invalid type: string \"a\", expected a sequence at line 1 "
       "column 4"},
      {json, R"([[],[]])", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 5"},
      {json, "{\"steps\":[],\"x\":" + std::string(127, '[') + std::string(127, ']') + "}", 400,
       "Failed to parse the request body as JSON: x: recursion limit exceeded at line 1 column 143"},
  };
  for (const auto& r : rows) {
    auto got = read_json_body<Steps>(r.content_type, r.body);
    // An assertion that ends the test, since error() below may be asked only of a failed result.
    ASSERT_FALSE(got.has_value()) << r.body;
    EXPECT_EQ(got.error().status, r.status) << r.body;
    EXPECT_EQ(got.error().text, r.text) << r.body;
  }
  // The accepted side of the same depth limit: the object and 126 arrays make 127 levels, one
  // fewer than in the refused row. The nesting lies in a member that Steps does not have, so
  // skipped values count towards the depth as well. The newline after the closing brace is no
  // trailing text.
  auto ok = read_json_body<Steps>(json, "{\"steps\":[\"a\"],\"x\":" + std::string(126, '[') + std::string(126, ']') + "}\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->steps, std::vector<std::string>{"a"});
}

TEST(WireBodyReading, ReorderBodyIsABareEnumeration) {
  constexpr std::string_view names[] = {"rtl", "ltr", "custom"};
  // read_body_with gives back the failure, if there is one, and not a value. An empty result
  // therefore means that the body was accepted, and the checks below read the other way round from
  // those on read_json_body.
  auto read = [&](std::string_view body) {
    return json::read_body_with(body, [&](json::Source& s) { json::read_unit_variant(s, names); });
  };
  EXPECT_FALSE(read(R"("ltr")").has_value());
  auto refused = read(R"("LTR")");
  ASSERT_TRUE(refused.has_value());
  // Variant names are matched with their case, so "LTR" is sound JSON with a wrong value: 422, not
  // 400. The failure is at column 5, the closing quote.
  EXPECT_EQ(json_rejection(*refused).status, 422);
  EXPECT_EQ(json_rejection(*refused).text,
            "Failed to deserialize the JSON body into the target type: unknown variant `LTR`, expected one of `rtl`, `ltr`, "
            "`custom` at line 1 column 5");
}

TEST(WireBodyReading, BoundedBuffering) {
  // The limit itself is still allowed: 5 + 5 bytes fill the 10 exactly, and only the eleventh is
  // refused.
  BodyBuffer buffer(10);
  EXPECT_FALSE(buffer.append("12345").has_value());
  EXPECT_FALSE(buffer.append("67890").has_value());
  auto over = buffer.append("x");
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->text, "Failed to buffer the request body: length limit exceeded");
  // The limit holds for a body that is already in memory too: these 12 bytes are past the 5 given,
  // and the answer is 413 although the JSON is good.
  EXPECT_EQ(read_json_body<Steps>("application/json", R"({"steps":[]})", 5).error().status, 413);
  // A body that broke off in transit shares the opening words of the 413 reply but has status 400;
  // the cause is added at the end.
  EXPECT_EQ(body_unreadable("connection reset").text, "Failed to buffer the request body: connection reset");
  EXPECT_EQ(body_unreadable("connection reset").status, 400);
}

// Bodies that arrive side by side: each claims what has arrived and at most
// a window ahead of it, never its declared length before it came, so a slow
// body declaring much holds only what it sent; the one that finds no room
// is refused.
TEST(WireBodyReading, DeclaredBodiesClaimWhatArrived) {
  constexpr std::size_t body = 1 << 20;
  constexpr std::size_t window = 64 << 10;
  const std::string half(body / 2, 'a');
  // Room for one whole body, half of another and a window for each: 1 MiB + 512 KiB + 128 KiB. Two
  // whole bodies need 2 MiB, so the second cannot be completed while the first is held.
  auto budget = BodyBudget::create(body + body / 2 + 2 * window);
  BodyBuffer first(2 * body, budget, body, window);
  BodyBuffer second(2 * body, budget, body, window);
  // The lower bound makes sure that no byte is held unclaimed; the upper one allows each of the
  // `bodies` still growing one window ahead. A body that has come to its declared length has
  // nothing left to run ahead for, and is not counted.
  const auto claims_within = [&](std::size_t arrived, int bodies) {
    EXPECT_GE(budget->claimed(), arrived);
    EXPECT_LE(budget->claimed(), arrived + bodies * window);
  };
  EXPECT_FALSE(first.append(half).has_value());
  claims_within(half.size(), 1);
  EXPECT_FALSE(second.append(half).has_value());
  claims_within(2 * half.size(), 2);
  EXPECT_FALSE(first.append(half).has_value());
  // Never twice the body while it grew (its declared length was reserved),
  // nor past its length.
  claims_within(body + half.size(), 1);
  // The second body would now need its full 1 MiB beside the first one's, 2 MiB in a budget of
  // 1.625 MiB. It is within its own limit of 2 MiB, so the answer is 503 and not 413.
  auto refused = second.append(half);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  {
    // Taking the bytes consumes the buffer, hence the move. The block ends the life of `taken`,
    // and after it the first body's claim must be back in the budget.
    auto taken = std::move(first).take();
    EXPECT_EQ(taken.bytes.size(), body);
  }
  // What is left is the second body's first half. The refused append has neither raised its claim
  // nor dropped it.
  claims_within(half.size(), 1);

  // A short declared body claims its length and no more.
  BodyBuffer short_body(2 * body, budget, 100, window);
  // Compared as a difference, because `second` is still alive and holds its claim in the same
  // budget.
  const std::size_t before = budget->claimed();
  EXPECT_FALSE(short_body.append(std::string(100, 'b')).has_value());
  EXPECT_EQ(budget->claimed(), before + 100);
}

// A claim runs ahead of its bytes by what the body sent in the last second,
// when it sends as much in this one: a fast body gets the window, a trickle
// claims what it sent, and a body that came fast and then slowed gives the
// rest back.
TEST(WireBodyReading, AClaimFollowsItsBodysPace) {
  using Pace = BodyBudget::Pace;
  constexpr std::size_t window = 1 << 20;
  // Times are handed to the pace and not read from a clock, so the steps give the same claims on
  // any machine and the test does not sleep.
  const auto t0 = Pace::Clock::time_point{};
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  struct Step {
    int ms;
    std::size_t bytes;
    std::size_t claim;  // after the step
  };
  struct Row {
    const char* what;
    std::size_t most;
    std::vector<Step> steps;
  };
  const std::size_t k = 1024;
  // A claim moves only when it has to. In the trickle, 200 bytes have arrived at 1000 ms and the
  // 100 of the last second are added: 300. At 2000 ms exactly 300 have arrived, which the claim
  // still covers; at 3000 ms it is 400 + 100. The slowed body holds 4 windows + 1 after its second
  // step, keeps that through one slow second, then falls to the 3 windows + 21 bytes that arrived
  // and 10 ahead.
  const Row rows[] = {
      {"a first second claims what arrived", 64 * window, {{0, 300 * k, 300 * k}, {500, 300 * k, 600 * k}}},
      {"a fast body gets the window and grows its claim seldom",
       64 * window,
       {{0, 2 * window, 2 * window},
        {1000, 2 * window, 5 * window},  // 4 MiB arrived, one window ahead
        {1100, 512 * k, 5 * window},     // within the claim: unchanged
        {1200, 512 * k, 5 * window}}},
      {"a trickle claims what it sent",
       64 * window,
       {{0, 100, 100}, {1000, 100, 300}, {2000, 100, 300}, {3000, 100, 500}}},
      {"a body that slowed gives back what it will not fill soon",
       64 * window,
       {{0, 2 * window, 2 * window},
        {1000, window + 1, 3 * window + 1 + window},
        {2000, 10, 4 * window + 1},      // a second of it slow: kept a while
        {3000, 10, 3 * window + 31}}},
      {"never past the most it can come to", window + 10, {{0, window, window}, {1000, window, window + 10}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Far more room than a row asks for, so that a claim is shaped by the pace alone and not by a
    // full budget.
    auto budget = BodyBudget::create(128 * window);
    BodyBudget::Claim claim(budget);
    Pace pace(window, t0);
    std::size_t held = 0;
    for (const auto& step : row.steps) {
      // Held bytes stop at `most`: in the last row two windows are sent, but only a window and 10
      // bytes count.
      held = std::min(held + step.bytes, row.most);
      // The pace must hear of the bytes before the claim follows it, or the claim would be
      // reckoned from the step before.
      pace.arrived(step.bytes, at(step.ms));
      EXPECT_TRUE(claim.follow(held, row.most, pace, std::chrono::milliseconds{0}));
      EXPECT_EQ(claim.size(), step.claim) << "at " << step.ms << " ms";
    }
  }
}

// A buffer's claim is what has arrived plus its pace ahead, never more
// than the declared length (not the string's larger capacity), and for a
// chunked body not the doubling block its bytes lie in either.
TEST(WireBodyReading, ABuffersClaimFollowsItsBytesNotItsBlock) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Step {
    int ms;
    std::size_t bytes;
    std::size_t claim;  // after the step
  };
  struct Row {
    const char* what;
    std::optional<std::uint64_t> declared;
    std::vector<Step> steps;
  };
  // The lead is the smaller of the last second's bytes and this one's. After 4 MiB and then 1 byte
  // it is 1, so the claim is 4 MiB + 2 and not 8 MiB. A declared length caps the sum: 6 bytes
  // arrived and 1 ahead would make 7, but the claim stays at 6.
  const Row rows[] = {
      {"declaring 6: 1 byte, then 5 a second later", 6, {{0, 1, 1}, {1000, 5, 6}}},
      {"declaring 20: 4 bytes, then 16 a second later", 20, {{0, 4, 4}, {1000, 16, 20}}},
      {"declaring 400,000, sent fast", 400'000, {{0, 100'000, 100'000}, {1000, 100'000, 300'000}, {1100, 200'000, 400'000}}},
      {"chunked: 4 MiB, then 1 byte a second later", std::nullopt, {{0, 4 * kMiB, 4 * kMiB}, {1000, 1, 4 * kMiB + 2}}},
      {"chunked: 1 MiB a second",
       std::nullopt,
       {{0, kMiB, kMiB}, {1000, kMiB, 3 * kMiB}, {2000, kMiB, 4 * kMiB}, {3000, kMiB + 1, 5 * kMiB + 1}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto budget = BodyBudget::create(64 * kMiB);
    BodyBuffer buffer(16 * kMiB, budget, row.declared);
    // The buffer is given no start time, so the steps are counted from the clock as read right
    // after it is made.
    const auto t0 = BodyBudget::Pace::Clock::now();
    for (const auto& step : row.steps) {
      EXPECT_FALSE(buffer.append(std::string(step.bytes, 'a'), t0 + std::chrono::milliseconds(step.ms)).has_value());
      // The buffer is the budget's only user, so the budget's total is that buffer's claim.
      EXPECT_EQ(budget->claimed(), step.claim) << "at " << step.ms << " ms";
    }
  }
}

// Members are named in camel case, optional ones may be missing or null, and an array may stand
// for an object.
TEST(WireLlmRecords, Forms) {
  auto read = [](std::string_view body) { return json::read_body<LlmLoadRequest>(body); };
  auto provider = read(R"({"target":{"kind":"provider","modelId":"m"}})");
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ(provider->target.kind, LlmTargetKind::provider);
  EXPECT_FALSE(provider->target.provider_id.has_value());
  EXPECT_FALSE(provider->options.has_value());
  // The target's array gives kind, modelId and providerId in that order, with null for no
  // provider. The token count is the largest a u32 holds, the whole number 1 is taken as a
  // floating point temperature, and the unknown "x" is passed over.
  auto with_options = read(R"({"target":["local","m",null],"options":{"temperature":1,"maxTokens":4294967295},"x":1})");
  ASSERT_TRUE(with_options.has_value());
  EXPECT_EQ(with_options->options->temperature, 1.0);
  EXPECT_EQ(with_options->options->max_tokens, 4294967295u);
  // An empty object, or an array of nulls, gives options that are present with nothing set. That
  // is not the same as no options at all, as in the next check but one.
  EXPECT_EQ(read(R"({"target":{"kind":"local","modelId":"m"},"options":{}})")->options, LlmGenerationOptions{});
  EXPECT_EQ(read(R"({"target":{"kind":"local","modelId":"m"},"options":[null,null,null]})")->options, LlmGenerationOptions{});
  // The request's own array may stop before its options. The arrays of LlmTarget and
  // LlmGenerationOptions may not: the rows below refuse two elements where three belong.
  EXPECT_EQ(read(R"([{"kind":"local","modelId":"m"}])")->options, std::nullopt);

  struct Row {
    const char* body;
    const char* failure;
  };
  // A missing member is reported at the object's closing brace, a wrong value where the reading of
  // it ended. For {"target":{}} that brace is at column 12. 1e3 is refused although 1000 would
  // fit, because an exponent makes it a floating point number.
  const Row rows[] = {
      {R"({"target":{}})", "target: missing field `kind` at line 1 column 12"},
      {R"({"target":{"kind":"local"}})", "target: missing field `modelId` at line 1 column 26"},
      {R"({"target":{"kind":"local","modelId":null}})", "target.modelId: invalid type: null, expected a string at line 1 column 40"},
      {R"({"target":{"kind":"Local","modelId":"m"}})",
       "target.kind: unknown variant `Local`, expected `local` or `provider` at line 1 column 25"},
      {R"({})", "missing field `target` at line 1 column 2"},
      {R"([])", "invalid length 0, expected struct LlmLoadRequest with 2 elements at line 1 column 2"},
      {R"({"target":["local","m"]})", "target: invalid length 2, expected struct LlmTarget with 3 elements at line 1 column 23"},
      {R"({"target":["local","m",null],"options":[null,null]})",
       "options: invalid length 2, expected struct LlmGenerationOptions with 3 elements at line 1 column 50"},
      {R"({"target":["local","m",null],"options":{"maxTokens":-1}})",
       "options.maxTokens: invalid value: integer `-1`, expected u32 at line 1 column 54"},
      {R"({"target":["local","m",null],"options":{"maxTokens":4294967296}})",
       "options.maxTokens: invalid value: integer `4294967296`, expected u32 at line 1 column 62"},
      {R"({"target":["local","m",null],"options":{"maxTokens":1e3}})",
       "options.maxTokens: invalid type: floating point `1000.0`, expected u32 at line 1 column 55"},
      {R"({"target":["local","m",null],"options":{"temperature":"hot"}})",
       "options.temperature: invalid type: string \"hot\", expected f64 at line 1 column 59"},
  };
  for (const auto& r : rows) {
    auto got = read(r.body);
    ASSERT_FALSE(got.has_value()) << r.body;
    // This is the bare failure with path and position, without the sentence that the HTTP reply
    // puts before it.
    EXPECT_EQ(got.error().to_string(), r.failure) << r.body;
  }
}

}  // namespace
}  // namespace velumi::rpc::wire
