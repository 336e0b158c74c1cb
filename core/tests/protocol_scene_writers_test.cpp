// The scene snapshot as written, the operations as written, and their round
// trips through the readers (both sources), checked also by an independent
// JSON reader (Python's json module).
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <bit>
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "core/protocol/op_readers.h"
#include "core/protocol/op_writers.h"
#include "core/protocol/scene_readers.h"
#include "core/protocol/scene_writers.h"
#include "core/protocol/text_readers.h"
#include "core/tests/protocol_random_records.h"
#include "core/tests/scene_fixtures.h"

namespace velumi::core {
namespace {

using testing::nid;
using testing::pid;

// A UTC time on one fixed day, so tests vary only the clock part. The nanoseconds count within the
// second: 250'000'000 is a quarter of one.
DateTime at(int h, int m, int s, std::uint32_t nanos = 0) {
  return DateTime::from_civil(CivilTime{2024, 5, 1, static_cast<unsigned>(h), static_cast<unsigned>(m),
                                        static_cast<unsigned>(s), nanos})
      .value();
}

// Covers the three payload kinds, plus a text node with nearly everything absent and one with
// everything set. It contains NaN, which never equals itself, so the scene serves for checking
// written text and not for comparing with a scene read back.
Scene every_kind_scene() {
  Scene scene;
  // One time with whole seconds and one with a fraction, because the fraction is written only when
  // there is one.
  scene.project = ProjectMeta{"Demo", at(3, 0, 0), at(3, 0, 0, 250'000'000), ProjectStyle{}};
  Page page{pid(1), "p1", 800, 1200, {}};
  page.nodes.push_back(nid(1), Node{nid(1), Transform{0, 0, 800, 1200, 0}, true,
                                    ImageData{ImageRole::custom, testing::blob('a'), 1.0f, 800, 1200, std::nullopt}});
  TextData fresh;
  fresh.confidence = 0.5f;
  // 2.5e13 and 1e-7 are written with an exponent, 12.5 and 3 without. NaN has no JSON form and is
  // written as null.
  page.nodes.push_back(nid(2), Node{nid(2), Transform{12.5f, 3, 2.5e13f, 1e-7f, std::nanf("")}, false, fresh});
  TextData full;
  full.confidence = std::numeric_limits<float>::quiet_NaN();
  full.source_lang = "ja";
  full.source_direction = TextDirection::vertical;
  full.rendered_direction = TextDirection::horizontal;
  full.line_polygons = std::vector<LinePolygon>{{{{1, 2}, {3, 4}, {5, 6}, {7, 8.25f}}}};
  // Negative zero must keep its sign in the text, as -0.0.
  full.rotation_deg = -0.0f;
  // Written in full as 0.000001, whereas the 1e-7 of the node above already takes an exponent. The
  // pair pins the point where the form changes.
  full.detected_font_size_px = 0.000001f;
  full.detector = "ctd";
  full.text = "吹き出し";
  // Line feed, quotes, backslash and the control character must be escaped, and the slash must not
  // be.
  full.translation = "Hi\n\"there\"\\ /\x01";
  full.style = TextStyle{{"Noto Sans"}, 24.0f, {0, 0, 0, 255}, TextShaderEffect{true, false},
                         TextStrokeStyle{true, {255, 255, 255, 255}, std::nullopt}, TextAlign::center};
  full.font_prediction = FontPrediction{{{7, 0.75f}}, {{7, "Anime Ace", std::nullopt, 0.75f, false}},
                                        TextDirection::vertical, {1, 2, 3}, {4, 5, 6}, 1e13f, 1.5e-7f, 1.2f, 0.0f};
  full.sprite = testing::blob('c');
  full.sprite_transform = Transform{1, 2, 3, 4, 90};
  full.lock_layout_box = true;
  page.nodes.push_back(nid(3), Node{nid(3), Transform{}, true, full});
  page.nodes.push_back(nid(4), Node{nid(4), Transform{}, true, MaskData{MaskRole::brush_inpaint, testing::blob('b')}});
  scene.pages.push_back(pid(1), page);
  // A page without nodes has to be written with an empty object, not with a missing member.
  scene.pages.push_back(pid(2), Page{pid(2), "empty", 1, 2, {}});
  return scene;
}

TEST(ProtocolSceneWriters, SnapshotGolden) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  const std::string p1 = pid(1).to_string(), p2 = pid(2).to_string();
  const std::string n1 = nid(1).to_string(), n2 = nid(2).to_string(), n3 = nid(3).to_string(), n4 = nid(4).to_string();
  // A default transform as written: whole floats keep a decimal point, and no member is dropped
  // for being zero.
  const std::string zero = R"({"x":0.0,"y":0.0,"width":0.0,"height":0.0,"rotationDeg":0.0})";
  // Compared byte for byte, so it fixes member order, number format and escapes. Absent members of
  // a scene record appear as null, unlike those of a patch, which are left out. A change to any
  // writer that alters the text has to be made here as well.
  const std::string expected =
      R"({"epoch":42,"scene":{"project":{"name":"Demo","createdAt":"2024-05-01T03:00:00Z","updatedAt":"2024-05-01T03:00:00.250Z","style":{"defaultFont":null}},"pages":{")" +
      p1 + R"(":{"id":")" + p1 + R"(","name":"p1","width":800,"height":1200,"nodes":{")" +
      n1 + R"(":{"id":")" + n1 + R"(","transform":{"x":0.0,"y":0.0,"width":800.0,"height":1200.0,"rotationDeg":0.0},"visible":true,"kind":{"image":{"role":"custom","blob":")" +
      a + R"(","opacity":1.0,"naturalWidth":800,"naturalHeight":1200,"name":null}}},")" +
      n2 + R"(":{"id":")" + n2 + R"(","transform":{"x":12.5,"y":3.0,"width":2.5e+13,"height":1e-7,"rotationDeg":null},"visible":false,"kind":{"text":{"confidence":0.5,"sourceLang":null,"sourceDirection":null,"renderedDirection":null,"linePolygons":null,"rotationDeg":null,"detectedFontSizePx":null,"detector":null,"text":null,"translation":null,"style":null,"fontPrediction":null,"sprite":null,"spriteTransform":null,"lockLayoutBox":false}}},")" +
      n3 + R"(":{"id":")" + n3 + R"(","transform":)" + zero +
      R"(,"visible":true,"kind":{"text":{"confidence":null,"sourceLang":"ja","sourceDirection":"vertical","renderedDirection":"horizontal","linePolygons":[[[1.0,2.0],[3.0,4.0],[5.0,6.0],[7.0,8.25]]],"rotationDeg":-0.0,"detectedFontSizePx":0.000001,"detector":"ctd","text":"吹き出し","translation":"Hi\n\"there\"\\ /\u0001","style":{"fontFamilies":["Noto Sans"],"fontSize":24.0,"color":[0,0,0,255],"effect":{"italic":true,"bold":false},"stroke":{"enabled":true,"color":[255,255,255,255],"widthPx":null},"textAlign":"center"},"fontPrediction":{"topFonts":[{"index":7,"score":0.75}],"namedFonts":[{"index":7,"name":"Anime Ace","language":null,"probability":0.75,"serif":false}],"direction":"vertical","textColor":[1,2,3],"strokeColor":[4,5,6],"fontSizePx":1e+13,"strokeWidthPx":1.5e-7,"lineHeight":1.2,"angleDeg":0.0},"sprite":")" +
      c + R"(","spriteTransform":{"x":1.0,"y":2.0,"width":3.0,"height":4.0,"rotationDeg":90.0},"lockLayoutBox":true}}},")" +
      n4 + R"(":{"id":")" + n4 + R"(","transform":)" + zero + R"(,"visible":true,"kind":{"mask":{"role":"brushInpaint","blob":")" + b +
      R"("}}}}},")" + p2 + R"(":{"id":")" + p2 + R"(","name":"empty","width":1,"height":2,"nodes":{}}}}})";
  std::string out;
  protocol::serialize_scene_snapshot(out, 42, every_kind_scene());
  EXPECT_EQ(out, expected);

  std::string empty;
  Scene fresh;
  // 1'000 nanoseconds are one microsecond, written with six digits as .000001, while 250
  // milliseconds above take three and a whole second takes none.
  fresh.project = ProjectMeta{"", at(0, 0, 0), at(0, 0, 0, 1'000), {}};
  protocol::serialize_scene_snapshot(empty, 0, fresh);
  EXPECT_EQ(empty,
            R"({"epoch":0,"scene":{"project":{"name":"","createdAt":"2024-05-01T00:00:00Z","updatedAt":"2024-05-01T00:00:00.000001Z","style":{"defaultFont":null}},"pages":{}}})");
}

TEST(ProtocolSceneWriters, OperationGolden) {
  const std::string p = pid(1).to_string(), n = nid(1).to_string();
  TextDataPatch text;
  text.translation = std::string("Hola");
  text.lock_layout_box = true;
  ImageDataPatch image;
  image.name = std::string("bg");
  image.opacity = 0.5f;
  // An operation and its exact text, checked in both directions by the loop below.
  struct Row {
    Op op;
    std::string text;
  };
  // Only members that are set appear in a patch, so an empty prev becomes {}. Member names of the
  // operation itself use underscores, as in prev_order and prev_index, while the records inside
  // keep camel case. The last row nests an empty batch to show that ops and label are written even
  // when they are empty.
  const Row rows[] = {
      {Op::UpdateProjectMeta{{"N", std::nullopt, at(3, 0, 0)}, {}},
       R"({"updateProjectMeta":{"patch":{"name":"N","updatedAt":"2024-05-01T03:00:00Z"},"prev":{}}})"},
      {Op::UpdatePage{pid(1), {std::nullopt, 800u, std::nullopt}, {}},
       R"({"updatePage":{"id":")" + p + R"(","patch":{"width":800},"prev":{}}})"},
      {Op::ReorderPages{{pid(1)}, {}}, R"({"reorderPages":{"order":[")" + p + R"("],"prev_order":[]}})"},
      {Op::UpdateNode{pid(1), nid(1), {Transform{1, 2, 3, 4, 0}, std::nullopt, NodeDataPatch(text)}, {}},
       R"({"updateNode":{"page":")" + p + R"(","id":")" + n +
           R"(","patch":{"transform":{"x":1.0,"y":2.0,"width":3.0,"height":4.0,"rotationDeg":0.0},"data":{"text":{"translation":"Hola","lockLayoutBox":true}}},"prev":{}}})"},
      {Op::UpdateNode{pid(1), nid(1), {std::nullopt, true, NodeDataPatch(image)}, {}},
       R"({"updateNode":{"page":")" + p + R"(","id":")" + n +
           R"(","patch":{"visible":true,"data":{"image":{"opacity":0.5,"name":"bg"}}},"prev":{}}})"},
      {Op::ReorderNodes{pid(1), {nid(1)}, {nid(1)}},
       R"({"reorderNodes":{"page":")" + p + R"(","order":[")" + n + R"("],"prev_order":[")" + n + R"("]}})"},
      {Op::RemovePage{pid(1), Page{pid(1), "x", 1, 2, {}}, 3},
       R"({"removePage":{"id":")" + p + R"(","prev_page":{"id":")" + p + R"(","name":"x","width":1,"height":2,"nodes":{}},"prev_index":3}})"},
      {Op::Batch{{Op::Batch{{}, ""}}, "outer"}, R"({"batch":{"ops":[{"batch":{"ops":[],"label":""}}],"label":"outer"}})"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(protocol::op_to_json(r.op), r.text);
    // Parsing has to give back an equal operation. A failed parse holds no operation and so fails
    // here too.
    EXPECT_EQ(protocol::parse_json_body_op(r.text), r.op) << r.text;
  }
}

// Counts the operation and, for a batch, everything nested in it. The index is used unchecked, so
// the array needs one slot for each alternative of Op.
void count_variants(const Op& op, std::array<int, 10>& seen) {
  ++seen[op.index()];
  if (auto* batch = op.get_if<Op::Batch>())
    for (const Op& inner : batch->ops) count_variants(inner, seen);
}

// The cleared state has no JSON form: written as null, it reads back as
// "leave", and the writer's callers can tell such operations apart.
TEST(ProtocolSceneWriters, ClearedMembersAreWrittenAsNull) {
  TextDataPatch text;
  text.translation = cleared;
  ImageDataPatch image;
  image.name = cleared;
  const Op clears_text = Op::UpdateNode{pid(1), nid(1), {std::nullopt, std::nullopt, NodeDataPatch(text)}, {}};
  // The clearing sits in prev, not in patch, and inside a batch, so has_cleared_member() has to
  // look in both places and go down into batches.
  const Op clears_name = Op::Batch{{Op::UpdateNode{pid(1), nid(1), {}, {std::nullopt, std::nullopt, NodeDataPatch(image)}}}, ""};
  EXPECT_TRUE(protocol::has_cleared_member(clears_text));
  EXPECT_TRUE(protocol::has_cleared_member(clears_name));
  const std::string written = protocol::op_to_json(clears_text);
  // The cleared member is present as null, whereas one left alone would not be written at all.
  EXPECT_NE(written.find(R"("data":{"text":{"translation":null}})"), std::string::npos) << written;
  auto back = protocol::parse_json_body_op(written);
  ASSERT_TRUE(back.has_value());
  // Documents the loss: what was cleared before writing is absent after reading, so such an
  // operation does not survive the round trip.
  EXPECT_TRUE(std::get<TextDataPatch>(*back->get_if<Op::UpdateNode>()->patch.data).translation.is_absent());
}

TEST(ProtocolSceneWriters, RandomRecordsRoundTrip) {
  // Zeroed by the braces; filled over all seeds and examined once at the end.
  std::array<int, 10> seen{};
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    protocol_testing::RandomRecords gen(seed);
    // The page and the operation come from the same generator in this order, so a change in what
    // page() draws also changes the operations that follow.
    Page page = gen.page();
    std::string text;
    json::Writer w(text);
    protocol::write_page(w, page);
    ASSERT_EQ(json::read_body<Page>(text), page) << text;
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    // The same text goes through the second source, so both readers have to agree with the record
    // and thereby with each other.
    ASSERT_EQ(json::read_value<Page>(*parsed), page) << text;

    Op op = gen.op();
    const std::string op_text = protocol::op_to_json(op);
    ASSERT_EQ(protocol::parse_json_body_op(op_text), op) << op_text;
    auto op_value = json::parse(op_text);
    ASSERT_TRUE(op_value.has_value()) << op_text;
    // The parsed value is given up here and must not be used afterwards.
    ASSERT_EQ(protocol::op_from_json_value(std::move(*op_value)), op) << op_text;
    // The generator produces absent or set members only, so a positive answer here would be a
    // false alarm of the check.
    ASSERT_FALSE(protocol::has_cleared_member(op));
    count_variants(op, seen);
  }
  // Guards against a test that passes because some operation was never drawn. With other seeds or
  // a changed generator this may be the first check to fail.
  for (std::size_t v = 0; v < seen.size(); ++v) EXPECT_GT(seen[v], 0) << "variant " << v;
}

TEST(ProtocolSceneWriters, FloatTextRoundTripsEveryBitPattern) {
  protocol_testing::RandomRecords gen(7);
  for (int i = 0; i < 20000; ++i) {
    const float f = gen.number();
    // Negating flips only the sign bit, so each draw tests a pattern and its opposite.
    Transform t{f, -f, f, f, f};
    std::string text;
    json::Writer w(text);
    protocol::serialize_transform(w, t);
    auto back = json::read_body<Transform>(text);
    // Stops before the dereference below when the text could not be read.
    ASSERT_TRUE(back.has_value()) << text;
    // Compared as bits, because == takes 0.0 and -0.0 for equal and would miss a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back->x), std::bit_cast<std::uint32_t>(f)) << text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back->y), std::bit_cast<std::uint32_t>(-f)) << text;
  }
}

// Python's json module loads every written form; scene members are camelCase,
// operation payload members snake_case, and the member order is kept.
TEST(ProtocolSceneWriters, PythonReadsWrittenForms) {
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("velumi-wire-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // Both streams live in this block so that they are flushed and closed before Python opens the
    // files.
    std::ofstream scenes(dir / "scenes.jsonl", std::ios::binary), ops(dir / "ops.jsonl", std::ios::binary);
    std::string golden;
    protocol::serialize_scene_snapshot(golden, 42, every_kind_scene());
    scenes << golden << '\n';
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
      protocol_testing::RandomRecords gen(seed);
      std::string line;
      // The scene is drawn before the operation, so the operations here are not those of the
      // round-trip test, which draws a page first from the same seeds.
      protocol::serialize_scene_snapshot(line, seed, gen.scene());
      // One record to a line. This relies on the writer escaping line feeds within texts, which
      // the generator does produce.
      scenes << line << '\n';
      ops << protocol::op_to_json(gen.op()) << '\n';
    }
  }
  // check() tests the keys of the objects under pages and nodes as UUIDs, and other keys against
  // the naming rule it was given. The keyed flag is passed down one level only, so the record
  // under an id is held to the naming rule again. check_op() requires a single known tag, applies
  // the underscore rule to the payload and hands nested records back to check() with the camel
  // case rule. n counts the lines of both files.
  const std::string script = R"PY(
import json, re, sys
d = sys.argv[1]
camel = re.compile(r'^[a-z][a-zA-Z0-9]*$')
snake = re.compile(r'^[a-z][a-z0-9_]*$')
uuid = re.compile(r'^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$')
def check(v, rule, keyed=False):
    if isinstance(v, dict):
        for k, x in v.items():
            if keyed: assert uuid.match(k), k
            else: assert rule.match(k), k
            check(x, rule, k in ('pages', 'nodes') and not keyed)
    elif isinstance(v, list):
        for x in v: check(x, rule)
n = 0
for line in open(d + '/scenes.jsonl', encoding='utf-8'):
    snap = json.loads(line)
    assert list(snap) == ['epoch', 'scene']
    check(snap, camel)
    for pid, page in snap['scene']['pages'].items():
        assert page['id'] == pid
        assert list(page) == ['id', 'name', 'width', 'height', 'nodes']
        for nid, node in page['nodes'].items():
            assert node['id'] == nid and list(node) == ['id', 'transform', 'visible', 'kind']
            assert len(node['kind']) == 1
    n += 1
tags = ['updateProjectMeta','addPage','removePage','updatePage','reorderPages','addNode','removeNode','updateNode','reorderNodes','batch']
def check_op(op):
    assert len(op) == 1
    (tag, payload), = op.items()
    assert tag in tags, tag
    for k, x in payload.items():
        assert snake.match(k), k
        if k == 'ops':
            for inner in x: check_op(inner)
        elif k in ('page', 'prev_page') and isinstance(x, dict): check(x, camel)
        elif isinstance(x, (dict, list)): check(x, camel)
for line in open(d + '/ops.jsonl', encoding='utf-8'):
    check_op(json.loads(line)); n += 1
print(n)
)PY";
  {
    // The stream is a temporary, so the script is complete on disk when this statement ends.
    std::ofstream(dir / "check.py") << script;
  }
  // Error output is merged into the pipe, so a Python traceback reaches the failure message below.
  const std::string command = "/usr/bin/python3 " + (dir / "check.py").string() + " " + dir.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  // A longer line simply arrives in several pieces, which the loop joins.
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // Waits for the script to end. A failed assertion in Python makes the status non-zero.
  const int status = ::pclose(pipe);
  // Removed before the two checks, so a failing result does not keep the directory; the output is
  // already in memory.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << output;
  // One hand-made scene, 40 random scenes and 40 operations: 1 + 40 + 40 = 81. The count shows
  // that no line was passed over, and it changes with the number of seeds.
  EXPECT_EQ(output, "81\n");
}

}  // namespace
}  // namespace velumi::core
