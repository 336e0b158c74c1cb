// Document operations read from JSON: the tagged outer object, the ten
// payloads in object and sequence form, nested batches, and the refusals of
// both ways in (request body with path and position, tool value text only).
#include <gtest/gtest.h>

#include <string>

#include "core/protocol/op_readers.h"
#include "core/tests/protocol_read_support.h"
#include "core/tests/scene_fixtures.h"

namespace velumi::core {
namespace {

using protocol::op_from_json_value;
using protocol::parse_json_body_op;
using protocol_testing::body_fault;
using protocol_testing::blob_a;
using protocol_testing::read_both;
using protocol_testing::value_failure;
using testing::nid;
using testing::pid;

// These strings are initialised from top to bottom, and the JSON fragments below are built from
// them, so the ids have to stay first.
const std::string P = pid(1).to_string();
const std::string N = nid(1).to_string();
// Must describe the same page as `plain_page`, because rows put this text on one side and that
// object on the other.
const std::string page_json = R"({"id":")" + P + R"(","name":"p","width":8,"height":9,"nodes":{}})";
// The transform is left out, and `plain_node` expects a default one in its place. Any other change
// here has to be mirrored there.
const std::string node_json = R"({"id":")" + N + R"(","visible":true,"kind":{"mask":{"role":"segment","blob":")" + blob_a + R"("}}})";

Page plain_page() { return Page{pid(1), "p", 8, 9, {}}; }
Node plain_node() { return Node{nid(1), Transform{}, true, MaskData{MaskRole::segment, BlobRef(blob_a)}}; }

TEST(ProtocolOpReaders, EveryVariantInObjectForm) {
  struct Row {
    std::string text;
    Op expected;
  };
  // Besides covering each variant, the rows fix what may vary. A missing `prev` in an update reads
  // as an empty patch, an unknown member such as `extra` is ignored, and a batch may give its
  // label before its operations. The position 18446744073709551615 is the largest 64-bit value and
  // must arrive unchanged, since reading does not check it against any page.
  const Row rows[] = {
      {R"({"updateProjectMeta":{"patch":{"name":"N"}}})", Op::UpdateProjectMeta{{"N", std::nullopt, std::nullopt}, {}}},
      {R"({"addPage":{"page":)" + page_json + R"(,"at":0}})", Op::AddPage{plain_page(), 0}},
      {R"({"removePage":{"id":")" + P + R"(","prev_page":)" + page_json + R"(,"prev_index":3}})",
       Op::RemovePage{pid(1), plain_page(), 3}},
      {R"({"updatePage":{"id":")" + P + R"(","patch":{"name":"P2"}}})", Op::UpdatePage{pid(1), {"P2", std::nullopt, std::nullopt}, {}}},
      {R"({"reorderPages":{"order":[")" + P + R"("],"prev_order":[]}})", Op::ReorderPages{{pid(1)}, {}}},
      {R"({"addNode":{"page":")" + P + R"(","node":)" + node_json + R"(,"at":18446744073709551615}})",
       Op::AddNode{pid(1), plain_node(), 18446744073709551615u}},
      {R"({"removeNode":{"page":")" + P + R"(","id":")" + N + R"(","prev_node":)" + node_json + R"(,"prev_index":0}})",
       Op::RemoveNode{pid(1), nid(1), plain_node(), 0}},
      {R"({"updateNode":{"page":")" + P + R"(","id":")" + N + R"(","patch":{},"prev":{"visible":true},"extra":[1]}})",
       Op::UpdateNode{pid(1), nid(1), {}, {std::nullopt, true, std::nullopt}}},
      {R"({"reorderNodes":{"page":")" + P + R"(","order":[")" + N + R"("],"prev_order":[")" + N + R"("]}})",
       Op::ReorderNodes{pid(1), {nid(1)}, {nid(1)}}},
      {R"({"batch":{"ops":[],"label":""}})", Op::Batch{{}, ""}},
      {R"({"batch":{"label":"outer","ops":[{"batch":{"ops":[{"addNode":{"page":")" + P + R"(","node":)" + node_json +
           R"(,"at":1}}],"label":"inner"}},{"reorderPages":{"order":[],"prev_order":[]}}]}})",
       Op::Batch{{Op::Batch{{Op::AddNode{pid(1), plain_node(), 1}}, "inner"}, Op::ReorderPages{}}, "outer"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(read_both<Op>(r.text), r.expected) << r.text;
    auto value = json::parse(r.text);
    // Fatal, because the parsed value is dereferenced on the next line.
    ASSERT_TRUE(value.has_value());
    // The public entry points are compared as well as the shared helper, so a mistake in their own
    // wrapping would show up here.
    EXPECT_EQ(op_from_json_value(*value), r.expected);
    EXPECT_EQ(parse_json_body_op(r.text), r.expected);
  }
}

TEST(ProtocolOpReaders, SequenceFormOnTheBodyOnly) {
  // In sequence form the members are identified by position alone: first the page, then where it
  // goes.
  EXPECT_EQ(parse_json_body_op(R"({"addPage":[)" + page_json + ",0]}").value(), Op(Op::AddPage{plain_page(), 0}));
  // A trailing `prev` may be left out here too, so two elements are enough and the recorded patch
  // is empty.
  EXPECT_EQ(parse_json_body_op(R"({"updatePage":[")" + P + R"(",{}]})").value(), Op(Op::UpdatePage{pid(1), {}, {}}));
  EXPECT_EQ(parse_json_body_op(R"({"updateNode":[")" + P + R"(",")" + N + R"(",{"visible":false}]})").value(),
            Op(Op::UpdateNode{pid(1), nid(1), {std::nullopt, false, std::nullopt}, {}}));
  // `at` has no default, so a single element is too short, and the message states the count that
  // was found.
  EXPECT_EQ(body_fault<Op>(R"({"addPage":[)" + page_json + "]}"),
            "data addPage: invalid length 1, expected struct variant Op::AddPage with 2 elements");
  // A surplus element is a syntax failure rather than a data failure: after two elements the
  // reader expects the closing bracket.
  EXPECT_EQ(body_fault<Op>(R"({"batch":[[],"l",1]})"), "syntax batch: trailing characters");
  // The same text that the body accepts above is refused as a value, whatever its elements are.
  EXPECT_EQ(value_failure<Op>(R"({"addPage":[)" + page_json + ",0]}"), "invalid type: sequence, expected struct variant");
  // The body message carries the path and the name of the variant. The value message below has
  // neither.
  EXPECT_EQ(body_fault<Op>(R"({"addPage":5})"), "data addPage: invalid type: integer `5`, expected struct variant Op::AddPage");
  EXPECT_EQ(value_failure<Op>(R"({"addPage":5})"), "invalid type: integer `5`, expected struct variant");
}

TEST(ProtocolOpReaders, Refusals) {
  // Shared by the rows with an unknown name. The variants are listed in a fixed order, so adding
  // or moving one means changing this text.
  const char* unknown_list =
      "expected one of `updateProjectMeta`, `addPage`, `removePage`, `updatePage`, `reorderPages`, `addNode`, "
      "`removeNode`, `updateNode`, `reorderNodes`, `batch`";
  // The two expectations differ by more than the path: some texts are syntax failures for the body
  // but type failures for the value.
  struct Row {
    std::string text;
    std::string body;   // without position
    std::string value;
  };
  // A bare string names a variant without its payload, hence "unit variant". Missing members are
  // reported one at a time, starting with the first: `removeNode` with only `prevIndex` reports
  // `page`, and once the others are present it reports `prev_index`, because the camel-case
  // spelling is not recognised. `prev` may be absent but not null. A position must be written as
  // an integer, so even `1.0` is refused. A repeated `id` fails in the body, while the value
  // source reads it. Paths follow nesting, as in `batch.ops[0].batch.ops[0]`.
  const Row rows[] = {
      {R"("batch")", "data invalid type: unit variant, expected struct variant",
       "invalid type: unit variant, expected struct variant"},
      {R"("Batch")", std::string("data unknown variant `Batch`, ") + unknown_list,
       std::string("unknown variant `Batch`, ") + unknown_list},
      {R"({"AddPage":{}})", std::string("data unknown variant `AddPage`, ") + unknown_list,
       std::string("unknown variant `AddPage`, ") + unknown_list},
      {R"({"addPage":{"page":)" + page_json + R"(,"at":0},"removePage":{}})", "syntax expected value",
       "invalid value: map, expected map with a single key"},
      {"{}", "syntax expected value", "invalid value: map, expected map with a single key"},
      {"null", "syntax expected value", "invalid type: null, expected string or map"},
      {"[]", "syntax expected value", "invalid type: sequence, expected string or map"},
      {R"({"removePage":{"id":")" + P + R"("}})", "data removePage: missing field `prev_page`", "missing field `prev_page`"},
      {R"({"removePage":{"id":")" + P + R"(","prev_page":)" + page_json + "}}", "data removePage: missing field `prev_index`",
       "missing field `prev_index`"},
      {R"({"removeNode":{"prevIndex":1}})", "data removeNode: missing field `page`", "missing field `page`"},
      {R"({"removeNode":{"page":")" + P + R"(","id":")" + N + R"(","prev_node":)" + node_json + R"(,"prevIndex":1}})",
       "data removeNode: missing field `prev_index`", "missing field `prev_index`"},
      {R"({"reorderPages":{"order":[]}})", "data reorderPages: missing field `prev_order`", "missing field `prev_order`"},
      {R"({"batch":{"ops":[]}})", "data batch: missing field `label`", "missing field `label`"},
      {R"({"updateNode":{"page":")" + P + R"(","id":")" + N + R"(","patch":{},"prev":null}})",
       "data updateNode.prev: invalid type: null, expected struct NodePatch", "invalid type: null, expected struct NodePatch"},
      {R"({"updatePage":{"id":")" + P + R"(","patch":{},"prev":null}})",
       "data updatePage.prev: invalid type: null, expected struct PagePatch", "invalid type: null, expected struct PagePatch"},
      {R"({"addPage":{"page":)" + page_json + R"(,"at":-1}})", "data addPage.at: invalid value: integer `-1`, expected usize",
       "invalid value: integer `-1`, expected usize"},
      {R"({"addPage":{"page":)" + page_json + R"(,"at":1.5}})",
       "data addPage.at: invalid type: floating point `1.5`, expected usize", "invalid type: floating point `1.5`, expected usize"},
      {R"({"addPage":{"page":)" + page_json + R"(,"at":1.0}})",
       "data addPage.at: invalid type: floating point `1.0`, expected usize", "invalid type: floating point `1.0`, expected usize"},
      {R"({"addPage":{"page":)" + page_json + R"(,"at":"0"}})", "data addPage.at: invalid type: string \"0\", expected usize",
       "invalid type: string \"0\", expected usize"},
      {R"({"addPage":{"page":)" + page_json + R"(,"at":null}})", "data addPage.at: invalid type: null, expected usize",
       "invalid type: null, expected usize"},
      {R"({"updatePage":{"id":")" + P + R"(","id":")" + P + R"(","patch":{}}})", "data updatePage: duplicate field `id`", "(read)"},
      {R"({"reorderNodes":{"page":")" + P + R"(","order":{},"prev_order":[]}})",
       "data reorderNodes.order: invalid type: map, expected a sequence", "invalid type: map, expected a sequence"},
      {R"({"batch":{"ops":[{"batch":{"ops":["addPage"],"label":"x"}}],"label":"y"}})",
       "data batch.ops[0].batch.ops[0]: invalid type: unit variant, expected struct variant",
       "invalid type: unit variant, expected struct variant"},
      {R"({"updateNode":{"page":")" + P + R"(","id":")" + N + R"(","patch":{"data":{"text":{"translation":1}}}}})",
       "data updateNode.patch.data.text.translation: invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
      {R"({"batch":{"ops":[],"label":7}})", "data batch.label: invalid type: integer `7`, expected a string",
       "invalid type: integer `7`, expected a string"},
  };
  // Both ways in are checked for each row, and the text is printed on a mismatch because the rows
  // have no names.
  for (const auto& r : rows) {
    EXPECT_EQ(body_fault<Op>(r.text), r.body) << r.text;
    EXPECT_EQ(value_failure<Op>(r.text), r.value) << r.text;
  }
}

TEST(ProtocolOpReaders, PositionsAndTrailingText) {
  // The operation is complete before the `x`, so this shows that the whole text must be consumed,
  // not just a valid beginning.
  auto e = parse_json_body_op(R"({"batch":{"ops":[],"label":""}} x)");
  // Fatal, because `error()` may only be called on a result that failed.
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().is_syntax());
  EXPECT_EQ(e.error().message, "trailing characters");
  // Only the presence of a position is checked, not its line or column.
  EXPECT_TRUE(e.error().has_position());
  // Empty text is refused with a message of its own instead of reading as an empty operation.
  auto eof = parse_json_body_op("");
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().message, "EOF while parsing a value");
}

// Batches inside batches: each level costs three levels of JSON nesting, so
// the body's 128-level limit refuses the text before the batch limit.
std::string nested_batches(int levels) {
  std::string text;
  // Each round opens an object, its payload object and the `ops` array, which are the three levels
  // counted above.
  for (int i = 0; i < levels; ++i) text += R"({"batch":{"label":"","ops":[)";
  // Closes those three in reverse order. One level gives `{"batch":{"label":"","ops":[]}}`, so the
  // innermost batch is empty.
  for (int i = 0; i < levels; ++i) text += "]}}";
  return text;
}

TEST(ProtocolOpReaders, NestingLimits) {
  // 42 batches reach nesting level 126 (the innermost ops array); 43 reach 129.
  EXPECT_TRUE(parse_json_body_op(nested_batches(42)).has_value());
  // One more batch is enough to cross the limit, since 43 times 3 is 129 and the body allows 128.
  auto deep = parse_json_body_op(nested_batches(43));
  ASSERT_FALSE(deep.has_value());
  // The limit belongs to reading the text, so exceeding it counts as a syntax failure and not as a
  // fault in the operation.
  EXPECT_TRUE(deep.error().is_syntax());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");

  // A value built in memory is not bounded by the text's limit.
  json::Value v = json::Value::from_members({{"batch", json::Value::from_members({{"ops", json::Array{}}, {"label", ""}})}});
  // Wraps the empty batch from the inside out. With the starting one this makes `max_batch_depth +
  // 2` nested batches, which is past the batch limit. Moving `v` into its own wrapper is fine, as
  // it is assigned again straight away.
  for (int i = 0; i < protocol::max_batch_depth + 1; ++i)
    v = json::Value::from_members(
        {{"batch", json::Value::from_members({{"ops", json::Array{std::move(v)}}, {"label", ""}})}});
  // The value is handed over for good, and nothing below uses `v` again.
  auto r = op_from_json_value(std::move(v));
  ASSERT_FALSE(r.has_value());
  // Both limits share this message, so the text alone does not tell which of them was reached.
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace velumi::core
