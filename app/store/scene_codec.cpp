/*
 * Writes scenes and single operations as compact bytes and reads them back. `Encoder` and
 * `Decoder` mirror each other: the bytes hold no field names and no version, so a value is known
 * only by its place, and a field added, dropped or moved on one side must change on the other too.
 * Both add up the same `DecodedSize` charges, so that the encoder refuses what the decoder would
 * find too large. The encoder reports a failure at the end, in `finish`; the decoder stops at the
 * first one.
 */
#include "app/store/scene_codec.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/store/binary_reader.h"
#include "app/store/decoded_size.h"
#include "base/error/error.h"
#include "base/time/date_time.h"

namespace velumi::app::store {
namespace {

using namespace velumi::core;

// Written in front of each id and demanded by `Decoder::uuid`, which refuses any other length.
constexpr std::uint64_t kIdLength = 16;

// An entry of an insertion-ordered map: the entry in its vector and about
// 64 bytes of its hash index.
template <class K, class V>
constexpr std::size_t kMapEntryBytes = sizeof(typename OrderedMap<K, V>::Entry) + 64;

// ---------------------------------------------------------------------------
// Encoding. A failure (only FormatFailed) is remembered and reported once the
// walk is over; the partly written buffer is then dropped.

class Encoder {
 public:
  // Reachable from outside so that `encode_scene_file` can reserve room before the walk starts.
  BinaryWriter out;
  // Once set it stays set: the writers need no error returns, and `finish` turns the flag into
  // `FormatFailed`.
  bool failed = false;
  // What decoding these bytes will take, added up as the decoder does.
  DecodedSize decoded;

  // Ids are not charged to `decoded` on either side, because their storage is part of the record
  // or list that holds them.
  void id(const Uuid& uuid) {
    out.write_varint(kIdLength);
    for (std::uint8_t b : uuid.bytes()) out.write_u8(b);
  }
  void id(const PageId& page) { id(page.uuid()); }
  void id(const NodeId& node) { id(node.uuid()); }
  void text(const std::string& s) {
    // Names, blob references and dates all pass through here, so they are charged by the one rule
    // that `Decoder::charged_text` applies when reading.
    decoded.add_text(s.size());
    out.write_text(s);
  }
  void blob(const BlobRef& ref) { text(ref.str()); }
  void u32(std::uint32_t v) { out.write_varint(v); }
  void u64(std::uint64_t v) { out.write_varint(v); }
  void f32(float v) { out.write_f32(v); }
  void boolean(bool v) { out.write_bool(v); }
  // Used for variant positions and enum values alike, which makes their order in the type part of
  // the format: reordering them changes what stored bytes mean.
  void index(std::size_t i) { out.write_varint(i); }

  void date_time(const DateTime& t) {
    // Only four-digit years read back as RFC 3339.
    const std::int64_t year = t.civil().year;
    // The text is still written, since the failure is only reported at the end. Year 9999 passes;
    // 10000 and -1 fail.
    if (year < 0 || year > 9999) failed = true;
    text(t.to_rfc3339());
  }

  template <std::size_t N>
  void color(const std::array<std::uint8_t, N>& c) {
    // No length goes out, because the type fixes it; the decoder has to ask for the same N.
    for (std::uint8_t b : c) out.write_u8(b);
  }

  template <class T, class F>
  void optional(const std::optional<T>& v, F&& write) {
    // For a missing value the tag is all that is written.
    out.write_option_tag(v.has_value());
    if (v) write(*v);
  }
  template <class T, class F>
  void clearable(const Clearable<T>& v, F&& write) {
    // A patch needs three states where an optional has two: leave the field alone, remove its
    // value, or replace it. Only `set` is followed by a payload.
    if (v.is_absent()) {
      out.write_clearable_tags(ClearableState::keep);
    } else if (v.is_cleared()) {
      out.write_clearable_tags(ClearableState::clear);
    } else {
      out.write_clearable_tags(ClearableState::set);
      write(v.value());
    }
  }
  template <class T, class F>
  void list(const std::vector<T>& items, F&& write) {
    // Charges the elements by their own size, as `Decoder::list` does. What an element holds
    // beyond that, such as its text, is charged when the element itself is written.
    decoded.add_list(items.size(), sizeof(T));
    out.write_varint(items.size());
    for (const T& item : items) write(item);
  }

  // Member writers for optional and list elements.
  auto as_text() { return [this](const std::string& s) { text(s); }; }
  auto as_f32() { return [this](float v) { f32(v); }; }
  auto as_u32() { return [this](std::uint32_t v) { u32(v); }; }
  auto as_bool() { return [this](bool v) { boolean(v); }; }
  auto as_blob() { return [this](const BlobRef& r) { blob(r); }; }
  // Stored as the number of the enum value; `Decoder::direction` accepts 0 and 1.
  auto as_direction() { return [this](TextDirection d) { index(static_cast<std::size_t>(d)); }; }
  auto as_transform() { return [this](const Transform& t) { transform(t); }; }
  auto as_date_time() { return [this](const DateTime& t) { date_time(t); }; }

  void transform(const Transform& t) {
    f32(t.x);
    f32(t.y);
    f32(t.width);
    f32(t.height);
    f32(t.rotation_deg);
  }

  void project_style(const ProjectStyle& s) { optional(s.default_font, as_text()); }

  void project_meta(const ProjectMeta& m) {
    text(m.name);
    date_time(m.created_at);
    date_time(m.updated_at);
    project_style(m.style);
  }

  // The number of points is not written, since the type fixes it for both sides.
  void polygon(const LinePolygon& p) {
    for (const auto& point : p) {
      f32(point[0]);
      f32(point[1]);
    }
  }

  void text_style(const TextStyle& s) {
    list(s.font_families, as_text());
    optional(s.font_size, as_f32());
    color(s.color);
    optional(s.effect, [this](const TextShaderEffect& e) {
      boolean(e.italic);
      boolean(e.bold);
    });
    optional(s.stroke, [this](const TextStrokeStyle& st) {
      boolean(st.enabled);
      color(st.color);
      optional(st.width_px, as_f32());
    });
    optional(s.text_align, [this](TextAlign a) { index(static_cast<std::size_t>(a)); });
  }

  void font_prediction(const FontPrediction& p) {
    list(p.top_fonts, [this](const TopFont& t) {
      u64(t.index);
      f32(t.score);
    });
    list(p.named_fonts, [this](const NamedFontPrediction& n) {
      u64(n.index);
      text(n.name);
      optional(n.language, as_text());
      f32(n.probability);
      boolean(n.serif);
    });
    index(static_cast<std::size_t>(p.direction));
    // Three bytes each, unlike the four-byte colours in `text_style`.
    color(p.text_color);
    color(p.stroke_color);
    f32(p.font_size_px);
    f32(p.stroke_width_px);
    f32(p.line_height);
    f32(p.angle_deg);
  }

  // `Decoder::text_data` reads the fields in exactly this order. Neighbours of the same type, such
  // as `text` and `translation`, would trade places without any error if only one side were
  // changed.
  void text_data(const TextData& d) {
    f32(d.confidence);
    optional(d.source_lang, as_text());
    optional(d.source_direction, as_direction());
    optional(d.rendered_direction, as_direction());
    // The tag tells a missing list from an empty one: the empty list is written as a tag and a
    // count of 0.
    optional(d.line_polygons, [this](const std::vector<LinePolygon>& ps) {
      list(ps, [this](const LinePolygon& p) { polygon(p); });
    });
    optional(d.rotation_deg, as_f32());
    optional(d.detected_font_size_px, as_f32());
    optional(d.detector, as_text());
    optional(d.text, as_text());
    optional(d.translation, as_text());
    optional(d.style, [this](const TextStyle& s) { text_style(s); });
    optional(d.font_prediction, [this](const FontPrediction& p) { font_prediction(p); });
    optional(d.sprite, as_blob());
    optional(d.sprite_transform, as_transform());
    boolean(d.lock_layout_box);
  }

  void image_data(const ImageData& d) {
    index(static_cast<std::size_t>(d.role));
    blob(d.blob);
    f32(d.opacity);
    u32(d.natural_width);
    u32(d.natural_height);
    optional(d.name, as_text());
  }

  void mask_data(const MaskData& d) {
    index(static_cast<std::size_t>(d.role));
    blob(d.blob);
  }

  void node(const Node& n) {
    id(n.id);
    transform(n.transform);
    boolean(n.visible);
    // The position of the alternative in the variant, which the `switch` in `Decoder::node` maps
    // back: 0 is image, 1 is text, 2 is mask.
    index(n.kind.index());
    std::visit(
        [this](const auto& data) {
          using T = std::decay_t<decltype(data)>;
          if constexpr (std::is_same_v<T, ImageData>) image_data(data);
          else if constexpr (std::is_same_v<T, TextData>) text_data(data);
          else mask_data(data);
        },
        n.kind);
  }

  void page(const Page& p) {
    id(p.id);
    text(p.name);
    u32(p.width);
    u32(p.height);
    // Charged with the same size per entry as in `Decoder::ordered_map`. If the two differed, the
    // encoder could produce bytes that the decoder refuses as too large.
    decoded.add_list(p.nodes.size(), kMapEntryBytes<NodeId, Node>);
    u64(p.nodes.size());
    for (const auto& entry : p.nodes) {
      // The id goes out twice, as the map key here and as the first field of the node; the decoder
      // reads both.
      id(entry.key);
      node(entry.value);
    }
  }

  void scene(const Scene& s) {
    project_meta(s.project);
    decoded.add_list(s.pages.size(), kMapEntryBytes<PageId, Page>);
    u64(s.pages.size());
    // The position of a page is not stored as a number. It follows from the order of the entries,
    // which the decoder appends as it reads them.
    for (const auto& entry : s.pages) {
      id(entry.key);
      page(entry.value);
    }
  }

  // The style comes before the time here, whereas `project_meta` writes it last.
  void project_meta_patch(const ProjectMetaPatch& p) {
    optional(p.name, as_text());
    optional(p.style, [this](const ProjectStyle& s) { project_style(s); });
    optional(p.updated_at, as_date_time());
  }

  void page_patch(const PagePatch& p) {
    optional(p.name, as_text());
    optional(p.width, as_u32());
    optional(p.height, as_u32());
  }

  void text_data_patch(const TextDataPatch& p) {
    // `confidence` and `lock_layout_box` are plain values in the record and cannot be removed, so
    // a patch holds them as optional; the other fields are clearable.
    optional(p.confidence, as_f32());
    clearable(p.source_lang, as_text());
    clearable(p.source_direction, as_direction());
    clearable(p.rendered_direction, as_direction());
    clearable(p.line_polygons, [this](const std::vector<LinePolygon>& ps) {
      list(ps, [this](const LinePolygon& poly) { polygon(poly); });
    });
    clearable(p.rotation_deg, as_f32());
    clearable(p.detected_font_size_px, as_f32());
    clearable(p.detector, as_text());
    clearable(p.text, as_text());
    clearable(p.translation, as_text());
    clearable(p.style, [this](const TextStyle& s) { text_style(s); });
    clearable(p.font_prediction, [this](const FontPrediction& f) { font_prediction(f); });
    clearable(p.sprite, as_blob());
    clearable(p.sprite_transform, as_transform());
    optional(p.lock_layout_box, as_bool());
  }

  // The order differs from `image_data`: `name` stands before the two sizes here and after them
  // there. A patch carries no role.
  void image_data_patch(const ImageDataPatch& p) {
    optional(p.blob, as_blob());
    optional(p.opacity, as_f32());
    clearable(p.name, as_text());
    optional(p.natural_width, as_u32());
    optional(p.natural_height, as_u32());
  }

  void node_patch(const NodePatch& p) {
    optional(p.transform, as_transform());
    optional(p.visible, as_bool());
    optional(p.data, [this](const NodeDataPatch& data) {
      // Patches are numbered differently from node kinds: text is 0 and image is 1 here, the other
      // way round in `node`.
      index(data.index());
      std::visit(
          [this](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, TextDataPatch>) text_data_patch(d);
            else if constexpr (std::is_same_v<T, ImageDataPatch>) image_data_patch(d);
            else optional(d.blob, as_blob());
          },
          data);
    });
  }

  // Writes the position of the variant and then its fields, calling itself for the ops of a batch.
  // `depth` is the number of batches around this op.
  void op(const Op& o, std::size_t depth) {
    decoded.add_op();
    index(o.index());
    std::visit(
        [this, depth](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Op::UpdateProjectMeta>) {
            project_meta_patch(v.patch);
            // `patch` and `prev` have the same form, so only their order tells them apart. The
            // same goes for the other update ops.
            project_meta_patch(v.prev);
          } else if constexpr (std::is_same_v<T, Op::AddPage>) {
            page(v.page);
            u64(v.at);
          } else if constexpr (std::is_same_v<T, Op::RemovePage>) {
            id(v.id);
            page(v.prev_page);
            u64(v.prev_index);
          } else if constexpr (std::is_same_v<T, Op::UpdatePage>) {
            id(v.id);
            page_patch(v.patch);
            page_patch(v.prev);
          } else if constexpr (std::is_same_v<T, Op::ReorderPages>) {
            list(v.order, [this](const PageId& p) { id(p); });
            list(v.prev_order, [this](const PageId& p) { id(p); });
          } else if constexpr (std::is_same_v<T, Op::AddNode>) {
            id(v.page);
            node(v.node);
            u64(v.at);
          } else if constexpr (std::is_same_v<T, Op::RemoveNode>) {
            id(v.page);
            id(v.id);
            node(v.prev_node);
            u64(v.prev_index);
          } else if constexpr (std::is_same_v<T, Op::UpdateNode>) {
            id(v.page);
            id(v.id);
            node_patch(v.patch);
            node_patch(v.prev);
          } else if constexpr (std::is_same_v<T, Op::ReorderNodes>) {
            id(v.page);
            list(v.order, [this](const NodeId& n) { id(n); });
            list(v.prev_order, [this](const NodeId& n) { id(n); });
          } else {
            // Bounds the recursion, with the same limit as the decoder. If it were 2, batches at
            // depths 0 and 1 would pass and one at depth 2 would fail, while a plain op at depth 2
            // would still be accepted.
            if (depth >= kMaxBatchDepth) {
              failed = true;
              return;
            }
            list(v.ops, [this, depth](const Op& inner) { op(inner, depth + 1); });
            text(v.label);
          }
        },
        o.value);
  }

  // Consumes the encoder, hence the `&&`: the buffer is moved out. The size check has to wait
  // until here because it needs the final encoded length. A remembered failure is reported ahead
  // of `TooLarge`.
  CodecResult<Bytes> finish() && {
    if (failed) return std::unexpected(CodecError{CodecErrorKind::FormatFailed, 0});
    if (!decoded.fits(out.size())) return std::unexpected(CodecError{CodecErrorKind::TooLarge, 0});
    return std::move(out).take();
  }
};

// ---------------------------------------------------------------------------
// Decoding. Every function reads one value at the cursor or returns the
// first failure; VELUMI_TRY_VALUE passes a CodecError through unchanged.

class Decoder {
 public:
  // The budget is worked out once from the number of input bytes, and the charges of the whole run
  // add up against it.
  explicit Decoder(std::span<const std::uint8_t> bytes) : in(bytes), decoded(decode_budget(bytes.size())) {}
  BinaryReader in;
  DecodedSize decoded;

  CodecError error(CodecErrorKind kind) const { return in.error(kind); }
  std::unexpected<CodecError> invalid() const { return std::unexpected(error(CodecErrorKind::InvalidValue)); }

  // Charges `count` elements of `element_bytes` before any is read or
  // stored: a count beyond the bytes left cannot be true, one beyond the
  // budget is refused.
  CodecResult<void> charge_elements(std::uint64_t count, std::size_t element_bytes) {
    // Rests on each element taking at least one byte of input. With 200 bytes left, a count of
    // 1000 ends in `UnexpectedEnd` before any memory is reserved for it.
    if (count > in.remaining()) return std::unexpected(error(CodecErrorKind::UnexpectedEnd));
    if (!decoded.add_list(count, element_bytes)) return std::unexpected(error(CodecErrorKind::TooLarge));
    return {};
  }
  // The counterpart of `Encoder::text`. A string read past this method would go uncharged, and the
  // sums of the two sides would drift apart.
  CodecResult<std::string> charged_text() {
    std::string text = VELUMI_TRY_VALUE(in.read_text());
    if (!decoded.add_text(text.size())) return std::unexpected(error(CodecErrorKind::TooLarge));
    return text;
  }

  CodecResult<Uuid> uuid() {
    const std::uint64_t length = VELUMI_TRY_VALUE(in.read_u64());
    // Checked before the raw read, which takes as many bytes as the array holds, whatever the
    // stored length says.
    if (length != kIdLength) return invalid();
    Uuid::Bytes bytes;
    VELUMI_TRY(in.read_raw(bytes));
    return Uuid(bytes);
  }
  CodecResult<PageId> page_id() { return PageId(VELUMI_TRY_VALUE(uuid())); }
  CodecResult<NodeId> node_id() { return NodeId(VELUMI_TRY_VALUE(uuid())); }
  CodecResult<std::string> text() { return charged_text(); }
  CodecResult<BlobRef> blob() { return BlobRef(VELUMI_TRY_VALUE(charged_text())); }
  CodecResult<std::uint32_t> u32() { return in.read_u32(); }
  CodecResult<std::uint64_t> u64() { return in.read_u64(); }
  CodecResult<float> f32() { return in.read_f32(); }
  CodecResult<bool> boolean() { return in.read_bool(); }

  // A variant index of a union with `count` variants.
  CodecResult<std::uint32_t> index(std::uint32_t count) {
    const std::uint32_t i = VELUMI_TRY_VALUE(in.read_u32());
    // Keeps the casts to enum types in range: with a `count` of 3, the values 0 to 2 pass and 3 is
    // an invalid value. The count a caller passes has to grow along with its enum or variant.
    if (i >= count) return invalid();
    return i;
  }

  CodecResult<DateTime> date_time() {
    const std::string text = VELUMI_TRY_VALUE(charged_text());
    auto parsed = DateTime::parse_rfc3339(text);
    if (!parsed) return invalid();
    return *parsed;
  }

  CodecResult<TextDirection> direction() {
    return static_cast<TextDirection>(VELUMI_TRY_VALUE(index(2)));
  }

  template <std::size_t N>
  CodecResult<std::array<std::uint8_t, N>> color() {
    // Starts out uninitialised; either `read_raw` fills it or its error is returned in its place.
    std::array<std::uint8_t, N> c;
    VELUMI_TRY(in.read_raw(c));
    return c;
  }

  template <class F>
  auto optional(F&& read) -> CodecResult<std::optional<typename std::invoke_result_t<F>::value_type>> {
    using T = typename std::invoke_result_t<F>::value_type;
    // `read` must return a `CodecResult`, whose `value_type` becomes T. It is not called for a
    // missing value, which has no bytes after its tag.
    if (!VELUMI_TRY_VALUE(in.read_option_tag())) return std::optional<T>();
    return std::optional<T>(VELUMI_TRY_VALUE(read()));
  }

  template <class F>
  auto clearable(F&& read) -> CodecResult<Clearable<typename std::invoke_result_t<F>::value_type>> {
    using T = typename std::invoke_result_t<F>::value_type;
    // Only `set` leaves the switch, because it alone has a payload to read.
    switch (VELUMI_TRY_VALUE(in.read_clearable_tags())) {
      case ClearableState::keep: return Clearable<T>();
      case ClearableState::clear: return Clearable<T>(cleared);
      case ClearableState::set: break;
    }
    return Clearable<T>(VELUMI_TRY_VALUE(read()));
  }

  template <class F>
  auto list(F&& read) -> CodecResult<std::vector<typename std::invoke_result_t<F>::value_type>> {
    using T = typename std::invoke_result_t<F>::value_type;
    const std::uint64_t count = VELUMI_TRY_VALUE(in.read_u64());
    // Must come before `reserve`, so that an untrue count is refused while nothing has been
    // allocated.
    VELUMI_TRY(charge_elements(count, sizeof(T)));
    std::vector<T> items;
    // The count only guides the first allocation; if the hint is lower, `push_back` grows the
    // vector as elements really arrive.
    items.reserve(in.reserve_hint(count, sizeof(T)));
    for (std::uint64_t i = 0; i < count; ++i) items.push_back(VELUMI_TRY_VALUE(read()));
    return items;
  }

  // Wraps the member readers so they can be passed to `optional`, `clearable` and `list`. These
  // helpers have to stand above the methods that call them, since their return type is deduced
  // from the body. The lambdas hold `this` and must not outlive the decoder.
  auto as_text() { return [this] { return text(); }; }
  auto as_f32() { return [this] { return f32(); }; }
  auto as_u32() { return [this] { return u32(); }; }
  auto as_bool() { return [this] { return boolean(); }; }
  auto as_blob() { return [this] { return blob(); }; }
  auto as_direction() { return [this] { return direction(); }; }
  auto as_transform() { return [this] { return transform(); }; }

  CodecResult<Transform> transform() {
    Transform t;
    t.x = VELUMI_TRY_VALUE(f32());
    t.y = VELUMI_TRY_VALUE(f32());
    t.width = VELUMI_TRY_VALUE(f32());
    t.height = VELUMI_TRY_VALUE(f32());
    t.rotation_deg = VELUMI_TRY_VALUE(f32());
    return t;
  }

  CodecResult<ProjectStyle> project_style() {
    return ProjectStyle{VELUMI_TRY_VALUE(optional(as_text()))};
  }

  CodecResult<ProjectMeta> project_meta() {
    ProjectMeta m;
    m.name = VELUMI_TRY_VALUE(text());
    m.created_at = VELUMI_TRY_VALUE(date_time());
    m.updated_at = VELUMI_TRY_VALUE(date_time());
    m.style = VELUMI_TRY_VALUE(project_style());
    return m;
  }

  CodecResult<LinePolygon> polygon() {
    LinePolygon p;
    for (auto& point : p) {
      point[0] = VELUMI_TRY_VALUE(f32());
      point[1] = VELUMI_TRY_VALUE(f32());
    }
    return p;
  }

  CodecResult<TextStyle> text_style() {
    TextStyle s;
    s.font_families = VELUMI_TRY_VALUE(list(as_text()));
    s.font_size = VELUMI_TRY_VALUE(optional(as_f32()));
    s.color = VELUMI_TRY_VALUE(color<4>());
    // The return type is spelled out because the body returns both errors and plain values, from
    // which it cannot be deduced, and because `optional` needs its `value_type`.
    s.effect = VELUMI_TRY_VALUE(optional([this]() -> CodecResult<TextShaderEffect> {
      TextShaderEffect e;
      e.italic = VELUMI_TRY_VALUE(boolean());
      e.bold = VELUMI_TRY_VALUE(boolean());
      return e;
    }));
    s.stroke = VELUMI_TRY_VALUE(optional([this]() -> CodecResult<TextStrokeStyle> {
      TextStrokeStyle st;
      st.enabled = VELUMI_TRY_VALUE(boolean());
      st.color = VELUMI_TRY_VALUE(color<4>());
      st.width_px = VELUMI_TRY_VALUE(optional(as_f32()));
      return st;
    }));
    s.text_align = VELUMI_TRY_VALUE(optional([this]() -> CodecResult<TextAlign> {
      return static_cast<TextAlign>(VELUMI_TRY_VALUE(index(3)));
    }));
    return s;
  }

  CodecResult<FontPrediction> font_prediction() {
    FontPrediction p;
    p.top_fonts = VELUMI_TRY_VALUE(list([this]() -> CodecResult<TopFont> {
      TopFont t;
      t.index = VELUMI_TRY_VALUE(u64());
      t.score = VELUMI_TRY_VALUE(f32());
      return t;
    }));
    p.named_fonts = VELUMI_TRY_VALUE(list([this]() -> CodecResult<NamedFontPrediction> {
      NamedFontPrediction n;
      n.index = VELUMI_TRY_VALUE(u64());
      n.name = VELUMI_TRY_VALUE(text());
      n.language = VELUMI_TRY_VALUE(optional(as_text()));
      n.probability = VELUMI_TRY_VALUE(f32());
      n.serif = VELUMI_TRY_VALUE(boolean());
      return n;
    }));
    p.direction = VELUMI_TRY_VALUE(direction());
    // Assigning to the array in the record checks the 3 at compile time: `color<4>()` would not
    // fit here.
    p.text_color = VELUMI_TRY_VALUE(color<3>());
    p.stroke_color = VELUMI_TRY_VALUE(color<3>());
    p.font_size_px = VELUMI_TRY_VALUE(f32());
    p.stroke_width_px = VELUMI_TRY_VALUE(f32());
    p.line_height = VELUMI_TRY_VALUE(f32());
    p.angle_deg = VELUMI_TRY_VALUE(f32());
    return p;
  }

  auto as_polygons() { return [this] { return list([this] { return polygon(); }); }; }
  auto as_text_style() { return [this] { return text_style(); }; }
  auto as_font_prediction() { return [this] { return font_prediction(); }; }

  // Read into a record built where it will stay: text records are the
  // largest of a scene and are not moved again after decoding.
  CodecResult<void> text_data(TextData& d) {
    d.confidence = VELUMI_TRY_VALUE(f32());
    d.source_lang = VELUMI_TRY_VALUE(optional(as_text()));
    d.source_direction = VELUMI_TRY_VALUE(optional(as_direction()));
    d.rendered_direction = VELUMI_TRY_VALUE(optional(as_direction()));
    d.line_polygons = VELUMI_TRY_VALUE(optional(as_polygons()));
    d.rotation_deg = VELUMI_TRY_VALUE(optional(as_f32()));
    d.detected_font_size_px = VELUMI_TRY_VALUE(optional(as_f32()));
    d.detector = VELUMI_TRY_VALUE(optional(as_text()));
    d.text = VELUMI_TRY_VALUE(optional(as_text()));
    d.translation = VELUMI_TRY_VALUE(optional(as_text()));
    d.style = VELUMI_TRY_VALUE(optional(as_text_style()));
    d.font_prediction = VELUMI_TRY_VALUE(optional(as_font_prediction()));
    d.sprite = VELUMI_TRY_VALUE(optional(as_blob()));
    d.sprite_transform = VELUMI_TRY_VALUE(optional(as_transform()));
    d.lock_layout_box = VELUMI_TRY_VALUE(boolean());
    return {};
  }

  CodecResult<ImageData> image_data() {
    ImageData d;
    d.role = static_cast<ImageRole>(VELUMI_TRY_VALUE(index(4)));
    d.blob = VELUMI_TRY_VALUE(blob());
    d.opacity = VELUMI_TRY_VALUE(f32());
    d.natural_width = VELUMI_TRY_VALUE(u32());
    d.natural_height = VELUMI_TRY_VALUE(u32());
    d.name = VELUMI_TRY_VALUE(optional(as_text()));
    return d;
  }

  CodecResult<MaskData> mask_data() {
    MaskData d;
    d.role = static_cast<MaskRole>(VELUMI_TRY_VALUE(index(3)));
    d.blob = VELUMI_TRY_VALUE(blob());
    return d;
  }

  // Fills a node that already exists; the overload below wraps it for the ops, which need a node
  // by value. After a failure `n` is left partly filled, and the error travels up until the record
  // around it is dropped.
  CodecResult<void> node(Node& n) {
    n.id = VELUMI_TRY_VALUE(node_id());
    n.transform = VELUMI_TRY_VALUE(transform());
    n.visible = VELUMI_TRY_VALUE(boolean());
    switch (VELUMI_TRY_VALUE(index(3))) {
      case 0: n.kind = VELUMI_TRY_VALUE(image_data()); break;
      // `emplace` creates the text record inside the variant and returns a reference to it, so
      // `text_data` fills it in place. Values above 2 are already excluded by `index(3)`, which
      // leaves only the mask for `default`.
      case 1: VELUMI_TRY(text_data(n.kind.emplace<TextData>())); break;
      default: n.kind = VELUMI_TRY_VALUE(mask_data()); break;
    }
    return {};
  }

  CodecResult<Node> node() {
    Node n;
    VELUMI_TRY(node(n));
    return n;
  }

  // A map entry whose key was met before replaces the earlier entry's value
  // and keeps its place.
  // The value of a new key is read straight into its entry (reserved from
  // the count within the reader's bound), so a page or node is built where
  // it stays.
  template <class K, class V, class ReadKey, class ReadValue>
  CodecResult<void> ordered_map(OrderedMap<K, V>& map, std::size_t min_entry_bytes, ReadKey&& read_key,
                                ReadValue&& read_value) {
    const std::uint64_t count = VELUMI_TRY_VALUE(in.read_u64());
    // Each announced entry is charged, repeated keys included, and before room for the entries is
    // reserved.
    VELUMI_TRY(charge_elements(count, kMapEntryBytes<K, V>));
    map.reserve(in.reserve_hint(count, std::max(sizeof(V), min_entry_bytes)));
    for (std::uint64_t i = 0; i < count; ++i) {
      K key = VELUMI_TRY_VALUE(read_key());
      if (V* fresh = map.try_emplace_back(key)) {
        VELUMI_TRY(read_value(*fresh));
      } else {
        // The value of a repeated key has to be read in any case to move the cursor past it. It
        // goes into a separate object, so nothing of the earlier value is mixed in: a repeated
        // page replaces the earlier one along with its nodes instead of merging with it.
        V value;
        VELUMI_TRY(read_value(value));
        *map.find(key) = std::move(value);
      }
    }
    return {};
  }

  CodecResult<void> page(Page& p) {
    p.id = VELUMI_TRY_VALUE(page_id());
    p.name = VELUMI_TRY_VALUE(text());
    p.width = VELUMI_TRY_VALUE(u32());
    p.height = VELUMI_TRY_VALUE(u32());
    // The lambda is needed to pick the overload of `node` that fills an entry in place.
    return ordered_map(p.nodes, 1, [this] { return node_id(); }, [this](Node& n) { return node(n); });
  }

  CodecResult<Page> page() {
    Page p;
    VELUMI_TRY(page(p));
    return p;
  }

  CodecResult<Scene> scene() {
    // An error on the way returns without `s`, so the pages read so far are dropped and no partial
    // scene reaches the caller.
    Scene s;
    s.project = VELUMI_TRY_VALUE(project_meta());
    VELUMI_TRY(ordered_map(s.pages, 1, [this] { return page_id(); }, [this](Page& p) { return page(p); }));
    return s;
  }

  CodecResult<ProjectMetaPatch> project_meta_patch() {
    ProjectMetaPatch p;
    p.name = VELUMI_TRY_VALUE(optional(as_text()));
    p.style = VELUMI_TRY_VALUE(optional([this] { return project_style(); }));
    p.updated_at = VELUMI_TRY_VALUE(optional([this] { return date_time(); }));
    return p;
  }

  CodecResult<PagePatch> page_patch() {
    PagePatch p;
    p.name = VELUMI_TRY_VALUE(optional(as_text()));
    p.width = VELUMI_TRY_VALUE(optional(as_u32()));
    p.height = VELUMI_TRY_VALUE(optional(as_u32()));
    return p;
  }

  // Has the field order of `text_data`, but most fields carry clearable tags instead of an option
  // tag, so the two cannot share one reader.
  CodecResult<TextDataPatch> text_data_patch() {
    TextDataPatch p;
    p.confidence = VELUMI_TRY_VALUE(optional(as_f32()));
    p.source_lang = VELUMI_TRY_VALUE(clearable(as_text()));
    p.source_direction = VELUMI_TRY_VALUE(clearable(as_direction()));
    p.rendered_direction = VELUMI_TRY_VALUE(clearable(as_direction()));
    p.line_polygons = VELUMI_TRY_VALUE(clearable(as_polygons()));
    p.rotation_deg = VELUMI_TRY_VALUE(clearable(as_f32()));
    p.detected_font_size_px = VELUMI_TRY_VALUE(clearable(as_f32()));
    p.detector = VELUMI_TRY_VALUE(clearable(as_text()));
    p.text = VELUMI_TRY_VALUE(clearable(as_text()));
    p.translation = VELUMI_TRY_VALUE(clearable(as_text()));
    p.style = VELUMI_TRY_VALUE(clearable(as_text_style()));
    p.font_prediction = VELUMI_TRY_VALUE(clearable(as_font_prediction()));
    p.sprite = VELUMI_TRY_VALUE(clearable(as_blob()));
    p.sprite_transform = VELUMI_TRY_VALUE(clearable(as_transform()));
    p.lock_layout_box = VELUMI_TRY_VALUE(optional(as_bool()));
    return p;
  }

  CodecResult<ImageDataPatch> image_data_patch() {
    ImageDataPatch p;
    p.blob = VELUMI_TRY_VALUE(optional(as_blob()));
    p.opacity = VELUMI_TRY_VALUE(optional(as_f32()));
    p.name = VELUMI_TRY_VALUE(clearable(as_text()));
    p.natural_width = VELUMI_TRY_VALUE(optional(as_u32()));
    p.natural_height = VELUMI_TRY_VALUE(optional(as_u32()));
    return p;
  }

  CodecResult<NodeDataPatch> node_data_patch() {
    // Not the numbering of `node`: 0 is text and 1 is image here, matching the positions that
    // `Encoder::node_patch` writes.
    switch (VELUMI_TRY_VALUE(index(3))) {
      case 0: return NodeDataPatch(VELUMI_TRY_VALUE(text_data_patch()));
      case 1: return NodeDataPatch(VELUMI_TRY_VALUE(image_data_patch()));
      default: return NodeDataPatch(MaskDataPatch{VELUMI_TRY_VALUE(optional(as_blob()))});
    }
  }

  CodecResult<NodePatch> node_patch() {
    NodePatch p;
    p.transform = VELUMI_TRY_VALUE(optional(as_transform()));
    p.visible = VELUMI_TRY_VALUE(optional(as_bool()));
    p.data = VELUMI_TRY_VALUE(optional([this] { return node_data_patch(); }));
    return p;
  }

  CodecResult<Op> op(std::size_t depth) {
    // Charged before the op is read. An op inside a batch counts twice, as an element of the list
    // and as an op, just as it does in `Encoder::op`.
    if (!decoded.add_op()) return std::unexpected(error(CodecErrorKind::TooLarge));
    // Ten variants, with `Batch` as number 9 in the `default` branch. The case numbers are the
    // positions that `Encoder::op` writes, and each case reads its fields in the order written
    // there.
    switch (VELUMI_TRY_VALUE(index(10))) {
      case 0: {
        Op::UpdateProjectMeta v;
        v.patch = VELUMI_TRY_VALUE(project_meta_patch());
        v.prev = VELUMI_TRY_VALUE(project_meta_patch());
        return Op(std::move(v));
      }
      case 1: {
        Op::AddPage v;
        v.page = VELUMI_TRY_VALUE(page());
        v.at = VELUMI_TRY_VALUE(u64());
        return Op(std::move(v));
      }
      case 2: {
        Op::RemovePage v;
        v.id = VELUMI_TRY_VALUE(page_id());
        // The op carries the whole page, nodes included, so its maps are charged and read like
        // those of a scene.
        v.prev_page = VELUMI_TRY_VALUE(page());
        v.prev_index = VELUMI_TRY_VALUE(u64());
        return Op(std::move(v));
      }
      case 3: {
        Op::UpdatePage v;
        v.id = VELUMI_TRY_VALUE(page_id());
        v.patch = VELUMI_TRY_VALUE(page_patch());
        v.prev = VELUMI_TRY_VALUE(page_patch());
        return Op(std::move(v));
      }
      case 4: {
        Op::ReorderPages v;
        // No return type is spelled out here: the lambda passes on the `CodecResult` itself
        // without unwrapping it.
        v.order = VELUMI_TRY_VALUE(list([this] { return page_id(); }));
        v.prev_order = VELUMI_TRY_VALUE(list([this] { return page_id(); }));
        return Op(std::move(v));
      }
      case 5: {
        Op::AddNode v;
        // An id here, whereas the field of the same name in `AddPage` holds a whole page.
        v.page = VELUMI_TRY_VALUE(page_id());
        v.node = VELUMI_TRY_VALUE(node());
        v.at = VELUMI_TRY_VALUE(u64());
        return Op(std::move(v));
      }
      case 6: {
        Op::RemoveNode v;
        v.page = VELUMI_TRY_VALUE(page_id());
        v.id = VELUMI_TRY_VALUE(node_id());
        v.prev_node = VELUMI_TRY_VALUE(node());
        v.prev_index = VELUMI_TRY_VALUE(u64());
        return Op(std::move(v));
      }
      case 7: {
        Op::UpdateNode v;
        v.page = VELUMI_TRY_VALUE(page_id());
        v.id = VELUMI_TRY_VALUE(node_id());
        v.patch = VELUMI_TRY_VALUE(node_patch());
        v.prev = VELUMI_TRY_VALUE(node_patch());
        return Op(std::move(v));
      }
      case 8: {
        Op::ReorderNodes v;
        v.page = VELUMI_TRY_VALUE(page_id());
        v.order = VELUMI_TRY_VALUE(list([this] { return node_id(); }));
        v.prev_order = VELUMI_TRY_VALUE(list([this] { return node_id(); }));
        return Op(std::move(v));
      }
      default: {
        // Checked before the list is read, so that nested batches in the input cannot drive the
        // recursion past the depth the encoder accepts.
        if (depth >= kMaxBatchDepth) return invalid();
        Op::Batch v;
        v.ops = VELUMI_TRY_VALUE(list([this, depth] { return op(depth + 1); }));
        v.label = VELUMI_TRY_VALUE(text());
        return Op(std::move(v));
      }
    }
  }
};

}  // namespace

CodecResult<Bytes> encode_scene_file(std::uint64_t seq, const core::Scene& scene) {
  Encoder e;
  // About 160 bytes make a typical node; a low estimate only means growth.
  std::size_t nodes = 0;
  for (const auto& page : scene.pages) nodes += page.value.nodes.size();
  // Two pages with ten nodes in all reserve 256 + 128 + 1600 = 1984 bytes.
  e.out.reserve(256 + scene.pages.size() * 64 + nodes * 160);
  e.u64(seq);
  e.scene(scene);
  return std::move(e).finish();
}

CodecResult<SceneFile> decode_scene_file(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  SceneFile file;
  // The number and the scene are read by one decoder, since the cursor and the charges run on from
  // the first to the second.
  file.seq = VELUMI_TRY_VALUE(d.u64());
  file.scene = VELUMI_TRY_VALUE(d.scene());
  return file;
}

// Makes the body of one log frame; `HistoryLog::append` puts the length in front. Each frame gets
// its own encoder, so its size is judged by itself and it can be decoded without the frames before
// it.
CodecResult<Bytes> encode_log_frame(std::uint64_t seq, const core::Op& op) {
  Encoder e;
  e.u64(seq);
  e.op(op, 0);
  return std::move(e).finish();
}

CodecResult<LogFrame> decode_log_frame(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  LogFrame frame;
  frame.seq = VELUMI_TRY_VALUE(d.u64());
  // Starts at depth 0 as `encode_log_frame` does; a different start would shift the batch limit
  // between writing and reading.
  frame.op = VELUMI_TRY_VALUE(d.op(0));
  return frame;
}

}  // namespace velumi::app::store
