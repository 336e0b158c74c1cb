/*
 * Reads a GGUF file front to back through a bounds-checked cursor: header, metadata, tensor table,
 * then a check of where each tensor lies in the data section. Helpers report a malformed file by
 * throwing GgufError, which parse catches and turns into a failed Result. Parsing does not look at
 * the tensor data; raw_blocks and fetch later make tensors over the kept bytes, relying on the
 * offsets and sizes that parse has checked. Metadata is copied out of the file into values and
 * compact arrays.
 */
#include "ml/common/weights/gguf_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>

#include <ATen/ATen.h>

#include "ml/common/weights/tensor_bytes.h"

namespace velumi::ml {
namespace {

// Columns are id, name, elements per block, bytes per block and the plain element type, if there
// is one. Q4_0 stores 32 elements in 18 bytes, so 64 elements take 36. The ids have gaps, so a row
// is found by searching for its id, not by position.
constexpr std::array<GgmlTypeInfo, 22> kGgmlTypes{{
    {0, "F32", 1, 4, DType::f32},
    {1, "F16", 1, 2, DType::f16},
    {2, "Q4_0", 32, 18, std::nullopt},
    {3, "Q4_1", 32, 20, std::nullopt},
    {6, "Q5_0", 32, 22, std::nullopt},
    {7, "Q5_1", 32, 24, std::nullopt},
    {8, "Q8_0", 32, 34, std::nullopt},
    {9, "Q8_1", 32, 36, std::nullopt},
    {10, "Q2_K", 256, 84, std::nullopt},
    {11, "Q3_K", 256, 110, std::nullopt},
    {12, "Q4_K", 256, 144, std::nullopt},
    {13, "Q5_K", 256, 176, std::nullopt},
    {14, "Q6_K", 256, 210, std::nullopt},
    {15, "Q8_K", 256, 292, std::nullopt},
    {20, "IQ4_NL", 32, 18, std::nullopt},
    {23, "IQ4_XS", 256, 136, std::nullopt},
    {24, "I8", 1, 1, DType::i8},
    {25, "I16", 1, 2, DType::i16},
    {26, "I32", 1, 4, DType::i32},
    {27, "I64", 1, 8, DType::i64},
    {28, "F64", 1, 8, DType::f64},
    {30, "BF16", 1, 2, DType::bf16},
}};

constexpr std::uint32_t kMaxDims = 4;
// Bounds the recursion of read_metadata_array, so that a file of arrays within arrays cannot
// exhaust the stack. Depths 0 to 7 are accepted.
constexpr int kMaxArrayDepth = 8;

struct GgufError {
  std::string message;
};
[[noreturn]] void refuse(std::string message) { throw GgufError{std::move(message)}; }

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  // Cannot wrap below zero, because pos_ moves only in take, after need has compared the step with
  // what is left.
  std::size_t remaining() const { return bytes_.size() - pos_; }

  void need(std::uint64_t n, std::string_view what) {
    // Compares n with the bytes left instead of adding it to pos_, since a 64-bit length from the
    // file could overflow the sum.
    if (n > remaining()) refuse(fmt::format("GGUF file ends inside {} at byte {}", what, pos_));
  }

  // The next `n` bytes, which stay in the file.
  const std::uint8_t* take(std::uint64_t n, std::string_view what) {
    need(n, what);
    const std::uint8_t* at = bytes_.data() + pos_;
    pos_ += static_cast<std::size_t>(n);
    return at;
  }

  template <class T>
  T read(std::string_view what) {
    // Copied out with memcpy because a field that follows a string of arbitrary length may sit at
    // any alignment.
    T value;
    std::memcpy(&value, take(sizeof(T), what), sizeof(T));  // files and host are little-endian
    return value;
  }

  // Version 1 files write counts and lengths in 32 bits, later ones in 64.
  std::uint64_t read_count(std::string_view what) {
    return wide_counts_ ? read<std::uint64_t>(what) : read<std::uint32_t>(what);
  }
  void set_wide_counts(bool wide) { wide_counts_ = wide; }

  // The view points into the file's bytes and has no terminating zero; read_string makes a copy
  // for values that are kept.
  std::string_view read_text(std::string_view what) {
    auto length = read_count(what);
    return {reinterpret_cast<const char*>(take(length, what)), static_cast<std::size_t>(length)};
  }
  std::string read_string(std::string_view what) { return std::string(read_text(what)); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool wide_counts_ = true;
};

// The least number of bytes one value of `type` takes, to bound array
// counts; for numbers and booleans exactly their size.
std::uint64_t min_value_bytes(GgufValueType type) {
  switch (type) {
    case GgufValueType::u8:
    case GgufValueType::i8:
    case GgufValueType::boolean: return 1;
    case GgufValueType::u16:
    case GgufValueType::i16: return 2;
    case GgufValueType::u32:
    case GgufValueType::i32:
    case GgufValueType::f32: return 4;
    case GgufValueType::string:
    case GgufValueType::u64:
    case GgufValueType::i64:
    case GgufValueType::f64: return 8;
    case GgufValueType::array: return 12;
  }
  return 1;
}

// The types whose values have a fixed size, so that an array of them can be taken as one run of
// bytes and indexed by multiplication.
bool is_number_or_boolean(GgufValueType type) {
  return type != GgufValueType::string && type != GgufValueType::array;
}

template <class T>
T from_little_endian(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// A number or boolean of `v.type` from its bytes (booleans already checked).
void set_number_or_boolean(GgufValue& v, const std::uint8_t* at) {
  // Widens every integer to 64 bits and f32 to double, so that as_u64 and as_i64 have only two
  // integer alternatives to look at.
  switch (v.type) {
    case GgufValueType::u8: v.value = std::uint64_t{from_little_endian<std::uint8_t>(at)}; break;
    case GgufValueType::i8: v.value = std::int64_t{from_little_endian<std::int8_t>(at)}; break;
    case GgufValueType::u16: v.value = std::uint64_t{from_little_endian<std::uint16_t>(at)}; break;
    case GgufValueType::i16: v.value = std::int64_t{from_little_endian<std::int16_t>(at)}; break;
    case GgufValueType::u32: v.value = std::uint64_t{from_little_endian<std::uint32_t>(at)}; break;
    case GgufValueType::i32: v.value = std::int64_t{from_little_endian<std::int32_t>(at)}; break;
    case GgufValueType::f32: v.value = double{from_little_endian<float>(at)}; break;
    case GgufValueType::boolean: v.value = *at == 1; break;
    case GgufValueType::u64: v.value = from_little_endian<std::uint64_t>(at); break;
    case GgufValueType::i64: v.value = from_little_endian<std::int64_t>(at); break;
    case GgufValueType::f64: v.value = from_little_endian<double>(at); break;
    // Leaves the value untouched; both callers handle strings and arrays before they get here.
    case GgufValueType::string:
    case GgufValueType::array: break;
  }
}

GgufValueType metadata_value_type(std::uint32_t raw_type, const std::string& key) {
  // The enumerators run from 0 to 12 without a gap, so this one comparison makes the cast below
  // yield a named type.
  if (raw_type > static_cast<std::uint32_t>(GgufValueType::f64))
    refuse(fmt::format("GGUF metadata `{}` has unknown value type {}", key, raw_type));
  return static_cast<GgufValueType>(raw_type);
}

// Run while reading, because set_number_or_boolean takes 1 as true and anything else as false
// without complaint.
void check_boolean_bytes(std::span<const std::uint8_t> bytes, const std::string& key) {
  for (std::uint8_t b : bytes)
    if (b > 1) refuse(fmt::format("GGUF metadata `{}` has boolean byte {}", key, b));
}

// The count is bounded by the bytes left before anything is reserved, and
// every element is kept in about the bytes it takes in the file.
GgufArray read_metadata_array(Cursor& in, int depth, const std::string& key) {
  if (depth >= kMaxArrayDepth) refuse(fmt::format("GGUF metadata `{}` nests arrays too deeply", key));
  GgufArray array;
  const auto raw_type = in.read<std::uint32_t>(key);
  const auto count = in.read_count(key);
  array.element_type = metadata_value_type(raw_type, key);
  // Dividing the bytes left avoids the overflow that multiplying an arbitrary count could cause.
  // With 18 bytes left, an array of u32 may have at most 18 / 4 = 4 elements, so a count of 5 is
  // refused.
  if (count > in.remaining() / min_value_bytes(array.element_type))
    refuse(fmt::format("GGUF metadata `{}` has {} elements, more than the file holds", key, count));
  const auto n = static_cast<std::size_t>(count);
  if (is_number_or_boolean(array.element_type)) {
    // Cannot overflow: the check above keeps the product within the bytes left.
    const std::size_t size = n * min_value_bytes(array.element_type);
    const std::uint8_t* at = in.take(size, key);
    if (array.element_type == GgufValueType::boolean) check_boolean_bytes({at, size}, key);
    array.elements = std::vector<std::uint8_t>(at, at + size);
  } else if (array.element_type == GgufValueType::string) {
    GgufArray::Texts texts;
    texts.ends.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      texts.bytes += in.read_text(key);
      // Stores the running end of each string, not its length. The strings "ab", "" and "cde" give
      // the text "abcde" with ends 2, 2 and 5.
      texts.ends.push_back(texts.bytes.size());
    }
    // Appending may have left spare capacity, which would otherwise be held as long as the array
    // is.
    texts.bytes.shrink_to_fit();
    array.elements = std::move(texts);
  } else {
    std::vector<GgufArray> nested;
    nested.reserve(n);
    for (std::size_t i = 0; i < n; ++i) nested.push_back(read_metadata_array(in, depth + 1, key));
    array.elements = std::move(nested);
  }
  return array;
}

GgufValue read_value(Cursor& in, std::uint32_t raw_type, const std::string& key) {
  GgufValue v;
  v.type = metadata_value_type(raw_type, key);
  if (v.type == GgufValueType::string) {
    v.value = in.read_string(key);
  } else if (v.type == GgufValueType::array) {
    // The outermost array is depth 0; each level inside it adds one.
    v.value = std::make_shared<const GgufArray>(read_metadata_array(in, 0, key));
  } else {
    const std::uint8_t* at = in.take(min_value_bytes(v.type), key);
    if (v.type == GgufValueType::boolean) check_boolean_bytes({at, 1}, key);
    set_number_or_boolean(v, at);
  }
  return v;
}

}  // namespace

std::optional<GgmlTypeInfo> ggml_type_info(std::uint32_t id) {
  for (const auto& t : kGgmlTypes)
    if (t.id == id) return t;
  return std::nullopt;
}

std::optional<std::uint64_t> GgufValue::as_u64() const {
  if (auto* u = std::get_if<std::uint64_t>(&value)) return *u;
  // A signed number qualifies when it is not negative: an i32 of 5 gives 5, one of -1 gives
  // nothing. Floats and booleans are not converted.
  if (auto* i = std::get_if<std::int64_t>(&value); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<std::int64_t> GgufValue::as_i64() const {
  if (auto* i = std::get_if<std::int64_t>(&value)) return *i;
  // An unsigned number above the largest signed 64-bit value gives nothing, where a bare cast
  // would turn it negative.
  if (auto* u = std::get_if<std::uint64_t>(&value);
      u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

// Points into this value, or is null for another type, so it must not be used after the value is
// changed or destroyed.
const std::string* GgufValue::as_string() const { return std::get_if<std::string>(&value); }

const GgufArray* GgufValue::as_array() const {
  const auto* array = std::get_if<std::shared_ptr<const GgufArray>>(&value);
  return array ? array->get() : nullptr;
}

std::size_t GgufArray::size() const {
  // Numbers and booleans are held as raw bytes, so the count is a quotient: 12 bytes of u32 are 3
  // elements.
  if (const auto* raw = std::get_if<std::vector<std::uint8_t>>(&elements))
    return raw->size() / min_value_bytes(element_type);
  if (const auto* texts = std::get_if<Texts>(&elements)) return texts->ends.size();
  return std::get<std::vector<GgufArray>>(elements).size();
}

GgufValue GgufArray::operator[](std::size_t i) const {
  GgufValue v;
  v.type = element_type;
  if (const auto* raw = std::get_if<std::vector<std::uint8_t>>(&elements)) {
    set_number_or_boolean(v, raw->data() + i * min_value_bytes(element_type));
  } else if (const auto* texts = std::get_if<Texts>(&elements)) {
    // A string begins where the one before it ended. With ends 2, 2 and 5, element 1 spans 2 to 2
    // and is empty, and element 2 spans 2 to 5. The index is not checked here.
    const std::size_t begin = i == 0 ? 0 : texts->ends[i - 1];
    v.value = texts->bytes.substr(begin, texts->ends[i] - begin);
  } else {
    v.value = std::make_shared<const GgufArray>(std::get<std::vector<GgufArray>>(elements)[i]);
  }
  return v;
}

Result<GgufFile> GgufFile::open(const std::filesystem::path& path) {
  auto bytes = MappedBytes::map_file(path);
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("failed to open GGUF `{}`", path.string())));
  // The messages from parse do not name the file, so the path is added here.
  return with_context(parse(std::move(*bytes)), fmt::format("failed to open GGUF `{}`", path.string()));
}

Result<GgufFile> GgufFile::from_bytes(std::vector<std::uint8_t> bytes) {
  return parse(MappedBytes::from_vector(std::move(bytes)));
}

Result<GgufFile> GgufFile::parse(MappedBytes bytes) {
  GgufFile file;
  try {
    Cursor in(bytes.bytes());
    auto magic = in.read<std::uint32_t>("the magic");
    if (magic != 0x46554747u) refuse("not a GGUF file (bad magic)");  // "GGUF"
    file.version_ = in.read<std::uint32_t>("the version");
    if (file.version_ < 1 || file.version_ > 3) refuse(fmt::format("gguf: unsupported magic/version GGUF/{}", file.version_));
    // Has to come after the version is known and before the first count is read, since it decides
    // how many bytes each count and string length takes.
    in.set_wide_counts(file.version_ >= 2);
    auto tensor_count = in.read_count("the tensor count");
    auto metadata_count = in.read_count("the metadata count");
    // A tensor entry takes at least 8 + 4 + 4 + 8 bytes, a metadata entry 8 + 4 + 1.
    if (tensor_count > in.remaining() / 24) refuse(fmt::format("GGUF tensor count {} exceeds the file", tensor_count));
    if (metadata_count > in.remaining() / 13)
      refuse(fmt::format("GGUF metadata count {} exceeds the file", metadata_count));

    for (std::uint64_t i = 0; i < metadata_count; ++i) {
      std::string key = in.read_string("a metadata key");
      auto type = in.read<std::uint32_t>(key);
      // The key is passed along so that an error inside the value can name the entry it belongs
      // to.
      GgufValue value = read_value(in, type, key);
      file.metadata_.emplace_back(std::move(key), std::move(value));
    }
    // Sorted, not compared pairwise: a file may hold a million tiny entries.
    std::vector<const std::string*> keys;
    // The pointers are taken only once metadata_ has stopped growing, because a reallocation would
    // leave them dangling.
    keys.reserve(file.metadata_.size());
    for (const auto& [key, _] : file.metadata_) keys.push_back(&key);
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    auto twice = std::adjacent_find(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a == *b; });
    if (twice != keys.end()) refuse(fmt::format("duplicate GGUF metadata key `{}`", **twice));
    // Looked up after the duplicate check, so the entry found is the only one with this key.
    // Without it the default alignment of 32 stands.
    if (const GgufValue* alignment = file.find_metadata("general.alignment")) {
      auto a = alignment->as_u64();
      // A power of two shares no bit with the number below it: 32 & 31 is 0, while 48 & 47 is 32
      // and is refused. Zero would pass that test, so it is excluded separately. Insisting on u32
      // also keeps the rounding of the data start from overflowing.
      if (alignment->type != GgufValueType::u32 || !a || *a == 0 || (*a & (*a - 1)) != 0)
        refuse("GGUF `general.alignment` is not a power of two");
      file.alignment_ = *a;
    }

    for (std::uint64_t i = 0; i < tensor_count; ++i) {
      GgufTensorInfo info;
      info.name = in.read_string("a tensor name");
      if (file.index_.contains(info.name)) refuse(fmt::format("duplicate GGUF tensor `{}`", info.name));
      auto dims = in.read<std::uint32_t>(info.name);
      // Checked before the vector is sized, so the file cannot ask for a huge allocation.
      if (dims > kMaxDims) refuse(fmt::format("GGUF tensor `{}` has {} dimensions", info.name, dims));
      std::vector<std::uint64_t> ne(dims);
      for (auto& d : ne) d = in.read_count(info.name);
      auto type_id = in.read<std::uint32_t>(info.name);
      auto type = ggml_type_info(type_id);
      if (!type) refuse(fmt::format("GGUF tensor `{}` has unknown type {}", info.name, type_id));
      info.type = *type;
      // Only recorded here; it counts from the data section, whose start is unknown until the
      // whole table has been read.
      info.offset = in.read<std::uint64_t>(info.name);

      std::uint64_t elements = 1;
      for (std::uint64_t d : ne) {
        // The product is limited to 256 elements per file byte, far more than any type in the
        // table packs, and is tested by division before multiplying. In a 1000-byte file the limit
        // is 256000: dimensions 1000 and 256 pass, 1000 and 257 do not. Once a zero dimension has
        // made the product 0, the second test accepts any size, so the first is still needed to
        // keep each dimension within the signed type used by the shape.
        if (d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            (d != 0 && elements > bytes.bytes().size() * 256 / d))
          refuse(fmt::format("GGUF tensor `{}` is larger than the file", info.name));
        elements *= d;
      }
      // Blocks run along the innermost dimension, which comes first in the file. With blocks of 32
      // elements, a row of 64 is two blocks and a row of 48 is refused.
      if (!ne.empty() && ne[0] % info.type.block_elements != 0)
        refuse(fmt::format("GGUF tensor `{}` has a row of {} elements, not a whole number of {} blocks", info.name,
                           ne[0], info.type.name));
      if (ne.empty() && info.type.block_elements != 1)
        refuse(fmt::format("GGUF tensor `{}` is a quantised scalar", info.name));
      // The division is exact after the checks above. A Q4_0 tensor of 64 by 2 has 128 elements,
      // which is 4 blocks or 72 bytes.
      info.byte_size = elements / info.type.block_elements * info.type.block_bytes;
      // Reverses the file's order, so dimensions 64, 2 become the shape [2, 64].
      for (auto it = ne.rbegin(); it != ne.rend(); ++it) info.shape.push_back(static_cast<std::int64_t>(*it));
      // Must come before the push_back: the current size is the index the tensor is about to get,
      // and the name is gone once info has been moved.
      file.index_.emplace(info.name, file.tensors_.size());
      file.tensors_.push_back(std::move(info));
    }

    // Rounds up to the next multiple of the alignment: a table ending at byte 100 with alignment
    // 32 gives (100 + 31) / 32 * 32 = 128.
    std::uint64_t data_start = (in.position() + file.alignment_ - 1) / file.alignment_ * file.alignment_;
    std::uint64_t file_size = bytes.bytes().size();
    // A file may end before the padding does, for instance when it has no tensor data. Clamping
    // makes the data size 0 where the subtraction below would wrap.
    if (data_start > file_size) data_start = file_size;
    std::uint64_t data_size = file_size - data_start;
    for (const auto& t : file.tensors_) {
      if (t.offset % file.alignment_ != 0)
        refuse(fmt::format("GGUF tensor `{}` has offset {} not aligned to {}", t.name, t.offset, file.alignment_));
      // Two comparisons, because offset plus size could overflow. With 100 data bytes, a tensor of
      // 40 bytes at offset 64 is refused, as only 36 remain.
      if (t.offset > data_size || t.byte_size > data_size - t.offset)
        refuse(fmt::format("GGUF tensor `{}` runs past the end of the file", t.name));
    }
    // Sorts positions by offset and leaves tensors_ in file order, because index_ refers to places
    // in that vector.
    std::vector<std::size_t> order(file.tensors_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return file.tensors_[a].offset < file.tensors_[b].offset; });
    const GgufTensorInfo* previous = nullptr;
    for (std::size_t index : order) {
      const auto& t = file.tensors_[index];
      // An empty tensor occupies no bytes, so it may share its offset with another tensor.
      if (t.byte_size == 0) continue;
      // In offset order, a tensor must begin no earlier than the previous one ends: after 72 bytes
      // at offset 0, one at offset 64 is refused. The sum cannot overflow, since both parts were
      // checked against the data size.
      if (previous && t.offset < previous->offset + previous->byte_size)
        refuse(fmt::format("GGUF tensor `{}` overlaps tensor `{}`", t.name, previous->name));
      if (!previous || t.offset + t.byte_size > previous->offset + previous->byte_size) previous = &t;
    }
    file.data_start_ = data_start;
  } catch (const GgufError& e) {
    return fail(Error(e.message));
  } catch (const std::bad_alloc&) {
    return fail("failed to read GGUF file: out of memory");
  }
  // Moved only now, because the cursor and the size checks above read through bytes.
  file.bytes_ = std::move(bytes);
  return file;
}

// A linear search through the entries. The result points into metadata_ and is null when the key
// is absent.
const GgufValue* GgufFile::find_metadata(std::string_view key) const {
  for (const auto& [k, v] : metadata_)
    if (k == key) return &v;
  return nullptr;
}

const GgufTensorInfo* GgufFile::tensor_info(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &tensors_[it->second];
}

std::vector<std::string> GgufFile::names() const {
  std::vector<std::string> names;
  for (const auto& t : tensors_) names.push_back(t.name);
  return names;
}

Result<at::Tensor> GgufFile::raw_blocks(std::string_view name) const {
  const GgufTensorInfo* info = tensor_info(name);
  if (!info) return fail(missing_tensor_error(name));
  // Flattens the tensor to a list of blocks: the 72 bytes of a 64 by 2 Q4_0 tensor become [4, 18].
  // The real shape has to be taken from tensor_info.
  auto blocks = static_cast<std::int64_t>(info->byte_size / info->type.block_bytes);
  return tensor_over_bytes(bytes_, data_start_ + info->offset, DType::u8,
                           {blocks, static_cast<std::int64_t>(info->type.block_bytes)}, name);
}

Result<at::Tensor> GgufFile::fetch(const std::string& name, const Shape* expected) const {
  const GgufTensorInfo* info = tensor_info(name);
  if (!info) return fail(missing_tensor_error(name));
  if (expected != nullptr && *expected != info->shape) return fail(shape_mismatch_error(name, *expected, info->shape));
  // Past this check type.plain holds a value, which the dereference below depends on.
  if (!info->type.plain)
    return fail("tensor `{}` is quantised as {}, which cannot be converted yet", name, info->type.name);
  return tensor_over_bytes(bytes_, data_start_ + info->offset, *info->type.plain, info->shape, name);
}

}  // namespace velumi::ml
