// Fuzz target: arbitrary bytes through the tokenizer (as a value tree), the
// record reader on both sources, and the writer. It must never crash, hang
// or read outside the input; whatever parses must write back to text that
// parses to the same tree; a body the body reader accepts must give the same
// record through the value reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/read.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace {

using namespace velumi::json;

enum class Mode { rtl, ltr, custom };
constexpr std::string_view mode_names[] = {"rtl", "ltr", "custom"};

// A record exercising every member kind of the reader.
struct Sample {
  std::vector<std::vector<std::array<float, 2>>> polygons;
  std::array<std::uint8_t, 4> color{255, 255, 255, 255};
  std::optional<Mode> mode;
  bool enabled = true;
  std::optional<std::uint64_t> count;
  std::optional<std::string> label;
  std::size_t tag = 0;
  std::optional<Value> raw;  // buffered as written: not compared below

  bool same_record(const Sample& o) const {
    return polygons == o.polygons && color == o.color && mode == o.mode && enabled == o.enabled &&
           count == o.count && label == o.label && tag == o.tag && entries == o.entries;
  }
  std::map<std::string, double> entries;
};

}  // namespace

template <>
struct velumi::json::Reader<Sample> {
  static Sample read(Source& src) {
    static constexpr MemberSpec members[] = {
        {"polygons", Presence::required}, {"color", Presence::defaulted},   {"mode", Presence::optional_defaulted},
        {"enabled", Presence::defaulted}, {"count", Presence::optional},    {"label", Presence::optional_defaulted},
        {"shape", Presence::defaulted},   {"raw", Presence::optional_defaulted}};
    static constexpr std::string_view shapes[] = {"box", "ring"};
    Sample out;
    read_record(src, {"Sample", members}, [&](std::size_t m) {
      switch (m) {
        case 0:
          read_list(src, [&](std::size_t) {
            auto& polygon = out.polygons.emplace_back();
            read_list(src, [&](std::size_t) {
              auto& point = polygon.emplace_back();
              read_fixed(src, 2, [&](std::size_t c) { point[c] = read_f32(src); });
            });
          });
          break;
        case 1: read_fixed(src, 4, [&](std::size_t i) { out.color[i] = read_u8(src); }); break;
        case 2: out.mode = read_optional(src, [&] { return static_cast<Mode>(read_unit_variant(src, mode_names)); }); break;
        case 3: out.enabled = read_bool(src); break;
        case 4: out.count = read_optional(src, [&] { return read_u64(src); }); break;
        case 5: out.label = read_optional(src, [&] { return read_string(src); }); break;
        case 6:
          out.tag = read_tagged(src, shapes, "newtype variant", [&](std::size_t) {
            read_map(src, [&](std::string_view key) { out.entries[std::string(key)] = read_f64(src); });
          });
          break;
        case 7: out.raw = src.take_value(); break;
      }
    });
    return out;
  }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input, in its own allocation, so a read past the end is seen.
  std::vector<char> owned(data, data + size);
  const std::string_view bytes(owned.data(), owned.size());

  auto tree = parse(bytes);
  auto body = read_body<Sample>(bytes);
  if (body && !tree) std::abort();  // a readable body is well-formed JSON
  if (!tree) return 0;
  const std::string text = to_text(*tree);
  auto again = parse(text);
  if (!again || to_text(*again) != text) std::abort();
  // What the body reader accepts, the value reader accepts alike.
  auto value = read_value<Sample>(*tree);
  if (body && (!value || !body->same_record(*value))) std::abort();
  return 0;
}
