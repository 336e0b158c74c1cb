/*
 * Turns the start of a safetensors file into a checked list of tensors without reading the tensor
 * data. `parse_safetensors_header` decodes and bounds the length prefix, then hands the JSON text
 * to a `HeaderReader`. The reader walks the text once with a single cursor and, when the list is
 * complete, checks the entries against each other and against the size of the data section. A
 * refusal anywhere in the reader is a thrown `HeaderError`, which the entry point turns into the
 * `error` text of its result.
 */
#include "ml/common/weights/safetensors_header.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string_view>

#include <fmt/format.h>
#include "base/text/utf8.h"

namespace velumi::ml {
namespace {

// Thrown inside the parser only; never leaves this file.
struct HeaderError {
  std::string message;
};

// Being noreturn lets value-returning readers such as `hex_digit` end in a refusal without a dummy
// return.
[[noreturn]] void refuse(std::string message) { throw HeaderError{std::move(message)}; }

// A recursive-descent reader for exactly the JSON the header may hold: one
// object whose values are tensor entries (objects of a text and two integer
// arrays) or the metadata object of texts. No generic values, so no depth.
class HeaderReader {
 public:
  // Keeps only a view, so the text must outlive the reader. The cursor is not rewound between
  // reads, so one reader serves one `read`.
  explicit HeaderReader(std::string_view text) : text_(text) {}

  // `data_size` is the number of bytes after the header. `data_start` stays 0 here, since the
  // reader does not know where its text lies in the file; the caller sets it.
  SafetensorsHeader read(std::uint64_t data_size) {
    SafetensorsHeader header;
    bool metadata_seen = false;
    skip_whitespace();
    expect('{');
    skip_whitespace();
    // An empty object is taken apart from the loop, because inside the loop a comma must be
    // followed by another member. That is also what refuses a trailing comma.
    if (!consume('}')) {
      while (true) {
        skip_whitespace();
        std::string key = read_string();
        skip_whitespace();
        expect(':');
        skip_whitespace();
        // The key is compared after its escapes are decoded, so an escaped spelling counts as the
        // same member. Repeated tensor names are not caught here but in `check_entries`.
        if (key == "__metadata__") {
          if (metadata_seen) refuse("duplicate member `__metadata__` in safetensors header");
          metadata_seen = true;
          header.metadata = read_metadata();
        } else {
          header.tensors.push_back(read_entry(std::move(key)));
        }
        skip_whitespace();
        if (consume('}')) break;
        expect(',');
      }
    }
    skip_whitespace();
    // Whitespace after the object is accepted, so a header padded with spaces still parses.
    if (pos_ != text_.size()) fail_here("unexpected text after the header object");
    // Runs last because duplicates and overlaps can only be judged on the full list.
    check_entries(header.tensors, data_size);
    return header;
  }

 private:
  [[noreturn]] void fail_here(std::string_view what) {
    refuse(fmt::format("invalid safetensors header at byte {}: {}", pos_, what));
  }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Leaves the cursor alone on a mismatch or at the end, and does not skip whitespace, so it also
  // serves inside texts, where a space counts.
  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void expect(char c) {
    if (!consume(c)) fail_here(pos_ < text_.size() ? fmt::format("expected `{}`", c)
                                                   : fmt::format("expected `{}` before the end", c));
  }

  unsigned hex_digit() {
    if (pos_ >= text_.size()) fail_here("unterminated escape");
    char c = text_[pos_++];
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    // Steps back so that the reported position is the bad digit and not the byte after it.
    --pos_;
    fail_here("invalid hexadecimal digit in escape");
  }

  // Needs exactly four digits, so the result is at most 0xFFFF: `00e9` gives 14 * 16 + 9 = 233.
  unsigned read_u16_escape() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) v = v * 16 + hex_digit();
    return v;
  }

  // Copies one UTF-8 sequence starting at pos_, refusing malformed,
  // overlong and surrogate encodings.
  void copy_utf8(std::string& out) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
    unsigned char lead = byte(pos_);
    std::size_t length;
    std::uint32_t cp;
    // The lead byte ranges already leave out stray continuation bytes, 0xC0 and 0xC1 (which could
    // only start overlong pairs) and leads above 0xF4. Two-byte sequences therefore need no
    // overlong test below.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
    } else {
      fail_here("invalid UTF-8 in text");
    }
    // `pos_` is inside the text here, so the subtraction cannot wrap, and the loop below stays in
    // range.
    if (text_.size() - pos_ < length) fail_here("invalid UTF-8 in text");
    for (std::size_t i = 1; i < length; ++i) {
      unsigned char b = byte(pos_ + i);
      if ((b & 0xC0) != 0x80) fail_here("invalid UTF-8 in text");
      cp = (cp << 6) | (b & 0x3F);
    }
    // Three and four byte forms can still hide a smaller value: E0 80 AF decodes to 0x2F, which is
    // below 0x800 and is refused.
    bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail_here("invalid UTF-8 in text");
    out.append(text_.substr(pos_, length));
    pos_ += length;
  }

  // Returns the text with its escapes decoded. The cursor starts on the opening quote and ends
  // just past the closing one.
  std::string read_string() {
    expect('"');
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail_here("unterminated text");
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail_here("control character in text");
      // `copy_utf8` moves the cursor past the whole sequence itself, so the single-byte step below
      // must be skipped.
      if (c >= 0x80) {
        copy_utf8(out);
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= text_.size()) fail_here("unterminated escape");
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = read_u16_escape();
          // JSON writes characters above U+FFFF as two escapes, high surrogate first. A half on
          // its own is no character and has no valid UTF-8 form.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone low surrogate in escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!(consume('\\') && consume('u'))) fail_here("lone high surrogate in escape");
            std::uint32_t low = read_u16_escape();
            if (low < 0xDC00 || low > 0xDFFF) fail_here("lone high surrogate in escape");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          --pos_;
          fail_here("invalid escape");
      }
    }
  }

  // A minus sign fails at once, because the first character must be a digit.
  std::uint64_t read_unsigned() {
    if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9')
      fail_here("expected a non-negative integer");
    std::uint64_t value = 0;
    // A zero must stand alone. In `01` the cursor stops after the 0 and the check at the end finds
    // the 1 and refuses it.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161, digit 5 still fits and gives the 64-bit maximum, while digit 6 is
        // refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fail_here("integer too large");
        value = value * 10 + digit;
        ++pos_;
      }
    }
    // Refuses `1.0` and `1e3` as well, which would otherwise fail later with a less clear message
    // about a missing comma or bracket.
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E' ||
                                (text_[pos_] >= '0' && text_[pos_] <= '9')))
      fail_here("expected a non-negative integer");
    return value;
  }

  // An empty array is valid: it is the shape of a scalar.
  std::vector<std::uint64_t> read_unsigned_array() {
    std::vector<std::uint64_t> values;
    expect('[');
    skip_whitespace();
    if (consume(']')) return values;
    while (true) {
      skip_whitespace();
      values.push_back(read_unsigned());
      skip_whitespace();
      if (consume(']')) return values;
      expect(',');
    }
  }

  std::vector<std::pair<std::string, std::string>> read_metadata() {
    std::vector<std::pair<std::string, std::string>> metadata;
    expect('{');
    skip_whitespace();
    if (consume('}')) return metadata;
    while (true) {
      skip_whitespace();
      std::string key = read_string();
      for (const auto& [k, v] : metadata)
        if (k == key) refuse(fmt::format("duplicate metadata member `{}` in safetensors header", key));
      skip_whitespace();
      expect(':');
      skip_whitespace();
      std::string value = read_string();
      metadata.emplace_back(std::move(key), std::move(value));
      skip_whitespace();
      if (consume('}')) return metadata;
      expect(',');
    }
  }

  // Accepts the three members in any order, each exactly once. The flags are needed because the
  // entry's defaults, such as f32 and offset 0, look just like real values.
  SafetensorsEntry read_entry(std::string name) {
    SafetensorsEntry entry;
    entry.name = std::move(name);
    bool has_dtype = false, has_shape = false, has_offsets = false;
    auto mark = [&](bool& seen, std::string_view member) {
      if (seen) refuse(fmt::format("tensor `{}` repeats member `{}`", entry.name, member));
      seen = true;
    };
    expect('{');
    skip_whitespace();
    if (!consume('}')) {
      while (true) {
        skip_whitespace();
        std::string member = read_string();
        skip_whitespace();
        expect(':');
        skip_whitespace();
        if (member == "dtype") {
          mark(has_dtype, member);
          std::string dtype = read_string();
          auto parsed = parse_safetensors_dtype(dtype);
          if (!parsed) refuse(fmt::format("tensor `{}` has unknown element type `{}`", entry.name, dtype));
          entry.dtype = *parsed;
        } else if (member == "shape") {
          mark(has_shape, member);
          for (std::uint64_t dim : read_unsigned_array()) {
            // Shapes are signed, so a dimension above 2^63 - 1 would turn negative in the cast
            // below.
            if (dim > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
              refuse(fmt::format("tensor `{}` has a dimension too large", entry.name));
            entry.shape.push_back(static_cast<std::int64_t>(dim));
          }
        } else if (member == "data_offsets") {
          mark(has_offsets, member);
          auto offsets = read_unsigned_array();
          if (offsets.size() != 2)
            refuse(fmt::format("tensor `{}` has {} data offsets instead of 2", entry.name, offsets.size()));
          entry.begin = offsets[0];
          entry.end = offsets[1];
        } else {
          refuse(fmt::format("tensor `{}` has unknown member `{}`", entry.name, member));
        }
        skip_whitespace();
        if (consume('}')) break;
        expect(',');
      }
    }
    if (!has_dtype) refuse(fmt::format("tensor `{}` lacks member `dtype`", entry.name));
    if (!has_shape) refuse(fmt::format("tensor `{}` lacks member `shape`", entry.name));
    if (!has_offsets) refuse(fmt::format("tensor `{}` lacks member `data_offsets`", entry.name));
    return entry;
  }

  // Repeats the helper of weight_backend.cpp, because this file has to link without it.
  static std::string shape_text(const std::vector<std::int64_t>& shape) {
    return fmt::format("[{}]", fmt::join(shape, ", "));
  }

  // Sorts indices and not the entries, so `tensors` keeps the order of the header. After the sort
  // by name, equal names are neighbours.
  static void check_entries(const std::vector<SafetensorsEntry>& tensors, std::uint64_t data_size) {
    std::vector<std::size_t> order(tensors.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return tensors[a].name < tensors[b].name;
    });
    for (std::size_t i = 1; i < order.size(); ++i)
      if (tensors[order[i]].name == tensors[order[i - 1]].name)
        refuse(fmt::format("duplicate tensor `{}` in safetensors header", tensors[order[i]].name));

    for (const auto& t : tensors) {
      if (t.end < t.begin)
        refuse(fmt::format("tensor `{}` has data offsets [{}, {}] that end before they begin", t.name,
                           t.begin, t.end));
      // As `end` is not before `begin`, this one test bounds both offsets.
      if (t.end > data_size)
        refuse(fmt::format("tensor `{}` has data offsets [{}, {}] past the end of the data ({} bytes)",
                           t.name, t.begin, t.end, data_size));
      // A count that overflows 64 bits reads as the largest one: no file holds it.
      std::uint64_t bytes = dtype_size(t.dtype);
      // Zeros are looked for first because the product could overflow before reaching one: [2^40,
      // 2^40, 0] needs 0 bytes, yet its first two dimensions already exceed 64 bits.
      bool zero = false;
      for (std::int64_t dim : t.shape) zero = zero || dim == 0;
      for (std::int64_t dim : t.shape) {
        if (zero) {
          bytes = 0;
          break;
        }
        if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(dim), &bytes)) {
          bytes = std::numeric_limits<std::uint64_t>::max();
          break;
        }
      }
      // The range must match exactly: f32 with shape [2, 3] needs 4 * 2 * 3 = 24 bytes. An empty
      // shape skips the loop and needs one element.
      if (bytes != t.end - t.begin) {
        refuse(fmt::format("tensor `{}` holds {} bytes but shape {} of {} needs {}", t.name,
                           t.end - t.begin, shape_text(t.shape), dtype_name(t.dtype),
                           bytes == std::numeric_limits<std::uint64_t>::max() ? std::string("more than the file")
                                                                               : fmt::format("{}", bytes)));
      }
    }

    // Ordered by start, a single pass finds overlaps. Ties may fall either way, since two
    // non-empty ranges with the same start overlap in both orders.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return tensors[a].begin < tensors[b].begin;
    });
    const SafetensorsEntry* previous = nullptr;
    for (std::size_t index : order) {
      const auto& t = tensors[index];
      if (t.begin == t.end) continue;  // empty tensors occupy no bytes
      // Ranges may touch: [0, 24] followed by [24, 32] passes. Gaps between tensors are not
      // refused.
      if (previous != nullptr && t.begin < previous->end)
        refuse(fmt::format("tensor `{}` overlaps tensor `{}` in the data", t.name, previous->name));
      if (previous == nullptr || t.end > previous->end) previous = &t;
    }
  }

  std::string_view text_;
  // Counts from the start of the header text, not of the file, and so do the positions in error
  // messages.
  std::size_t pos_ = 0;
};

}  // namespace

// Exactly one of `header` and `error` is filled on return.
SafetensorsHeaderParse parse_safetensors_header(std::span<const std::uint8_t> file) {
  SafetensorsHeaderParse result;
  if (file.size() < 8) {
    result.error = fmt::format("file of {} bytes is too short for a safetensors header", file.size());
    return result;
  }
  std::uint64_t length = 0;
  // Goes from the last byte to the first because the length is little-endian, which works on any
  // host: bytes 10 01 and six zeros give 0x110 = 272.
  for (int i = 7; i >= 0; --i) length = (length << 8) | file[static_cast<std::size_t>(i)];
  if (length > kMaxSafetensorsHeaderBytes) {
    result.error = fmt::format("safetensors header length {} exceeds the limit of {} bytes", length,
                               kMaxSafetensorsHeaderBytes);
    return result;
  }
  // The size is known to be at least 8, so the subtraction cannot wrap.
  if (length > file.size() - 8) {
    result.error = fmt::format("safetensors header of {} bytes runs past the end of the file ({} bytes)",
                               length, file.size());
    return result;
  }
  std::string_view text(reinterpret_cast<const char*>(file.data() + 8), static_cast<std::size_t>(length));
  try {
    // With a header length of 272, a file of 1000 bytes leaves 1000 - 8 - 272 = 720 bytes of data.
    SafetensorsHeader header = HeaderReader(text).read(file.size() - 8 - length);
    // Entry offsets are relative to this point: with a length of 272, a tensor with `begin` 24
    // starts at file byte 280 + 24 = 304.
    header.data_start = 8 + length;
    result.header = std::move(header);
  } catch (const HeaderError& e) {
    result.error = e.message;
  }
  return result;
}

}  // namespace velumi::ml
