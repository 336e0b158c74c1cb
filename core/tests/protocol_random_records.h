/*
 * Builds random pages, scenes and operations from one std::mt19937 shared by the whole object, so
 * the order of calls on an instance decides what later calls yield. The public generators assemble
 * records out of the private ones, down to pick(), coin() and raw engine draws. Page and node ids
 * come from generate(), which is not given the engine, so a seed repeats the drawn content but
 * does not fix the ids through this class. Tests write a generated record and compare what the
 * readers return with the record itself.
 */
#pragma once
// Random scene records and operations for the wire round trips. Unlike the
// scene property test, the operations need not apply to any scene: they
// only have to be well-formed records. Floats are drawn from every finite
// bit pattern, so the shortest float text is exercised across its range.

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/op/op.h"
#include "core/scene/scene.h"

namespace velumi::core::protocol_testing {

class RandomRecords {
 public:
  explicit RandomRecords(std::uint32_t seed) : rng_(seed) {}

  // Clearable members stay absent or set: the cleared state has no JSON form.
  Op op(int depth = 0) {
    // At depth 3 the upper bound drops from 9 to 8, which takes the batch out of the choice and
    // ends the recursion. A batch at depth 0 can hold one at depth 1, and that one a batch at
    // depth 2, whose members are then plain operations. So at most three batches nest when the
    // caller starts at 0.
    switch (pick(0, depth < 3 ? 9 : 8)) {
      case 0: return Op::UpdateProjectMeta{meta_patch(), meta_patch()};
      case 1: return Op::AddPage{page(), u64()};
      case 2: return Op::RemovePage{PageId::generate(), page(), u64()};
      case 3: return Op::UpdatePage{PageId::generate(), page_patch(), page_patch()};
      case 4: return Op::ReorderPages{page_ids(), page_ids()};
      case 5: return Op::AddNode{PageId::generate(), node(), u64()};
      // The node id beside the record and the id inside it are generated separately and need not
      // match; the round trip has to carry both as they are.
      case 6: return Op::RemoveNode{PageId::generate(), NodeId::generate(), node(), u64()};
      case 7: return Op::UpdateNode{PageId::generate(), NodeId::generate(), node_patch(), node_patch()};
      case 8: return Op::ReorderNodes{PageId::generate(), node_ids(), node_ids()};
      default: {
        Op::Batch batch{{}, text()};
        int count = pick(0, 3);
        for (int i = 0; i < count; ++i) batch.ops.push_back(op(depth + 1));
        return batch;
      }
    }
  }

  Scene scene() {
    Scene s;
    s.project.name = text();
    s.project.created_at = date_time();
    s.project.updated_at = date_time();
    s.project.style.default_font = maybe_text();
    int pages = pick(0, 3);
    for (int i = 0; i < pages; ++i) {
      Page p = page();
      // Keyed by the page's own id, because the Python check over written scenes asserts that key
      // and id agree.
      s.pages.push_back(p.id, p);
    }
    return s;
  }

  Page page() {
    Page p{PageId::generate(), text(), u32(), u32(), {}};
    int nodes = pick(0, 4);
    for (int i = 0; i < nodes; ++i) {
      Node n = node();
      p.nodes.push_back(n.id, n);
    }
    return p;
  }

  Node node() {
    switch (pick(0, 2)) {
      case 0:
        // The cast to the role is unchecked, so the bounds given to pick() have to stay within the
        // enumerators.
        return Node{NodeId::generate(), transform(), coin(), ImageData{static_cast<ImageRole>(pick(0, 3)), blob(), number(), u32(), u32(), maybe_text()}};
      case 1: return Node{NodeId::generate(), transform(), coin(), text_data()};
      default: return Node{NodeId::generate(), transform(), coin(), MaskData{static_cast<MaskRole>(pick(0, 2)), blob()}};
    }
  }

  TextData text_data() {
    TextData d;
    d.confidence = number();
    d.source_lang = maybe_text();
    if (coin()) d.source_direction = direction();
    if (coin()) d.rendered_direction = direction();
    // polygons() can return an empty list, which is distinct from an absent member, so both forms
    // get written.
    if (coin()) d.line_polygons = polygons();
    if (coin()) d.rotation_deg = number();
    if (coin()) d.detected_font_size_px = number();
    d.detector = maybe_text();
    d.text = maybe_text();
    d.translation = maybe_text();
    if (coin()) d.style = style();
    if (coin()) d.font_prediction = prediction();
    if (coin()) d.sprite = blob();
    if (coin()) d.sprite_transform = transform();
    d.lock_layout_box = coin();
    return d;
  }

  // Any finite float, from any bit pattern.
  float number() {
    // Redraws until the pattern is finite. Infinities and NaNs are the patterns with all eight
    // exponent bits set, 1 in 256, so a second round is rare. NaN must stay out because it never
    // equals itself and would fail the round-trip comparison. Negative zero and subnormals do come
    // through.
    for (;;) {
      float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
      if (std::isfinite(f)) return f;
    }
  }

 private:
  // Both ends are inclusive, so pick(0, 3) has four outcomes.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool coin() { return pick(0, 1) == 1; }
  std::uint32_t u32() { return static_cast<std::uint32_t>(rng_()); }
  std::uint64_t u64() { return (static_cast<std::uint64_t>(rng_()) << 32) | rng_(); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(rng_()); }
  TextDirection direction() { return static_cast<TextDirection>(pick(0, 1)); }

  // Texts with quotes, escapes, control characters and non-Latin scripts.
  std::string text() {
    static const char* pieces[] = {"a", "Zz", "\"", "\\", "\n", "\t", "\x01", "/", "吹き出し", "é", "😀", " ", "\x7f"};
    std::string out;
    int n = pick(0, 5);
    // The bound 12 is the last index of the 13 pieces and has to move with the table.
    for (int i = 0; i < n; ++i) out += pieces[pick(0, 12)];
    return out;
  }
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }

  BlobRef blob() {
    static const char hex[] = "0123456789abcdef";
    std::string s(64, '0');
    // Draws lower-case digits only, since the blob reader refuses upper case and any length other
    // than 64.
    for (char& c : s) c = hex[pick(0, 15)];
    return BlobRef(s);
  }

  // The largest second count still fits a 32-bit int and falls in 2033; the nanoseconds stay below
  // one full second.
  DateTime date_time() { return DateTime::from_unix(pick(0, 2'000'000'000), static_cast<std::uint64_t>(pick(0, 999'999'999))); }
  Transform transform() { return Transform{number(), number(), number(), number(), number()}; }

  std::vector<LinePolygon> polygons() {
    std::vector<LinePolygon> out(static_cast<std::size_t>(pick(0, 2)));
    for (auto& poly : out)
      for (auto& point : poly) point = {number(), number()};
    return out;
  }

  TextStyle style() {
    TextStyle s;
    int families = pick(0, 2);
    for (int i = 0; i < families; ++i) s.font_families.push_back(text());
    if (coin()) s.font_size = number();
    s.color = {u8(), u8(), u8(), u8()};
    if (coin()) s.effect = TextShaderEffect{coin(), coin()};
    if (coin()) s.stroke = TextStrokeStyle{coin(), {u8(), u8(), u8(), u8()}, coin() ? std::optional(number()) : std::nullopt};
    if (coin()) s.text_align = static_cast<TextAlign>(pick(0, 2));
    return s;
  }

  FontPrediction prediction() {
    FontPrediction p;
    int n = pick(0, 2);
    for (int i = 0; i < n; ++i) {
      // The two lists grow in step, but their index values are independent draws.
      p.top_fonts.push_back({u64(), number()});
      p.named_fonts.push_back({u64(), text(), maybe_text(), number(), coin()});
    }
    p.direction = direction();
    p.text_color = {u8(), u8(), u8()};
    p.stroke_color = {u8(), u8(), u8()};
    p.font_size_px = number();
    p.stroke_width_px = number();
    p.line_height = number();
    p.angle_deg = number();
    return p;
  }

  std::vector<PageId> page_ids() {
    std::vector<PageId> ids(static_cast<std::size_t>(pick(0, 3)));
    for (auto& id : ids) id = PageId::generate();
    return ids;
  }
  std::vector<NodeId> node_ids() {
    std::vector<NodeId> ids(static_cast<std::size_t>(pick(0, 3)));
    for (auto& id : ids) id = NodeId::generate();
    return ids;
  }

  // The argument is evaluated before the coin is tossed, so the engine advances by the value's
  // draws even when the result is absent.
  template <class T>
  Clearable<T> leave_or_set(T value) {
    return coin() ? Clearable<T>(std::move(value)) : Clearable<T>();
  }

  ProjectMetaPatch meta_patch() {
    ProjectMetaPatch p;
    if (coin()) p.name = text();
    if (coin()) p.style = ProjectStyle{maybe_text()};
    if (coin()) p.updated_at = date_time();
    return p;
  }

  PagePatch page_patch() {
    PagePatch p;
    if (coin()) p.name = text();
    if (coin()) p.width = u32();
    if (coin()) p.height = u32();
    return p;
  }

  NodePatch node_patch() {
    NodePatch p;
    if (coin()) p.transform = transform();
    if (coin()) p.visible = coin();
    // One outcome in four leaves the payload absent. The others wrap one of the three patch types,
    // which may itself end up with no member set.
    switch (pick(0, 3)) {
      case 0: break;
      case 1: {
        TextDataPatch d;
        if (coin()) d.confidence = number();
        d.source_lang = leave_or_set(text());
        d.source_direction = leave_or_set(direction());
        d.rendered_direction = leave_or_set(direction());
        d.line_polygons = leave_or_set(polygons());
        d.rotation_deg = leave_or_set(number());
        d.detected_font_size_px = leave_or_set(number());
        d.detector = leave_or_set(text());
        d.text = leave_or_set(text());
        d.translation = leave_or_set(text());
        d.style = leave_or_set(style());
        d.font_prediction = leave_or_set(prediction());
        d.sprite = leave_or_set(blob());
        d.sprite_transform = leave_or_set(transform());
        if (coin()) d.lock_layout_box = coin();
        p.data = d;
        break;
      }
      case 2: {
        ImageDataPatch d;
        if (coin()) d.blob = blob();
        if (coin()) d.opacity = number();
        d.name = leave_or_set(text());
        if (coin()) d.natural_width = u32();
        if (coin()) d.natural_height = u32();
        p.data = d;
        break;
      }
      default: {
        MaskDataPatch d;
        if (coin()) d.blob = blob();
        p.data = d;
      }
    }
    return p;
  }

  std::mt19937 rng_;
};

}  // namespace velumi::core::protocol_testing
