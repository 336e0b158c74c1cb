// The scene and patch records read from JSON: pages with ordered node maps,
// nodes and their payloads, the project style, and the six patch records,
// through both sources.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/protocol/patch_readers.h"
#include "core/protocol/scene_readers.h"
#include "core/tests/protocol_read_support.h"
#include "core/tests/scene_fixtures.h"

namespace velumi::core {
namespace {

using protocol_testing::body_fault;
using protocol_testing::blob_a;
using protocol_testing::read_both;
using protocol_testing::value_failure;
using testing::nid;
using testing::pid;

const std::string node1 = nid(1).to_string();
const std::string node2 = nid(2).to_string();
const std::string page1 = pid(1).to_string();

// Leaves out transform, opacity and name on purpose, so that reading the text also shows the
// defaults of those members. The id is pasted in unchecked and has to be a valid UUID text for the
// node to be read.
std::string image_node_text(const std::string& id) {
  return R"({"id":")" + id + R"(","visible":true,"kind":{"image":{"role":"source","blob":")" + blob_a +
         R"(","naturalWidth":3,"naturalHeight":4}}})";
}

TEST(ProtocolSceneReaders, NodeAndPayloadForms) {
  Node n = read_both<Node>(image_node_text(node1));
  // The omitted members come back as a default Transform, an opacity of 1.0 and no name.
  EXPECT_EQ(n, (Node{nid(1), Transform{}, true, ImageData{ImageRole::source, BlobRef(blob_a), 1.0f, 3, 4, std::nullopt}}));

  // opacity given as an integer, name null, unknown members of any kind skipped
  auto img = read_both<ImageData>(R"({"role":"custom","blob":")" + blob_a +
                                   R"(","opacity":0,"naturalWidth":4294967295,"naturalHeight":1,"name":null,"x":{"y":[null]}})");
  // 4294967295 is the largest u32 and must still be read; Refusals below has the next integer. The
  // written opacity 0 also shows that the default of 1.0 applies to a missing member, not to a
  // zero one.
  EXPECT_EQ(img, (ImageData{ImageRole::custom, BlobRef(blob_a), 0.0f, 4294967295u, 1, std::nullopt}));
  // the sequence form may leave off the name only
  EXPECT_EQ(read_both<ImageData>(R"(["rendered",")" + blob_a + R"(",0.5,1,2])"),
            (ImageData{ImageRole::rendered, BlobRef(blob_a), 0.5f, 1, 2, std::nullopt}));
  EXPECT_EQ(read_both<MaskData>(R"(["bubble",")" + blob_a + R"("])"), (MaskData{MaskRole::bubble, BlobRef(blob_a)}));
  // An empty object and an explicit null give the same style, one without a default font.
  EXPECT_EQ(read_both<ProjectStyle>("{}"), ProjectStyle{});
  EXPECT_EQ(read_both<ProjectStyle>(R"({"defaultFont":null})"), ProjectStyle{});
  EXPECT_EQ(read_both<ProjectStyle>(R"(["Noto Sans"])"), ProjectStyle{"Noto Sans"});

  // a text node with its payload from the text records
  Node t = read_both<Node>(R"({"id":")" + node2 + R"(","transform":[1,2,3,4],"visible":false,"kind":{"text":{"translation":"Hi"}}})");
  // Stops the test on another alternative, where the std::get below would throw.
  ASSERT_TRUE(std::holds_alternative<TextData>(t.kind));
  EXPECT_EQ(std::get<TextData>(t.kind).translation, "Hi");
  // Four elements fill x, y, width and height; the sequence may end there, and the rotation stays
  // 0.
  EXPECT_EQ(t.transform, (Transform{1, 2, 3, 4, 0}));
}

TEST(ProtocolSceneReaders, Refusals) {
  // One refused text with the failure expected from each source. The body column carries the class
  // of failure and the path to the member, while the value column has the message alone, because
  // value_failure reports no path.
  struct Row {
    std::string text;
    const char* body;   // without position
    const char* value;
  };
  // An object left open after a comma, so that each row appends the remaining members and the
  // closing brace.
  const std::string img_head = R"({"role":"source","blob":")" + blob_a + R"(",)";
  // The sources differ on a kind with two keys. The body reader enters the image payload first and
  // fails on its missing role, before it meets the second key; the value reader has the whole map
  // and refuses its size. In the sequence row the reported length is the index of the first
  // required member that is missing, not the number of elements given: one id is present,
  // transform at index 1 may be left off, and visible at index 2 may not, hence 2.
  const Row node_rows[] = {
      {R"({"id":")" + node1 + R"(","kind":{"mask":{"role":"segment","blob":")" + blob_a + R"("}}})",
       "data missing field `visible`", "missing field `visible`"},
      {R"({"id":")" + node1 + R"(","transform":null,"visible":true,"kind":{"mask":["segment",")" + blob_a + R"("]}})",
       "data transform: invalid type: null, expected struct Transform", "invalid type: null, expected struct Transform"},
      {R"({"id":")" + node1 + R"(","visible":true,"kind":"image"})",
       "data kind: invalid type: unit variant, expected newtype variant", "invalid type: unit variant, expected newtype variant"},
      {R"({"id":")" + node1 + R"(","visible":true,"kind":{"Image":{}}})",
       "data kind: unknown variant `Image`, expected one of `image`, `text`, `mask`",
       "unknown variant `Image`, expected one of `image`, `text`, `mask`"},
      {R"({"id":")" + node1 + R"(","visible":true,"kind":{"image":{},"text":{}}})", "data kind.image: missing field `role`",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"abc","visible":true,"kind":{}})", "data id: UUID parsing failed: invalid length: found 3",
       "UUID parsing failed: invalid length: found 3"},
      {R"({"id":7})", "data id: invalid type: integer `7`, expected a formatted UUID string",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {R"([")" + node1 + R"("])", "data invalid length 2, expected struct Node with 4 elements",
       "invalid length 2, expected struct Node with 4 elements"},
      {"5", "data invalid type: integer `5`, expected struct Node", "invalid type: integer `5`, expected struct Node"},
  };
  for (const auto& r : node_rows) {
    // The row's text goes into the failure output, since the loop gives no other hint of which row
    // failed.
    EXPECT_EQ(body_fault<Node>(r.text), r.body) << r.text;
    EXPECT_EQ(value_failure<Node>(r.text), r.value) << r.text;
  }
  // An integer outside u32 is an invalid value, but anything written as a float is an invalid
  // type, even when whole: 1e3 is refused and shown as 1000.0. Opacity may be missing but not
  // null. The repeated role fails only in the body reader; the parsed value is read without
  // complaint. In the sequence row 1 is taken as the opacity and 2 as naturalWidth, so
  // naturalHeight at index 4 is the one missing, which gives length 4.
  const Row image_rows[] = {
      {img_head + R"("naturalWidth":4294967296,"naturalHeight":1})",
       "data naturalWidth: invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {img_head + R"("naturalWidth":-1,"naturalHeight":1})", "data naturalWidth: invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32"},
      {img_head + R"("naturalWidth":10.0,"naturalHeight":1})",
       "data naturalWidth: invalid type: floating point `10.0`, expected u32", "invalid type: floating point `10.0`, expected u32"},
      {img_head + R"("naturalWidth":1e3,"naturalHeight":1})",
       "data naturalWidth: invalid type: floating point `1000.0`, expected u32",
       "invalid type: floating point `1000.0`, expected u32"},
      {img_head + R"("opacity":null,"naturalWidth":1,"naturalHeight":1})",
       "data opacity: invalid type: null, expected f32", "invalid type: null, expected f32"},
      {img_head + R"("naturalHeight":1})", "data missing field `naturalWidth`", "missing field `naturalWidth`"},
      {img_head + R"("role":"source","naturalWidth":1,"naturalHeight":1})", "data duplicate field `role`", "(read)"},
      {R"({"role":"source","blob":")" + std::string(63, 'a') + R"(","naturalWidth":1,"naturalHeight":1})",
       "data blob: invalid value: string \"" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "\", expected 64 lower-case hexadecimal digits",
       "invalid value: string \"" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "\", expected 64 lower-case hexadecimal digits"},
      {"[\"source\",\"" + blob_a + "\",1,2]", "data invalid length 4, expected struct ImageData with 6 elements",
       "invalid length 4, expected struct ImageData with 6 elements"},
  };
  for (const auto& r : image_rows) {
    EXPECT_EQ(body_fault<ImageData>(r.text), r.body) << r.text;
    EXPECT_EQ(value_failure<ImageData>(r.text), r.value) << r.text;
  }
  // Uppercase, 65 characters or a slash: not a blob reference.
  for (std::string bad : {std::string(63, 'a') + "A", std::string(65, 'a'), std::string(63, 'a') + "/"}) {
    // The slash is the ASCII character just before 0, so it catches a digit range that starts one
    // too low.
    const std::string text = R"({"role":"segment","blob":")" + bad + R"("})";
    // Only the fixed start of the message is searched for, because the rest quotes the bad text,
    // which changes with each pass.
    EXPECT_NE(value_failure<MaskData>(text).find("invalid value:"), std::string::npos) << bad;
    EXPECT_NE(body_fault<MaskData>(text).find("data blob: invalid value:"), std::string::npos) << bad;
  }
}

TEST(ProtocolSceneReaders, PageNodeMapKeepsWrittenOrder) {
  const std::string a = image_node_text(node1);
  // A mask rather than a second image, so the two entries differ in content as well as in id.
  const std::string b = R"({"id":")" + node2 + R"(","visible":true,"kind":{"mask":{"role":"bubble","blob":")" + blob_a + R"("}}})";
  // Wraps the given entries in the braces of the nodes object. Callers pass the inside only, and
  // an empty string therefore makes an empty map.
  auto page_text = [&](const std::string& nodes) {
    return R"({"id":")" + page1 + R"(","name":"p","width":800,"height":1200,"nodes":{)" + nodes + "}}";
  };
  // node2 sorts after node1 by name; written first it must stay at the bottom
  for (bool reversed : {false, true}) {
    // Both passes hold the same two entries, so only the written order can account for a different
    // result.
    const std::string nodes = reversed ? "\"" + node2 + "\":" + b + ",\"" + node1 + "\":" + a
                                       : "\"" + node1 + "\":" + a + ",\"" + node2 + "\":" + b;
    Page p = read_both<Page>(page_text(nodes));
    // Checked with ASSERT so that key_at() is not reached with an index the map lacks.
    ASSERT_EQ(p.nodes.size(), 2u);
    EXPECT_EQ(p.nodes.key_at(0), reversed ? nid(2) : nid(1));
    EXPECT_EQ(p.nodes.key_at(1), reversed ? nid(1) : nid(2));
  }
  EXPECT_TRUE(read_both<Page>(page_text("")).nodes.empty());

  // a repeated id keeps the first place and the last value
  const std::string dup = "\"" + node1 + "\":" + a + ",\"" + node2 + "\":" + b + ",\"" + node1 + "\":" +
                          R"({"id":")" + node1 + R"(","visible":false,"kind":{"mask":["segment",")" + blob_a + R"("]}})";
  // The entries written are node1, node2 and node1 again. Two remain, with node1 still at index 0
  // but now holding the second, invisible node. Unlike a repeated member of a record, a repeated
  // map key is accepted by both sources.
  Page p = read_both<Page>(page_text(dup));
  ASSERT_EQ(p.nodes.size(), 2u);
  EXPECT_EQ(p.nodes.key_at(0), nid(1));
  EXPECT_FALSE(p.nodes.value_at(0).visible);

  // the key names the entry; the node keeps its own id
  Page other = read_both<Page>(page_text("\"" + node2 + "\":" + a));
  // The readers do not compare key and id: the entry is found under node2 while its node still
  // says node1. Code that needs them equal has to check for itself.
  EXPECT_EQ(other.nodes.key_at(0), nid(2));
  EXPECT_EQ(other.nodes.value_at(0).id, nid(1));

  // The key is parsed as an id, and one that fails appears in the path exactly as written.
  EXPECT_EQ(body_fault<Page>(page_text("\"abc\":" + a)),
            "data nodes.abc: UUID parsing failed: invalid length: found 3");
  EXPECT_EQ(value_failure<Page>(page_text("\"abc\":" + a)),
            "UUID parsing failed: invalid length: found 3");
  // Records may be given as sequences, but the node map may not, as position alone would leave its
  // entries without keys.
  EXPECT_EQ(value_failure<Page>(R"({"id":")" + page1 + R"(","name":"p","width":1,"height":1,"nodes":[]})"),
            "invalid type: sequence, expected a map");
  // The path collects every level down to the failing member, with the map key and the variant tag
  // as steps of their own.
  EXPECT_EQ(body_fault<Page>(page_text("\"" + node1 + "\":" + R"({"id":")" + node1 + R"(","visible":true,"kind":{"mask":{"role":"x","blob":")" + blob_a + "\"}}}")),
            "data nodes." + node1 + ".kind.mask.role: unknown variant `x`, expected one of `brushInpaint`, `segment`, `bubble`");
}

TEST(ProtocolPatchReaders, NullIsAbsenceAndSequenceMayStopAnywhere) {
  // Every member of a patch is optional, so both empty shapes equal a default patch.
  for (const char* empty : {"{}", "[]"}) {
    EXPECT_EQ(read_both<ProjectMetaPatch>(empty), ProjectMetaPatch{});
    EXPECT_EQ(read_both<PagePatch>(empty), PagePatch{});
    EXPECT_EQ(read_both<NodePatch>(empty), NodePatch{});
    EXPECT_EQ(read_both<ImageDataPatch>(empty), ImageDataPatch{});
    EXPECT_EQ(read_both<MaskDataPatch>(empty), MaskDataPatch{});
  }
  // The null name leaves the member unset and does not disturb the width beside it.
  EXPECT_EQ(read_both<PagePatch>(R"({"name":null,"width":800})"), (PagePatch{std::nullopt, 800u, std::nullopt}));
  EXPECT_EQ(read_both<PagePatch>(R"({"name":"P2","other":[1,2]})"), (PagePatch{"P2", std::nullopt, std::nullopt}));
  // The sequence follows member order, so a single element is the name and the rest stay absent.
  EXPECT_EQ(read_both<PagePatch>(R"(["P2"])"), (PagePatch{"P2", std::nullopt, std::nullopt}));
  EXPECT_EQ(read_both<PagePatch>(R"({"width":4294967295})").width, 4294967295u);

  // the image's name is not cleared by null; a role is ignored
  ImageDataPatch img = read_both<ImageDataPatch>(R"({"name":null,"role":"inpainted","blob":")" + blob_a + R"("})");
  EXPECT_TRUE(img.name.is_absent());
  // The role sits between two known members, so this also shows that reading goes on correctly
  // after skipping it.
  EXPECT_EQ(img.blob, BlobRef(blob_a));
  ImageDataPatch seq = read_both<ImageDataPatch>(R"([")" + blob_a + R"(",0.5])");
  // The elements are blob and opacity in that order; the empty braces stand for a name in its
  // absent state.
  EXPECT_EQ(seq, (ImageDataPatch{BlobRef(blob_a), 0.5f, {}, std::nullopt, std::nullopt}));
  // An empty string is a value that gets set, not an absence.
  EXPECT_EQ(read_both<ImageDataPatch>(R"({"opacity":1,"name":""})"), (ImageDataPatch{std::nullopt, 1.0f, std::string(), std::nullopt, std::nullopt}));

  // the node patch's payload: the record itself under its tag, in either shape
  NodePatch np = read_both<NodePatch>(R"({"transform":{"x":1,"y":2,"width":3,"height":4},"data":{"text":{"lockLayoutBox":true,"translation":null}}})");
  // Guards the dereference below, which is undefined on an empty optional.
  ASSERT_TRUE(np.data.has_value());
  TextDataPatch expected_text;
  expected_text.lock_layout_box = true;
  // Equality with a patch that has only the lock set proves that the null translation was left
  // absent.
  EXPECT_EQ(std::get<TextDataPatch>(*np.data), expected_text);
  EXPECT_EQ(np.transform, (Transform{1, 2, 3, 4, 0}));
  // The payload is present though nothing in it is set. This differs from a null data member,
  // which leaves the payload itself absent, as the last NodePatch check shows.
  EXPECT_EQ(read_both<NodePatch>(R"({"data":{"mask":{"blob":null}}})").data, NodeDataPatch(MaskDataPatch{}));
  // The outer elements are transform, visible and data; the inner ones are blob and opacity. A
  // null holds a place open so that later members can be reached.
  EXPECT_EQ(read_both<NodePatch>(R"([null,false,{"image":[null,0.25]}])"),
            (NodePatch{std::nullopt, false, NodeDataPatch(ImageDataPatch{std::nullopt, 0.25f, {}, std::nullopt, std::nullopt})}));
  EXPECT_EQ(read_both<NodePatch>(R"({"data":null,"transform":null,"visible":null})"), NodePatch{});

  // 2024-05-01T12:00:00+09:00 is 03:00 UTC; the other accepted spellings
  const DateTime three = DateTime::from_civil(CivilTime{2024, 5, 1, 3, 0, 0, 0}).value();
  // Twelve o'clock at an offset of nine hours ahead is 12 - 9 = 3 o'clock UTC.
  EXPECT_EQ(read_both<ProjectMetaPatch>(R"({"updatedAt":"2024-05-01T12:00:00+09:00"})").updated_at, three);
  // A space is accepted in place of the T between date and time.
  EXPECT_EQ(read_both<ProjectMetaPatch>(R"({"updatedAt":"2024-05-01 03:00:00Z"})").updated_at, three);
  // Here the T is lower case and the zone is a separate word instead of Z.
  EXPECT_EQ(read_both<ProjectMetaPatch>(R"({"updatedAt":"2024-05-01t03:00:00 UTC"})").updated_at, three);
  // A style object whose font is null still sets the style, to one without a font; only a missing
  // or null style would leave it alone.
  EXPECT_EQ(read_both<ProjectMetaPatch>(R"({"style":{"defaultFont":null},"name":"N"})"),
            (ProjectMetaPatch{"N", ProjectStyle{}, std::nullopt}));
}

TEST(ProtocolPatchReaders, Refusals) {
  struct Row {
    std::string text;
    const char* body;
    const char* value;
  };
  // With one element too many, the body reader takes its three members and then finds text where
  // the sequence should close, a syntax failure. The value reader knows the full count of 4 and
  // names it. A repeated name is refused in the body even when the first one was null.
  const Row page_rows[] = {
      {R"({"width":-1})", "data width: invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
      {R"({"width":12.5})", "data width: invalid type: floating point `12.5`, expected u32",
       "invalid type: floating point `12.5`, expected u32"},
      {R"({"width":4294967296})", "data width: invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":null,"name":"x"})", "data duplicate field `name`", "(read)"},
      {"null", "data invalid type: null, expected struct PagePatch", "invalid type: null, expected struct PagePatch"},
      {R"(["a",1,2,3])", "syntax trailing characters", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& r : page_rows) {
    EXPECT_EQ(body_fault<PagePatch>(r.text), r.body) << r.text;
    EXPECT_EQ(value_failure<PagePatch>(r.text), r.value) << r.text;
  }
  // The first word of a body fault is its class and the second the member, hence "data data". Two
  // keys give another fault than in a scene node: an empty image patch is valid, so the body
  // reader gets past it and stops at the second key. The tags are also listed in another order
  // here, text before image.
  const Row node_rows[] = {
      {R"({"data":"text"})", "data data: invalid type: unit variant, expected newtype variant",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"data":{"Text":{}}})", "data data: unknown variant `Text`, expected one of `text`, `image`, `mask`",
       "unknown variant `Text`, expected one of `text`, `image`, `mask`"},
      {R"({"data":{"image":{},"mask":{}}})", "syntax data: expected value", "invalid value: map, expected map with a single key"},
      {R"({"data":{}})", "syntax data: expected value", "invalid value: map, expected map with a single key"},
      {R"({"data":5})", "syntax data: expected value", "invalid type: integer `5`, expected string or map"},
      {R"({"visible":"yes"})", "data visible: invalid type: string \"yes\", expected a boolean",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& r : node_rows) {
    EXPECT_EQ(body_fault<NodePatch>(r.text), r.body) << r.text;
    EXPECT_EQ(value_failure<NodePatch>(r.text), r.value) << r.text;
  }
  EXPECT_EQ(value_failure<ProjectMetaPatch>(R"({"updatedAt":5})"),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
  // A date without a time is not rounded to midnight; the text ends before the time is found.
  EXPECT_EQ(value_failure<ProjectMetaPatch>(R"({"updatedAt":"2024-05-01"})"), "premature end of input");
  EXPECT_EQ(body_fault<ImageDataPatch>(R"({"blob":"abc"})"),
            "data blob: invalid value: string \"abc\", expected 64 lower-case hexadecimal digits");
}

}  // namespace
}  // namespace velumi::core
