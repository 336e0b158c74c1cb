// Request bodies, tool inputs, the mask query and the font-file path: the
// examples of their edge cases, through the readers the routes use.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/json/read.h"
#include "core/scene/ids.h"
#include "core/protocol/op_readers.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/request_records.h"
#include "rpc/wire/url_params.h"

namespace velumi::rpc::wire {
namespace {

// Feeds request bodies, tool inputs, mask queries and font paths to their readers, and pins both
// the values read and the exact wording of refusals. The helpers turn a read into something a
// table can compare: a fault becomes one string made of its class, member path and message, and an
// unexpected success becomes `(read)`, which matches no expected fault. Later cases go through
// `read_json_body`, where the two classes of fault become statuses: 400 for syntax and 422 for
// data.
template <class T>
std::string body_fault(std::string_view text) {
  auto r = json::read_body<T>(text);
  if (r) return "(read)";
  std::string out = r.error().is_syntax() ? "syntax " : "data ";
  // A fault at the top level has an empty path and gets no prefix: a missing `steps` gives `data
  // missing field`, while a missing height gives `data region: missing field`.
  if (!r.error().path.empty()) out += json::path_text(r.error().path) + ": ";
  return out + r.error().message;
}

// Parses first and then reads the parsed value, as for a tool input. The text must be valid JSON,
// since the parse result is unwrapped unchecked; only content faults can come back, and without
// their path.
template <class T>
std::string value_failure(std::string_view text) {
  auto r = json::read_value<T>(json::parse(text).value());
  return r ? "(read)" : r.error().message;
}

// On a refusal this records a failure and returns a default T, so the test carries on and the
// caller's own comparison may fail as well. Look at the first failure, which holds the reader's
// message.
template <class T>
T body(std::string_view text) {
  auto r = json::read_body<T>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
  return r ? *r : T{};
}

const std::string P = "0a000000-0000-7000-8000-000000000001";

TEST(WireRequestRecords, StartPipelineForms) {
  // Names the eight members that also have a place in the array form; `undo_with_edit` and
  // `edit_epoch` stay at their defaults.
  const StartPipelineRequest steps_only{{"x"}, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Five spellings of one request: members left out, members given as null, an array of one
  // element, an array with a null second element, and an object with an unknown member, which is
  // ignored.
  for (const char* text : {R"({"steps":["x"]})", R"({"steps":["x"],"pages":null,"region":null,"readingOrder":null})",
                           R"([["x"]])", R"([["x"],null])", R"({"steps":["x"],"colour":1})"})
    EXPECT_EQ(body<StartPipelineRequest>(text), steps_only) << text;
  // In the array form position decides the member: after `steps` come six nulls, and the eighth
  // element is the reading order.
  auto full = body<StartPipelineRequest>(R"([["x"],null,null,null,null,null,null,"rtl"])");
  EXPECT_EQ(full.reading_order, ReadingOrder::rtl);
  EXPECT_FALSE(full.undo_with_edit);
  EXPECT_TRUE(body<StartPipelineRequest>(R"({"steps":["x"],"undoWithEdit":true})").undo_with_edit);
  // Null counts as false here, whereas `replace` in the create-pages body refuses null.
  EXPECT_FALSE(body<StartPipelineRequest>(R"({"steps":["x"],"undoWithEdit":null})").undo_with_edit);
  // This is 2^64 - 1, the largest u64. It would not survive a detour through a signed integer or a
  // double.
  EXPECT_EQ(body<StartPipelineRequest>(R"({"steps":["x"],"editEpoch":18446744073709551615})").edit_epoch,
            std::uint64_t{18446744073709551615u});
  EXPECT_EQ(body<StartPipelineRequest>(R"({"steps":["x"],"editEpoch":null})").edit_epoch, std::nullopt);
  EXPECT_EQ(full.edit_epoch, std::nullopt);
  // The width is the largest u32, 4294967295, and must be kept exactly; one more, 4294967296, is
  // refused in the rows below.
  auto with_region = body<StartPipelineRequest>(R"({"steps":[],"pages":[")" + P + R"("],"region":{"x":0,"y":1,"width":4294967295,"height":3},"textNodeIds":[],"targetLanguage":"en-US","systemPrompt":"","defaultFont":"A","readingOrder":"custom"})");
  EXPECT_EQ(with_region.region, (Region{0, 1, 4294967295u, 3}));
  EXPECT_EQ(with_region.pages, std::vector<core::PageId>{core::PageId::parse(P).value()});
  EXPECT_EQ(with_region.reading_order, ReadingOrder::custom);

  struct Row {
    std::string text;
    const char* fault;
  };
  // Too short and too long arrays fail differently. `[]` lacks the required `steps` and is a data
  // fault, while a ninth element is a syntax fault, because the record ends at the eighth and
  // anything after it counts as trailing characters. A region needs all four numbers, so three are
  // a data fault with the path `region`.
  const Row rows[] = {
      {R"({"pages":[]})", "data missing field `steps`"},
      {R"({"steps":[],"steps":[]})", "data duplicate field `steps`"},
      {"[]", "data invalid length 0, expected struct StartPipelineRequest with 8 elements"},
      // `undoWithEdit` is an object member only: a ninth element is one too many.
      {R"([["x"],null,null,null,null,null,null,"rtl",true])", "syntax trailing characters"},
      {R"([["x"],null,null,null,null,null,null,"rtl",null])", "syntax trailing characters"},
      {R"({"steps":["x"],"undoWithEdit":1})", "data undoWithEdit: invalid type: integer `1`, expected a boolean"},
      {R"({"steps":["x"],"editEpoch":-1})", "data editEpoch: invalid value: integer `-1`, expected u64"},
      {R"([["x"],null,null,null,null,null,null,"rtl",null,7])", "syntax trailing characters"},
      {R"({"steps":["x"],"region":{"x":1,"y":2,"width":3}})", "data region: missing field `height`"},
      {R"({"steps":["x"],"region":{"x":1.0,"y":2,"width":3,"height":4}})",
       "data region.x: invalid type: floating point `1.0`, expected u32"},
      {R"({"steps":["x"],"region":{"x":-1,"y":2,"width":3,"height":4}})", "data region.x: invalid value: integer `-1`, expected u32"},
      {R"({"steps":["x"],"region":{"x":4294967296,"y":2,"width":3,"height":4}})",
       "data region.x: invalid value: integer `4294967296`, expected u32"},
      {R"({"steps":["x"],"region":[1,2,3]})", "data region: invalid length 3, expected struct Region with 4 elements"},
      {R"({"steps":"x"})", "data steps: invalid type: string \"x\", expected a sequence"},
      {R"({"steps":["x"],"readingOrder":"RTL"})", "data readingOrder: unknown variant `RTL`, expected one of `rtl`, `ltr`, `custom`"},
  };
  for (const auto& r : rows) EXPECT_EQ(body_fault<StartPipelineRequest>(r.text), r.fault) << r.text;

  // The tool input has no region: the member is skipped.
  auto input = json::read_value<StartPipelineInput>(json::parse(R"({"steps":["a"],"region":{"x":1}})").value());
  // `{"x":1}` would fail as a region for want of its other members, so a successful read shows
  // that its content is not checked either.
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->steps, std::vector<std::string>{"a"});
}

TEST(WireRequestRecords, SmallBodies) {
  // An omitted `replace` reads as false in both forms, object and array.
  EXPECT_EQ(body<CreatePagesFromPathsRequest>(R"({"paths":["/a.png"]})"), (CreatePagesFromPathsRequest{{"/a.png"}, false}));
  EXPECT_EQ(body<CreatePagesFromPathsRequest>(R"([["/a.png"]])"), (CreatePagesFromPathsRequest{{"/a.png"}, false}));
  EXPECT_EQ(body<CreatePagesFromPathsRequest>(R"([["/a.png"],true])").replace, true);
  EXPECT_EQ(body<ExportProjectRequest>(R"({"format":"psd","pages":null})"), (ExportProjectRequest{ExportFormat::psd, std::nullopt, std::nullopt}));
  EXPECT_EQ(body<OpenProjectRequest>(R"(["my project"])").id, "my project");
  // Blank text passes through unchanged: the readers neither trim nor refuse it, as the empty
  // secret and the two-space prompt below also show.
  EXPECT_EQ(body<CreateProjectRequest>(R"({"name":" "})").name, " ");
  EXPECT_EQ(body<ProviderSecretRequest>(R"({"secret":""})").secret, "");
  EXPECT_EQ(body<StartDownloadRequest>(R"({"modelId":"model:comic-text-detector:yolo-v5"})").model_id,
            "model:comic-text-detector:yolo-v5");
  // `quality` and `size` are free text at this stage, unlike the export format, which must be one
  // of four names.
  auto image = body<CodexImageGenerationOptions>(R"({"pageId":")" + P + R"(","prompt":"  ","quality":"any","size":"?"})");
  EXPECT_EQ(image.prompt, "  ");
  EXPECT_EQ(image.quality, "any");
  EXPECT_EQ(image.model, std::nullopt);

  struct Row {
    std::string text;
    std::string fault;
  };
  // `replace` may be left out but not be null, and neither the string "true" nor the number 1 is
  // converted to a boolean.
  const Row replace_rows[] = {
      {R"({"paths":["a"],"replace":null})", "data replace: invalid type: null, expected a boolean"},
      {R"({"paths":["a"],"replace":"true"})", "data replace: invalid type: string \"true\", expected a boolean"},
      {R"({"paths":["a"],"replace":1})", "data replace: invalid type: integer `1`, expected a boolean"},
      {R"([])", "data invalid length 0, expected struct CreatePagesFromPathsRequest with 2 elements"},
  };
  for (const auto& r : replace_rows) EXPECT_EQ(body_fault<CreatePagesFromPathsRequest>(r.text), r.fault) << r.text;
  EXPECT_EQ(body_fault<ExportProjectRequest>(R"({"format":"PSD"})"),
            "data format: unknown variant `PSD`, expected one of `vlm`, `psd`, `rendered`, `inpainted`");
  EXPECT_EQ(body_fault<CodexImageGenerationOptions>(R"({"prompt":"p"})"), "data missing field `pageId`");
  EXPECT_EQ(body_fault<CodexImageGenerationOptions>(R"({"pageId":")" + P + R"("})"), "data missing field `prompt`");
  // `pageId` and `prompt` are both required, so one element is not enough; the message still gives
  // the full count of six.
  EXPECT_EQ(body_fault<CodexImageGenerationOptions>(R"([")" + P + R"("])"),
            "data invalid length 1, expected struct CodexImageGenerationOptions with 6 elements");
  EXPECT_EQ(body_fault<OpenProjectRequest>("[]"), "data invalid length 0, expected struct OpenProjectRequest with 1 element");

  // Through the route's acceptance: content faults are 422, syntax 400.
  auto refused = read_json_body<CreatePagesFromPathsRequest>("application/json", R"({"paths":["a"],"replace":null})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 422);
}

TEST(WireRequestRecords, ToolInputs) {
  EXPECT_EQ(value_failure<OpenProjectInput>(R"({"path":7})"), "invalid type: integer `7`, expected a string");
  auto open = json::read_value<OpenProjectInput>(json::parse(R"({"path":"/p","createName":null})").value());
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(*open, (OpenProjectInput{"/p", std::nullopt}));

  EXPECT_EQ(value_failure<ApplyInput>("{}"), "missing field `op`");
  // `op` is kept as raw JSON, so a bare string, null, an object with two operations and an array
  // all get through. Whoever uses the input must still check that it is an operation. Null counts
  // as present, while `{}` above is a missing field.
  for (const char* op : {R"("addPage")", "null", R"({"addPage":{},"removePage":{}})", "[1,{\"a\":2}]"}) {
    auto input = json::read_value<ApplyInput>(json::parse(std::string(R"({"extra":1,"op":)") + op + "}").value());
    ASSERT_TRUE(input.has_value()) << op;
    EXPECT_EQ(input->op, json::parse(op).value()) << op;
  }
}

TEST(WireUrlParams, MaskQuery) {
  auto q = read_put_mask_query("pipeline=lama-manga&x=10&y=20&width=100.5&height=50");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, (PutMaskQuery{"lama-manga", 10.0f, 20.0f, 100.5f, 50.0f, std::nullopt}));
  EXPECT_EQ(read_put_mask_query("operation=0f8fad5b-d9cb-469f-a165-70867728950e")->operation,
            "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(read_put_mask_query(""), PutMaskQuery{});
  // Names are case-sensitive, so `X` is unknown and ignored; the empty pair between the ampersands
  // is skipped; and `pipeline=` gives an empty string, not an absent value.
  EXPECT_EQ(read_put_mask_query("X=1&&pipeline=")->pipeline, "");
  // `%2B` decodes to a plus sign, so the number read is `+3`. A bare plus decodes to a space,
  // which is why `x=+3` is refused below.
  EXPECT_EQ(read_put_mask_query("x=%2B3")->x, 3.0f);
  EXPECT_EQ(read_put_mask_query("x=3e0")->x, 3.0f);
  EXPECT_EQ(read_put_mask_query("x=-5")->x, -5.0f);
  // NaN is not equal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(*read_put_mask_query("x=nan")->x));
  EXPECT_EQ(read_put_mask_query("x=-INFINITY")->x, -std::numeric_limits<float>::infinity());
  // A number beyond the float range is not refused: 1e39 becomes infinity, and 1e-50 on the next
  // line becomes zero.
  EXPECT_EQ(read_put_mask_query("x=1e39")->x, std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_put_mask_query("x=1e-50")->x, 0.0f);
  EXPECT_EQ(read_put_mask_query("x=.5")->x, 0.5f);
  EXPECT_EQ(read_put_mask_query("x=5.")->x, 5.0f);
  EXPECT_EQ(read_put_mask_query("pipeline=a+b%20c")->pipeline, "a b c");

  struct Row {
    const char* query;
    const char* text;
  };
  // A name without `=` fails just like an empty value. A repeated member is refused even when both
  // values are the same.
  const Row rows[] = {
      {"x=", "Failed to deserialize query string: x: cannot parse float from empty string"},
      {"y", "Failed to deserialize query string: y: cannot parse float from empty string"},
      {"x=+3", "Failed to deserialize query string: x: invalid float literal"},
      {"x=1&x=2", "Failed to deserialize query string: duplicate field `x`"},
      {"pipeline=a&pipeline=a", "Failed to deserialize query string: duplicate field `pipeline`"},
      {"operation=a&operation=b", "Failed to deserialize query string: duplicate field `operation`"},
      {"width=1e", "Failed to deserialize query string: width: invalid float literal"},
      {"height=0x10", "Failed to deserialize query string: height: invalid float literal"},
      {"x=.", "Failed to deserialize query string: x: invalid float literal"},
  };
  for (const auto& r : rows) {
    auto result = read_put_mask_query(r.query);
    ASSERT_FALSE(result.has_value()) << r.query;
    EXPECT_EQ(result.error(), (ParamRejection{400, r.text})) << r.query;
  }
}

TEST(WireUrlParams, FontFilePath) {
  EXPECT_EQ(read_font_file_path("Noto Sans:700", "whatever.ttf"), (FontFilePath{"Noto Sans:700", "whatever.ttf"}));
  EXPECT_EQ(read_font_file_path("\xFF", "a").error(), (ParamRejection{400, "Invalid URL: Invalid UTF-8 in `family`"}));
  // C0 AF is an overlong two-byte form of `/`, which UTF-8 forbids.
  EXPECT_EQ(read_font_file_path("a", "\xC0\xAF").error().text, "Invalid URL: Invalid UTF-8 in `file`");
  // Covers sequences of three bytes, the kana and kanji, and of four, the emoji.
  EXPECT_TRUE(is_valid_utf8("吹き出し😀"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xE3\x81"));      // cut short
}

}  // namespace
}  // namespace velumi::rpc::wire

namespace velumi::rpc::wire {
namespace {

// The history-apply body through the route's acceptance: content faults are
// 422 with the member path, syntax faults 400, both with the position.
TEST(WireRequestRecords, OperationBodyRejections) {
  const std::string P = "0a000000-0000-7000-8000-000000000001";
  struct Row {
    std::string body;
    int status;
    std::string text;
  };
  // Columns count from 1. In the first body the identifier's closing quote is column 58, and the
  // inner brace at 59 is where `prev_page` is known to be missing. In the second, the batch object
  // closes at 30 and the comma at 31 is the fault, since an operation has a single member. In the
  // third, 19 is the last character of `-1`.
  const Row rows[] = {
      {R"({"removePage":{"id":")" + P + R"("}})", 422,
       "Failed to deserialize the JSON body into the target type: removePage: missing field `prev_page` at line 1 column 59"},
      {R"({"batch":{"ops":[],"label":""},"addPage":{}})", 400,
       "Failed to parse the request body as JSON: expected value at line 1 column 31"},
      {R"({"addPage":{"at":-1}})", 422,
       "Failed to deserialize the JSON body into the target type: addPage.at: invalid value: integer `-1`, expected usize at line 1 column 19"},
  };
  for (const auto& r : rows) {
    auto result = read_json_body<core::Op>("application/json", r.body);
    ASSERT_FALSE(result.has_value()) << r.body;
    EXPECT_EQ(result.error().status, r.status) << r.body;
    EXPECT_EQ(result.error().text, r.text) << r.body;
  }
  // An empty list and an empty label give the same operation as a default batch.
  auto ok = read_json_body<core::Op>("application/json", R"({"batch":{"ops":[],"label":""}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, core::Op(core::Op::Batch{}));
}

}  // namespace
}  // namespace velumi::rpc::wire
