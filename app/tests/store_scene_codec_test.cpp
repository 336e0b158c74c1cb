// The byte form of snapshots and log frames: the golden vectors, the error
// kinds, cut and extended inputs, duplicate map keys, nesting depth and
// random round trips.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>

#include "app/store/decoded_size.h"
#include "app/store/scene_codec.h"
#include "app/tests/support/store_samples.h"
#include "base/tests/peak_memory.h"

namespace velumi::app::store {
namespace {

using namespace velumi::core;

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') { ++i; continue; }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Uuid kId = Uuid::parse("0190f1e2-3a4b-7c5d-8e6f-102132435465").value();
const Bytes kIdBytes = hex("10 01 90 f1 e2 3a 4b 7c 5d 8e 6f 10 21 32 43 54 65");

Bytes frame(std::uint64_t seq, const Op& op) { return encode_log_frame(seq, op).value(); }

TEST(StoreSceneCodec, GoldenVectors) {
  EXPECT_EQ(frame(1, Op::ReorderPages{}), hex("01 04 00 00"));

  const Bytes update_page = frame(300, Op::UpdatePage{PageId(kId), PagePatch{"P1", {}, {}}, {}});
  EXPECT_EQ(update_page.size(), 29u);
  EXPECT_EQ(update_page, hex("ac 02 03") + kIdBytes + hex("01 02 50 31 00 00 00 00 00"));

  Scene scene;
  scene.project.name = "A";
  scene.project.created_at = DateTime::parse_rfc3339("2024-01-02T03:04:05Z").value();
  scene.project.updated_at = scene.project.created_at;
  const Bytes file = encode_scene_file(0, scene).value();
  EXPECT_EQ(file.size(), 47u);
  EXPECT_EQ(file, hex("00 01 41 14") + ascii("2024-01-02T03:04:05Z") + hex("14") +
                      ascii("2024-01-02T03:04:05Z") + hex("00 00"));
}

TEST(StoreSceneCodec, DateFractions) {
  const struct {
    std::uint64_t nanos;
    std::string text;
  } rows[] = {
      {0, "2024-01-02T03:04:05Z"},
      {123'000'000, "2024-01-02T03:04:05.123Z"},
      {123'456'000, "2024-01-02T03:04:05.123456Z"},
      {1, "2024-01-02T03:04:05.000000001Z"},
  };
  const DateTime base = DateTime::parse_rfc3339("2024-01-02T03:04:05Z").value();
  for (const auto& row : rows) {
    Scene scene;
    scene.project.created_at = DateTime::from_unix(base.unix_seconds(), row.nanos);
    const Bytes bytes = encode_scene_file(0, scene).value();
    EXPECT_EQ(Bytes(bytes.begin() + 2, bytes.begin() + 3 + row.text.size()),
              Bytes{static_cast<std::uint8_t>(row.text.size())} + ascii(row.text));
    EXPECT_EQ(decode_scene_file(bytes).value().scene.project.created_at, scene.project.created_at);
  }
  // A year that RFC 3339 text cannot carry is refused rather than written
  // unreadable.
  Scene far;
  far.project.created_at = DateTime::from_unix(253402300800);  // 10000-01-01
  EXPECT_EQ(encode_scene_file(0, far).error().kind, CodecErrorKind::FormatFailed);
}

TEST(StoreSceneCodec, ClearableAndOptionalMembers) {
  // UpdateNode: seq, index 7, page, node, NodePatch {transform 00, visible 00,
  // data 01, variant 00 (text), the text patch}, then the empty prev 00 00 00.
  // The text patch: confidence; source language and the two directions and
  // line polygons; rotation, font size, detector; text; translation, style,
  // font prediction, sprite, sprite transform; lockLayoutBox.
  const struct {
    TextDataPatch patch;
    Bytes text_patch;
  } rows[] = {
      {TextDataPatch{}, hex("00 00000000 000000 00 0000000000 00")},
      {[] { TextDataPatch p; p.text = cleared; return p; }(),
       hex("00 00000000 000000 0100 0000000000 00")},
      {[] { TextDataPatch p; p.text = std::string("hi"); return p; }(),
       hex("00 00000000 000000 0101026869 0000000000 00")},
      {[] { TextDataPatch p; p.lock_layout_box = true; return p; }(),
       hex("00 00000000 000000 00 0000000000 0101")},
  };
  for (const auto& row : rows) {
    NodePatch patch;
    patch.data = NodeDataPatch(row.patch);
    const Bytes bytes = frame(1, Op::UpdateNode{PageId(kId), NodeId(kId), patch, {}});
    EXPECT_EQ(bytes, hex("01 07") + kIdBytes + kIdBytes + hex("00 00 01 00") + row.text_patch + hex("00 00 00"));
    EXPECT_EQ(decode_log_frame(bytes).value().op, Op(Op::UpdateNode{PageId(kId), NodeId(kId), patch, {}}));
  }
  // NodeDataPatch numbers text 0, image 1, mask 2.
  NodePatch image;
  image.data = NodeDataPatch(ImageDataPatch{});
  EXPECT_EQ(frame(1, Op::UpdateNode{PageId(kId), NodeId(kId), image, {}}),
            hex("01 07") + kIdBytes + kIdBytes + hex("00 00 01 01 00 00 00 00 00 00 00 00"));
  NodePatch mask;
  mask.data = NodeDataPatch(MaskDataPatch{});
  EXPECT_EQ(frame(1, Op::UpdateNode{PageId(kId), NodeId(kId), mask, {}}),
            hex("01 07") + kIdBytes + kIdBytes + hex("00 00 01 02 00 00 00 00"));
}

enum class Target { frame, scene };

TEST(StoreSceneCodec, ErrorKinds) {
  const Bytes date = hex("14") + ascii("2024-01-02T03:04:05Z");
  const Bytes meta = hex("01 41") + date + date + hex("00");
  const Bytes transform(20, 0);
  const Bytes add_page_head = hex("01 01") + kIdBytes + hex("00");  // seq, AddPage, id, name ""
  const Bytes add_node_head = hex("01 05") + kIdBytes + kIdBytes + transform + hex("01");
  const struct {
    const char* name;
    Target target;
    Bytes bytes;
    CodecErrorKind kind;
  } rows[] = {
      {"empty frame", Target::frame, {}, CodecErrorKind::UnexpectedEnd},
      {"empty snapshot", Target::scene, {}, CodecErrorKind::UnexpectedEnd},
      {"seq tenth byte 02", Target::frame, hex("ff ff ff ff ff ff ff ff ff 02 04 00 00"), CodecErrorKind::BadVarint},
      {"width fifth byte 10", Target::frame, add_page_head + hex("ff ff ff ff 10 00 00 00"),
       CodecErrorKind::BadVarint},
      {"identifier of length 15", Target::frame, hex("01 03 0f") + Bytes(15, 0) + hex("00 00 00 00 00 00 00"),
       CodecErrorKind::InvalidValue},
      {"op index 10", Target::frame, hex("01 0a"), CodecErrorKind::InvalidValue},
      {"node kind 3", Target::frame, add_node_head + hex("03"), CodecErrorKind::InvalidValue},
      {"image role 4", Target::frame, add_node_head + hex("00 04"), CodecErrorKind::InvalidValue},
      {"creation date a plain word", Target::scene, hex("00 01 41 04") + ascii("word") + date + hex("00 00"),
       CodecErrorKind::InvalidValue},
      {"option tag 02", Target::frame, hex("01 03") + kIdBytes + hex("02"), CodecErrorKind::BadOptionTag},
      {"visible byte 02", Target::frame, hex("01 05") + kIdBytes + kIdBytes + transform + hex("02"),
       CodecErrorKind::BadBool},
      {"text bytes ff fe", Target::scene, hex("00 02 ff fe") + date + date + hex("00 00"), CodecErrorKind::BadUtf8},
      {"text direction 2", Target::frame,
       add_node_head + hex("01") + hex("00 00 00 00") + hex("00 01 02"), CodecErrorKind::InvalidValue},
      {"text length beyond the input", Target::scene, hex("00 05 41"), CodecErrorKind::UnexpectedEnd},
      {"page count beyond the input", Target::scene, hex("00") + meta + hex("ff ff ff ff 0f"),
       CodecErrorKind::UnexpectedEnd},
  };
  for (const auto& row : rows) {
    const auto kind = row.target == Target::frame ? decode_log_frame(row.bytes).error().kind
                                                  : decode_scene_file(row.bytes).error().kind;
    EXPECT_EQ(kind, row.kind) << row.name;
  }
}

TEST(StoreSceneCodec, DuplicatePageKeyKeepsFirstPlaceAndLastValue) {
  Scene scene;
  Page first;
  first.id = PageId(Uuid::now_v7());
  first.name = "first";
  Page other;
  other.id = PageId(Uuid::now_v7());
  other.name = "other";
  scene.pages.push_back(first.id, first);
  scene.pages.push_back(other.id, other);
  Bytes bytes = encode_scene_file(0, scene).value();
  // Append a third entry under the first page's key, and count three.
  Page replacement = first;
  replacement.name = "second";
  Scene one;
  one.project = scene.project;
  one.pages.push_back(first.id, replacement);
  const Bytes single = encode_scene_file(0, one).value();
  // Layout: seq, meta, page count, entries. Rebuild with three entries.
  Bytes head = encode_scene_file(0, Scene{scene.project, {}}).value();
  head.pop_back();  // the page count 00
  const Bytes entries(bytes.begin() + static_cast<std::ptrdiff_t>(head.size()) + 1, bytes.end());
  const Bytes extra(single.begin() + static_cast<std::ptrdiff_t>(head.size()) + 1, single.end());
  const Bytes crafted = head + hex("03") + entries + extra;
  const Scene read = decode_scene_file(crafted).value().scene;
  ASSERT_EQ(read.pages.size(), 2u);
  EXPECT_EQ(read.pages.key_at(0), first.id);
  EXPECT_EQ(read.pages.value_at(0).name, "second");
  EXPECT_EQ(read.pages.value_at(1).name, "other");
}

TEST(StoreSceneCodec, NestingDepthIsBounded) {
  auto nested = [](std::size_t depth) {
    Op op = Op::Batch{{}, "leaf"};
    for (std::size_t i = 1; i < depth; ++i) op = Op::Batch{{op}, "level"};
    return op;
  };
  // The deepest batch that may be written reads back.
  const Bytes deepest = frame(1, nested(kMaxBatchDepth));
  EXPECT_EQ(decode_log_frame(deepest).value().op, nested(kMaxBatchDepth));
  EXPECT_EQ(encode_log_frame(1, nested(kMaxBatchDepth + 1)).error().kind, CodecErrorKind::FormatFailed);
  // A crafted body of a million nested batches fails without recursing
  // further than the bound.
  Bytes crafted = hex("01");
  crafted.reserve(2'000'001);
  for (int i = 0; i < 1'000'000; ++i) {
    crafted.push_back(0x09);
    crafted.push_back(0x01);
  }
  EXPECT_EQ(decode_log_frame(crafted).error().kind, CodecErrorKind::InvalidValue);
}

Bytes varint_bytes(std::uint64_t value) {
  Bytes out;
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<std::uint8_t>(value | 0x80));
  out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

Bytes repeated_bytes(const Bytes& piece, std::size_t times) {
  Bytes out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// A batch member of 3 bytes (an empty reorder) decodes to a whole `Op` of
// about 1.2 KB: a 3 MB frame of them once took 1.2 GB before anything
// refused it. A frame now decodes within 4 MiB and 32 bytes a byte of its
// length, refused (TooLarge) when a count would pass that, before storage is
// taken; a list holds at most 2^20 elements. Real edits stay well within.
TEST(StoreSceneCodec, DecodingStaysWithinABudgetOfTheFramesLength) {
  const Bytes empty_reorder = hex("04 00 00");
  const Bytes inner_batch = hex("09") + varint_bytes(1000) + repeated_bytes(empty_reorder, 1000) + hex("00");
  // An UpdateNode whose text patch sets a style of 2^20 + 1 empty font families.
  const Bytes long_style_list = hex("01 07") + kIdBytes + kIdBytes + hex("00 00 01 00") +
                                hex("00 00000000 000000 00 00 0101") + varint_bytes(kMaxListLength + 1) +
                                Bytes(kMaxListLength + 1, 0) + hex("00 00000000 000000 00000000 00") + hex("00 00 00");
  Op::Batch hide_nodes{{}, "Hide"};
  for (int i = 0; i < 20'000; ++i) {
    NodePatch hide;
    hide.visible = false;
    NodePatch show;
    show.visible = true;
    hide_nodes.ops.push_back(Op::UpdateNode{PageId(kId), NodeId(Uuid::now_v7()), hide, show});
  }
  const struct {
    const char* name;
    Bytes bytes;
    bool decodes;
  } rows[] = {
      {"a million empty reorders in a batch",
       hex("01 09") + varint_bytes(1'000'000) + repeated_bytes(empty_reorder, 1'000'000) + hex("00"), false},
      {"200 batches of 1000 empty reorders", hex("01 09") + varint_bytes(200) + repeated_bytes(inner_batch, 200) + hex("00"), false},
      {"a list one longer than the bound", long_style_list, false},
      {"20000 node patches that hide a node", frame(1, hide_nodes), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::malloc_trim(0);  // what earlier rows freed goes back, so each row's peak shows
    velumi::testing::PeakMemory peak;
    auto decoded = decode_log_frame(row.bytes);
    if (row.decodes) {
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      EXPECT_EQ(encode_log_frame(decoded->seq, decoded->op).value(), row.bytes);
      continue;
    }
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, CodecErrorKind::TooLarge);
    EXPECT_LT(peak.growth_bytes(), decode_budget(row.bytes.size()) + (std::uint64_t{8} << 20));
  }
  // The encoder refuses what a decoder would: nothing is written that
  // cannot be read back.
  Op::Batch empty_batches{{}, ""};
  empty_batches.ops.assign(10'000, Op::Batch{{}, ""});
  const auto refused = encode_log_frame(1, empty_batches);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "record decodes to more memory than its length allows");
  EXPECT_EQ(decode_log_frame(frame(1, Op::Batch{std::vector<Op>(3000, Op::Batch{{}, ""}), ""})).value().op,
            Op(Op::Batch{std::vector<Op>(3000, Op::Batch{{}, ""}), ""}));
}

// Encoding equals bytes of the re-encoded decoding (NaN-proof), the values
// compare equal where no NaN is involved, every strict prefix fails with
// UnexpectedEnd and trailing bytes are ignored.
TEST(StoreSceneCodec, RandomRoundTripsPrefixesAndTrailingBytes) {
  samples::Random random(2024);
  for (int i = 0; i < 150; ++i) {
    const Op op = random.op();
    const std::uint64_t seq = random.any_u64();
    const Bytes bytes = frame(seq, op);
    const LogFrame read = decode_log_frame(bytes).value();
    EXPECT_EQ(read.seq, seq);
    EXPECT_EQ(encode_log_frame(read.seq, read.op).value(), bytes);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      auto prefix = decode_log_frame(std::span(bytes.data(), cut));
      ASSERT_FALSE(prefix) << "op " << i << " cut at " << cut;
      ASSERT_EQ(prefix.error().kind, CodecErrorKind::UnexpectedEnd) << "op " << i << " cut at " << cut;
    }
    const Bytes longer = bytes + hex("ff 00 13");
    EXPECT_EQ(encode_log_frame(seq, decode_log_frame(longer).value().op).value(), bytes);
  }
  for (int i = 0; i < 40; ++i) {
    const Scene scene = random.scene();
    const Bytes bytes = encode_scene_file(i, scene).value();
    const SceneFile read = decode_scene_file(bytes).value();
    EXPECT_EQ(encode_scene_file(read.seq, read.scene).value(), bytes);
    EXPECT_EQ(read.scene.project, scene.project);  // dates keep their nanoseconds
    EXPECT_EQ(read.scene.pages.keys(), scene.pages.keys());  // order kept
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
      ASSERT_EQ(decode_scene_file(std::span(bytes.data(), cut)).error().kind, CodecErrorKind::UnexpectedEnd);
  }
}

TEST(StoreSceneCodec, ValuesWithoutNanCompareEqual) {
  samples::ValidOpMaker maker(5);
  Scene scene = Scene::create();
  for (int i = 0; i < 200; ++i) {
    Op op = maker.next(scene);
    ASSERT_TRUE(scene.apply(op));
    EXPECT_EQ(decode_log_frame(frame(i, op)).value().op, op);
  }
  EXPECT_EQ(decode_scene_file(encode_scene_file(7, scene).value()).value().scene, scene);
}

}  // namespace
}  // namespace velumi::app::store
