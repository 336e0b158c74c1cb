/*
 * Builds test data by drawing from one seeded 64-bit generator, with small generators for numbers,
 * text and ids combined into nodes, pages, scenes, patches and operations. Each draw moves the
 * shared engine on, so a value depends on the seed and on the calls made before it; adding or
 * reordering a draw changes what follows for the same seed. The operation maker keeps its own
 * generator and reads the caller's scene to pick ids and positions. The caller applies each
 * operation before asking for the next, so that the scene it passes is current.
 */
#pragma once
// Seeded random scenes and operations for the store's tests, benchmarks and
// the crash-test writer.
//
// `random_scene` and `random_op` fill every member with every state it can
// take (absent, cleared, set; NaN bit patterns; nanosecond dates; nested
// batches): they are for the codec and need not apply to any scene.
// `ValidOpMaker` makes operations that apply to the scene it is given, for
// the history and crash tests.

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/op/op.h"
#include "core/scene/scene.h"

namespace velumi::app::store::samples {

using namespace velumi::core;

class Random {
 public:
  explicit Random(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t next() { return rng_(); }
  // Gives 0 to n - 1. For n == 0 it returns 0 without a draw, which avoids a modulo by zero and
  // leaves the engine where it was.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool coin() { return (rng_() & 1) != 0; }

  // Any 64-bit value, spread over all varint lengths.
  std::uint64_t any_u64() { return rng_() >> below(64); }
  // Keeps the low 32 bits of the shifted value, so small numbers stay common: a shift of 40 leaves
  // at most 24 bits, and all of them survive the cast.
  std::uint32_t any_u32() { return static_cast<std::uint32_t>(any_u64()); }

  float any_f32() {
    // Results 4 and 5 both reach the default, so about a third of the values are ordinary numbers
    // from 0 to about 14285.6. The NaN cases mean that == cannot be used to check a round trip;
    // the bits have to be compared.
    switch (below(6)) {
      // The payload stays below bit 22, the quiet bit that the constant already sets, so this is a
      // quiet NaN: a draw of 5 gives 0x7FC00005.
      case 0: return std::bit_cast<float>(0x7FC00000u | static_cast<std::uint32_t>(below(1u << 22)));  // NaN
      case 1: return std::bit_cast<float>(0xFFC00001u);  // negative NaN payload
      case 2: return -0.0f;
      // Any 32-bit pattern at all, so infinities, subnormals and signalling NaNs can turn up here
      // too.
      case 3: return std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
      default: return static_cast<float>(below(100000)) / 7.0f;
    }
  }

  std::string text() {
    static const char* const pieces[] = {"a", "B", " ", "日本", "語", "é", "😀", "\n", "P1", ""};
    std::string out;
    // Drawn once before the loop, so the length is fixed at 0 to 5 pieces. Whole pieces are
    // joined, so a multi-byte character is never cut in half.
    const auto n = below(6);
    for (std::uint64_t i = 0; i < n; ++i) out += pieces[below(std::size(pieces))];
    return out;
  }

  Uuid uuid() {
    Uuid::Bytes b;
    for (auto& byte : b) byte = static_cast<std::uint8_t>(rng_());
    return Uuid(b);
  }

  DateTime date_time() {
    // Starts at the Unix epoch; earlier dates are not produced. The cases below differ in the
    // precision of the fraction: none, milliseconds, microseconds or nanoseconds, each scaled to
    // stay under one second (999 * 1'000'000 at most).
    const std::int64_t seconds = static_cast<std::int64_t>(below(253402300799ull));  // up to 9999
    switch (below(4)) {
      case 0: return DateTime::from_unix(seconds);
      case 1: return DateTime::from_unix(seconds, below(1000) * 1'000'000);
      case 2: return DateTime::from_unix(seconds, below(1'000'000) * 1'000);
      default: return DateTime::from_unix(seconds, below(1'000'000'000));
    }
  }

  // Random digits in the form of a 256-bit hash, not computed from any content, so no blob is
  // stored behind the reference.
  BlobRef blob() {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 64; ++i) hex += digits[below(16)];
    return BlobRef(hex);
  }

  // T has to be named by the caller, since it cannot be deduced from `make`. `make` runs only when
  // the value is present, so an absent one costs a single draw.
  template <class T, class F>
  std::optional<T> maybe(F&& make) {
    if (coin()) return std::nullopt;
    return make();
  }

  // Picks one of a patch member's three states: untouched, cleared or set. Only the last calls
  // `make`.
  template <class T, class F>
  Clearable<T> clearable(F&& make) {
    switch (below(3)) {
      case 0: return Clearable<T>();
      case 1: return Clearable<T>(cleared);
      default: return Clearable<T>(make());
    }
  }

  // A braced list is evaluated left to right, so the order of these draws is fixed; as plain
  // function arguments it would be up to the compiler.
  Transform transform() { return {any_f32(), any_f32(), any_f32(), any_f32(), any_f32()}; }

  TextStyle style() {
    TextStyle s;
    for (std::uint64_t i = below(3); i > 0; --i) s.font_families.push_back(text());
    s.font_size = maybe<float>([&] { return any_f32(); });
    s.color = {static_cast<std::uint8_t>(rng_()), 2, 3, 255};
    s.effect = maybe<TextShaderEffect>([&] { return TextShaderEffect{coin(), coin()}; });
    s.stroke = maybe<TextStrokeStyle>([&] {
      return TextStrokeStyle{coin(), {1, 2, 3, static_cast<std::uint8_t>(rng_())},
                             maybe<float>([&] { return any_f32(); })};
    });
    // The bound is a literal here, as for the other enums: an enumerator with a value of 3 or more
    // is not drawn until the bound is raised.
    s.text_align = maybe<TextAlign>([&] { return static_cast<TextAlign>(below(3)); });
    return s;
  }

  FontPrediction font_prediction() {
    FontPrediction p;
    for (std::uint64_t i = below(3); i > 0; --i) p.top_fonts.push_back({any_u64(), any_f32()});
    for (std::uint64_t i = below(3); i > 0; --i)
      p.named_fonts.push_back({any_u64(), text(), maybe<std::string>([&] { return text(); }), any_f32(), coin()});
    p.direction = static_cast<TextDirection>(below(2));
    p.text_color = {1, static_cast<std::uint8_t>(rng_()), 3};
    p.stroke_color = {static_cast<std::uint8_t>(rng_()), 5, 6};
    p.font_size_px = any_f32();
    p.stroke_width_px = any_f32();
    p.line_height = any_f32();
    p.angle_deg = any_f32();
    return p;
  }

  // Between 0 and 2 polygons. Wrapped in `maybe`, this also gives a list that is present but
  // empty, which the codec must keep apart from an absent one.
  std::vector<LinePolygon> polygons() {
    std::vector<LinePolygon> out(below(3));
    for (auto& poly : out)
      for (auto& point : poly) point = {any_f32(), any_f32()};
    return out;
  }

  TextDirection direction() { return static_cast<TextDirection>(below(2)); }

  // Members are drawn independently, so combinations that make little sense occur, such as a
  // sprite transform without a sprite.
  TextData text_data() {
    TextData d;
    d.confidence = any_f32();
    d.source_lang = maybe<std::string>([&] { return text(); });
    d.source_direction = maybe<TextDirection>([&] { return direction(); });
    d.rendered_direction = maybe<TextDirection>([&] { return direction(); });
    d.line_polygons = maybe<std::vector<LinePolygon>>([&] { return polygons(); });
    d.rotation_deg = maybe<float>([&] { return any_f32(); });
    d.detected_font_size_px = maybe<float>([&] { return any_f32(); });
    d.detector = maybe<std::string>([&] { return text(); });
    d.text = maybe<std::string>([&] { return text(); });
    d.translation = maybe<std::string>([&] { return text(); });
    d.style = maybe<TextStyle>([&] { return style(); });
    d.font_prediction = maybe<FontPrediction>([&] { return font_prediction(); });
    d.sprite = maybe<BlobRef>([&] { return blob(); });
    d.sprite_transform = maybe<Transform>([&] { return transform(); });
    d.lock_layout_box = coin();
    return d;
  }

  Node node() {
    Node n;
    n.id = NodeId(uuid());
    n.transform = transform();
    n.visible = coin();
    switch (below(3)) {
      case 0:
        n.kind = ImageData{static_cast<ImageRole>(below(4)), blob(), any_f32(), any_u32(), any_u32(),
                           maybe<std::string>([&] { return text(); })};
        break;
      case 1: n.kind = text_data(); break;
      default: n.kind = MaskData{static_cast<MaskRole>(below(3)), blob()}; break;
    }
    return n;
  }

  // `max_nodes` is inclusive: 4 gives 0 to 4 nodes. The largest 64-bit value would wrap to
  // below(0) and give none.
  Page page(std::uint64_t max_nodes = 4) {
    Page p;
    p.id = PageId(uuid());
    p.name = text();
    p.width = any_u32();
    p.height = any_u32();
    for (std::uint64_t i = below(max_nodes + 1); i > 0; --i) {
      Node n = node();
      // The key is the node's own id, so the lookup key and the stored id agree.
      p.nodes.push_back(n.id, std::move(n));
    }
    return p;
  }

  Scene scene(std::uint64_t max_pages = 4) {
    Scene s;
    s.project.name = text();
    s.project.created_at = date_time();
    // Drawn apart from created_at, so it may well be the earlier of the two.
    s.project.updated_at = date_time();
    s.project.style.default_font = maybe<std::string>([&] { return text(); });
    for (std::uint64_t i = below(max_pages + 1); i > 0; --i) {
      Page p = page();
      s.pages.push_back(p.id, std::move(p));
    }
    return s;
  }

  TextDataPatch text_data_patch() {
    TextDataPatch p;
    // `maybe` rather than `clearable` for confidence and lock_layout_box: they are plain values in
    // TextData, so a patch can set them or leave them but not clear them.
    p.confidence = maybe<float>([&] { return any_f32(); });
    p.source_lang = clearable<std::string>([&] { return text(); });
    p.source_direction = clearable<TextDirection>([&] { return direction(); });
    p.rendered_direction = clearable<TextDirection>([&] { return direction(); });
    p.line_polygons = clearable<std::vector<LinePolygon>>([&] { return polygons(); });
    p.rotation_deg = clearable<float>([&] { return any_f32(); });
    p.detected_font_size_px = clearable<float>([&] { return any_f32(); });
    p.detector = clearable<std::string>([&] { return text(); });
    p.text = clearable<std::string>([&] { return text(); });
    p.translation = clearable<std::string>([&] { return text(); });
    p.style = clearable<TextStyle>([&] { return style(); });
    p.font_prediction = clearable<FontPrediction>([&] { return font_prediction(); });
    p.sprite = clearable<BlobRef>([&] { return blob(); });
    p.sprite_transform = clearable<Transform>([&] { return transform(); });
    p.lock_layout_box = maybe<bool>([&] { return coin(); });
    return p;
  }

  NodePatch node_patch() {
    NodePatch p;
    p.transform = maybe<Transform>([&] { return transform(); });
    p.visible = maybe<bool>([&] { return coin(); });
    // The return type is spelled out because the branches return three different patch types,
    // which a lambda could not deduce.
    p.data = maybe<NodeDataPatch>([&]() -> NodeDataPatch {
      switch (below(3)) {
        case 0: return text_data_patch();
        case 1:
          return ImageDataPatch{maybe<BlobRef>([&] { return blob(); }), maybe<float>([&] { return any_f32(); }),
                                clearable<std::string>([&] { return text(); }),
                                maybe<std::uint32_t>([&] { return any_u32(); }),
                                maybe<std::uint32_t>([&] { return any_u32(); })};
        default: return MaskDataPatch{maybe<BlobRef>([&] { return blob(); })};
      }
    });
    return p;
  }

  ProjectMetaPatch meta_patch() {
    return {maybe<std::string>([&] { return text(); }),
            maybe<ProjectStyle>([&] { return ProjectStyle{maybe<std::string>([&] { return text(); })}; }),
            maybe<DateTime>([&] { return date_time(); })};
  }

  PagePatch page_patch() {
    return {maybe<std::string>([&] { return text(); }), maybe<std::uint32_t>([&] { return any_u32(); }),
            maybe<std::uint32_t>([&] { return any_u32(); })};
  }

  template <class Id>
  std::vector<Id> ids() {
    std::vector<Id> out;
    for (std::uint64_t i = below(4); i > 0; --i) out.push_back(Id(uuid()));
    return out;
  }

  // Batches come only from the tenth choice, which is not offered at depth 3. They therefore nest
  // at most three deep, with up to 3 * 3 * 3 = 27 plain operations inside, and the recursion ends.
  // A batch may also be empty.
  Op op(int depth = 0) {
    switch (below(depth < 3 ? 10 : 9)) {
      case 0: return Op::UpdateProjectMeta{meta_patch(), meta_patch()};
      case 1: return Op::AddPage{page(), any_u64()};
      case 2: return Op::RemovePage{PageId(uuid()), page(), any_u64()};
      case 3: return Op::UpdatePage{PageId(uuid()), page_patch(), page_patch()};
      case 4: return Op::ReorderPages{ids<PageId>(), ids<PageId>()};
      case 5: return Op::AddNode{PageId(uuid()), node(), any_u64()};
      case 6: return Op::RemoveNode{PageId(uuid()), NodeId(uuid()), node(), any_u64()};
      case 7: return Op::UpdateNode{PageId(uuid()), NodeId(uuid()), node_patch(), node_patch()};
      case 8: return Op::ReorderNodes{PageId(uuid()), ids<NodeId>(), ids<NodeId>()};
      default: {
        Op::Batch batch;
        for (std::uint64_t i = below(4); i > 0; --i) batch.ops.push_back(op(depth + 1));
        batch.label = text();
        return batch;
      }
    }
  }

 private:
  // The standard fixes this engine's output for a given seed, so the raw draws are the same on
  // every platform.
  std::mt19937_64 rng_;
};

// A scene that is the same in every process: a fixed name and fixed dates.
inline Scene fixed_base_scene() {
  Scene scene;
  scene.project.name = "crash test";
  // Uses all nine fractional digits, so a date cut to milliseconds or microseconds in storage
  // would no longer compare equal.
  scene.project.created_at = DateTime::from_unix(1'700'000'000, 123'456'789);
  scene.project.updated_at = scene.project.created_at;
  return scene;
}

// Operations that apply to the scene they are made for: pages and text nodes
// added, renamed, translated, moved and removed, sometimes in batches.
class ValidOpMaker {
 public:
  explicit ValidOpMaker(std::uint64_t seed) : random_(seed) {}

  // Does not change the scene, but does advance the generator. An attempt whose apply fails has
  // still used its draws, so a replay must call this for failed attempts too or its sequence
  // drifts apart.
  Op next(const Scene& scene) {
    // The empty test comes first, since there would be no page to pick below. Otherwise one call
    // in eight adds a page.
    if (scene.pages.empty() || random_.below(8) == 0) return add_page(scene);
    const Page& page = scene.pages.value_at(random_.below(scene.pages.size()));
    switch (random_.below(7)) {
      case 0: return Op::UpdatePage{page.id, PagePatch{"page " + std::to_string(random_.below(1000)), {}, {}}, {}};
      case 1:
        // The last page is not removed; a page is added instead. Once it has a page, the scene
        // does not become empty again through these operations.
        if (scene.pages.size() > 1) return Op::RemovePage{page.id, {}, 0};
        return add_page(scene);
      case 2: {
        Op::Batch batch;
        batch.label = "batch";
        batch.ops.push_back(add_node(page));
        // Changes the width only, so the insert position chosen for the node above still fits.
        batch.ops.push_back(Op::UpdatePage{page.id, PagePatch{{}, random_.any_u32(), {}}, {}});
        return batch;
      }
      case 3: {
        auto order = page.nodes.keys();
        // A separate engine seeded by one draw keeps the main sequence independent of how many
        // numbers the shuffle uses. The shuffled order itself can differ between standard
        // libraries.
        std::shuffle(order.begin(), order.end(), std::mt19937_64(random_.next()));
        return Op::ReorderNodes{page.id, order, {}};
      }
      default:
        // On a page with nodes, 5 of 15 calls reaching here add one, 2 remove one and 8 update
        // one, so pages tend to grow.
        if (page.nodes.empty() || random_.below(3) == 0) return add_node(page);
        const Node& node = page.nodes.value_at(random_.below(page.nodes.size()));
        if (random_.below(5) == 0) return Op::RemoveNode{page.id, node.id, {}, 0};
        // A text patch needs a text node. That holds while the scene's nodes come from `add_node`,
        // which makes no other kind.
        TextDataPatch patch;
        patch.translation = random_.coin() ? Clearable<std::string>("t" + std::to_string(random_.below(1000)))
                                           : Clearable<std::string>(cleared);
        return Op::UpdateNode{page.id, node.id, NodePatch{{}, random_.coin(), NodeDataPatch(patch)}, {}};
    }
  }

 private:
  Op add_page(const Scene& scene) {
    Page page;
    page.id = PageId(random_.uuid());
    page.name = "p";
    page.width = 800;
    page.height = 1200;
    // Any position from 0 to the page count, where the count itself means the end; an empty scene
    // gives 0.
    return Op::AddPage{page, random_.below(scene.pages.size() + 1)};
  }

  Op add_node(const Page& page) {
    TextData data;
    data.text = "source";
    const NodeId id(random_.uuid());
    return Op::AddNode{page.id, Node{id, Transform{1, 2, 3, 4, 0}, true, NodeKind(std::move(data))},
                       random_.below(page.nodes.size() + 1)};
  }

  Random random_;
};

}  // namespace velumi::app::store::samples
