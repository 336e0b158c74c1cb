/*
 * Checks the GGUF reader against images assembled in memory, so no fixture files are needed. A
 * small builder appends header, metadata, tensor table and data in file order, and its bytes go
 * through `GgufFile::from_bytes`, which returns either a readable file or an error whose text the
 * tests compare. The builder validates nothing, which is what lets the same calls produce both
 * good and damaged images. Two further tests measure the reader's memory use and its behaviour
 * when memory runs out; the latter runs in a child process because it caps the address space.
 */
#include "ml/common/weights/gguf_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "base/tests/address_space_cap.h"
#include "base/tests/peak_memory.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml {
namespace {

// Builds GGUF images for the tests, little-endian like the format.
class GgufBuilder {
 public:
  // T alone decides how many bytes are written, so call sites spell out the field width instead of
  // passing a bare literal: `raw<std::uint8_t>(1)` adds one byte, `raw(1)` would add four and
  // shift everything after it.
  template <class T>
  GgufBuilder& raw(T value) {
    auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
    return *this;
  }
  // A GGUF string is a 64-bit byte count followed by the text, with no terminator; keys, string
  // values and tensor names all use this form.
  GgufBuilder& str(std::string_view text) {
    raw<std::uint64_t>(text.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  GgufBuilder& header(std::uint64_t tensors, std::uint64_t metadata, std::uint32_t version = 3) {
    // Stored low byte first, the magic gives the bytes 47 47 55 46, the letters GGUF. The two
    // counts are written as given and must match the entries appended later, unless a test wants a
    // mismatch.
    return raw<std::uint32_t>(0x46554747u).raw(version).raw(tensors).raw(metadata);
  }
  // ggml dimension order: innermost first.
  GgufBuilder& tensor(std::string_view name, std::vector<std::uint64_t> ne, std::uint32_t type, std::uint64_t offset) {
    str(name).raw<std::uint32_t>(static_cast<std::uint32_t>(ne.size()));
    // The dimensions go out in the order given, so `{3, 2}` here is what the reader reports as
    // shape [2, 3].
    for (auto d : ne) raw(d);
    // The offset counts from the start of the data section, not from the start of the file.
    return raw(type).raw(offset);
  }
  // Adds zero bytes up to the next multiple, and nothing when the size is already one. The
  // alignment must not be 0, because it is the divisor.
  GgufBuilder& align(std::size_t alignment) {
    while (bytes_.size() % alignment) bytes_.push_back(0);
    return *this;
  }
  GgufBuilder& data(const void* p, std::size_t n) {
    auto* b = static_cast<const std::uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  std::vector<std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Header, metadata and tensor table take 221 bytes, padded to 256, where the data section starts.
// `w` fills bytes 256 to 279 and `q` starts at 256 + 64 = 320, so the file ends at 388 with no
// padding after `q`. Other tests cut this image at fixed places, so a change to its layout moves
// what they hit.
std::vector<std::uint8_t> sample_file() {
  GgufBuilder b;
  b.header(2, 3);
  b.str("general.architecture").raw<std::uint32_t>(8).str("flux");
  // Sets the alignment to 64 instead of the default 32; both the padding below and the offset of
  // `q` have to agree with it.
  b.str("general.alignment").raw<std::uint32_t>(4).raw<std::uint32_t>(64);
  // An array value is tag 9, then the element type, the element count and the bare elements; here
  // two int32 values.
  b.str("tokens").raw<std::uint32_t>(9).raw<std::uint32_t>(5).raw<std::uint64_t>(2).raw<std::int32_t>(-3).raw<std::int32_t>(7);
  b.tensor("w", {3, 2}, 0, 0);       // F32, torch shape [2, 3]
  b.tensor("q", {64, 1}, 8, 64);     // Q8_0: 2 blocks of 34 bytes
  b.align(64);
  float values[6] = {1, 2, 3, 4, 5, 6};
  // The six floats take 24 bytes; the padding brings the section to 64, the offset the table gives
  // for `q`.
  b.data(values, sizeof values).align(64);
  std::vector<std::uint8_t> blocks(68);
  // Each byte equals its index, so a read from the wrong place shows up as a wrong value.
  for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<std::uint8_t>(i);
  b.data(blocks.data(), blocks.size());
  return b.bytes();
}

TEST(GgufFile, ReadsMetadataTensorTableAndPlainTensors) {
  auto file = GgufFile::from_bytes(sample_file());
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->version(), 3u);
  EXPECT_EQ(file->alignment(), 64u);
  ASSERT_EQ(file->metadata().size(), 3u);
  EXPECT_EQ(*file->find_metadata("general.architecture")->as_string(), "flux");
  const auto* tokens = file->find_metadata("tokens")->as_array();
  ASSERT_TRUE(tokens);
  EXPECT_EQ((*tokens)[0].as_i64(), -3);
  // The elements are int32, yet a non-negative one can also be read as unsigned.
  EXPECT_EQ((*tokens)[1].as_u64(), 7u);

  ASSERT_EQ(file->tensors().size(), 2u);
  EXPECT_EQ(file->tensor_info("w")->shape, (Shape{2, 3}));
  EXPECT_EQ(file->tensor_info("q")->type.name, "Q8_0");
  // 64 elements at 32 to a block are 2 blocks, and 2 × 34 = 68 bytes.
  EXPECT_EQ(file->tensor_info("q")->byte_size, 68u);

  WeightStore store(std::make_shared<GgufFile>(*file), DType::f32, ComputeDevice::cpu());
  auto w = store.get("w", {2, 3});
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_TRUE(at::equal(*w, at::arange(1, 7, at::kFloat).reshape({2, 3})));
  // Both shapes hold six elements, so this passes only if the dimensions themselves are compared
  // and not just the element count.
  EXPECT_EQ(store.get("w", {3, 2}).error().to_string(),
            "shape mismatch for tensor `w`: expected [3, 2], got [2, 3]");

  // The requested shape is the right one, which leaves the quantised type as the only reason to
  // refuse.
  auto q = store.get("q", {1, 64});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().to_string(), "tensor `q` is quantised as Q8_0, which cannot be converted yet");
  auto raw = file->raw_blocks("q");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->sizes().vec(), (Shape{2, 34}));
  // Row 1 starts after the 34 bytes of the first block, and the sample's bytes equal their index.
  EXPECT_EQ(raw->index({1, 0}).item<std::uint8_t>(), 34);
}

TEST(GgufFile, RefusesDamagedFiles) {
  auto good = sample_file();
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // Builds a file with one tensor and no metadata, so the default alignment of 32 applies. The
  // size of the data section is passed separately from the dimensions, which lets a row promise
  // more data than it supplies.
  auto with_tensor = [](std::vector<std::uint64_t> ne, std::uint32_t type, std::uint64_t offset, std::size_t data) {
    GgufBuilder b;
    b.header(1, 0).tensor("t", std::move(ne), type, offset).align(32);
    std::vector<std::uint8_t> zeros(data);
    return b.data(zeros.data(), zeros.size()).bytes();
  };
  // Each row should fail for its own reason, so the rest of the image is kept valid up to that
  // point. The cut at byte 90 lands inside the key `general.alignment`, whose text starts at byte
  // 76. In "past end", 32 bytes at offset 32 need 64 and only 32 exist. The duplicate `b` has `a`
  // between its copies, so comparing neighbours would not find it.
  std::vector<Case> cases = {
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1), "GGUF tensor `q` runs past the end"},
      {"cut in metadata", std::vector<std::uint8_t>(good.begin(), good.begin() + 90), "GGUF file ends inside"},
      {"bad magic", GgufBuilder().raw<std::uint32_t>(0x12345678).raw<std::uint32_t>(3).bytes(), "bad magic"},
      {"version 4", GgufBuilder().header(0, 0, 4).bytes(), "gguf: unsupported magic/version GGUF/4"},
      {"version 0", GgufBuilder().header(0, 0, 0).bytes(), "gguf: unsupported magic/version GGUF/0"},
      {"huge count", GgufBuilder().header(1ull << 60, 0).bytes(), "GGUF tensor count 1152921504606846976 exceeds"},
      {"unknown type", with_tensor({4}, 99, 0, 16), "GGUF tensor `t` has unknown type 99"},
      {"partial block", with_tensor({16}, 8, 0, 64), "not a whole number of Q8_0 blocks"},
      {"misaligned", with_tensor({4}, 0, 4, 32), "offset 4 not aligned to 32"},
      {"past end", with_tensor({8}, 0, 32, 32), "runs past the end of the file"},
      {"too many dims", with_tensor({1, 1, 1, 1, 1}, 0, 0, 4), "has 5 dimensions"},
      {"huge array",
       GgufBuilder().header(0, 1).str("a").raw<std::uint32_t>(9).raw<std::uint32_t>(0).raw<std::uint64_t>(1ull << 40).bytes(),
       "has 1099511627776 elements, more than the file holds"},
      {"duplicate key",
       GgufBuilder().header(0, 3).str("b").raw<std::uint32_t>(0).raw<std::uint8_t>(1).str("a").raw<std::uint32_t>(0)
           .raw<std::uint8_t>(2).str("b").raw<std::uint32_t>(0).raw<std::uint8_t>(3).bytes(),
       "duplicate GGUF metadata key `b`"},
      {"boolean 2 in an array",
       GgufBuilder().header(0, 1).str("flags").raw<std::uint32_t>(9).raw<std::uint32_t>(7).raw<std::uint64_t>(2)
           .raw<std::uint8_t>(1).raw<std::uint8_t>(2).bytes(),
       "GGUF metadata `flags` has boolean byte 2"},
  };
  for (const auto& c : cases) {
    auto file = GgufFile::from_bytes(c.bytes);
    // Stops at the first file that is accepted, since there is no error to read from it in the
    // next check.
    ASSERT_FALSE(file) << c.what;
    EXPECT_NE(file.error().to_string().find(c.error), std::string::npos) << c.what << ": " << file.error().to_string();
  }

  GgufBuilder overlap;
  // Both tensors claim the same 32 bytes. Each is aligned and fits the file when looked at alone,
  // so only a comparison between tensors can refuse them.
  overlap.header(2, 0).tensor("a", {8}, 0, 0).tensor("b", {8}, 0, 0).align(32);
  std::vector<std::uint8_t> zeros(32);
  auto file = GgufFile::from_bytes(overlap.data(zeros.data(), zeros.size()).bytes());
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().to_string().find("overlaps"), std::string::npos);
}

// A vocabulary the size of a real model's (150,000 strings with their scores
// and types) beside an 8 MiB array of bytes: everything reads back, and what
// the reader keeps stays near the file's own size. Each element once cost
// about 48 bytes, a u8 as much as a string: some 400 MB here.
TEST(GgufFile, KeepsMetadataArraysCompactly) {
  constexpr std::uint64_t kTokens = 150'000;
  constexpr std::uint64_t kBytes = std::uint64_t{8} << 20;
  GgufBuilder b;
  b.header(0, 4);
  b.str("tokenizer.ggml.tokens").raw<std::uint32_t>(9).raw<std::uint32_t>(8).raw(kTokens);
  for (std::uint64_t i = 0; i < kTokens; ++i) b.str("tok" + std::to_string(i));
  b.str("tokenizer.ggml.scores").raw<std::uint32_t>(9).raw<std::uint32_t>(6).raw(kTokens);
  for (std::uint64_t i = 0; i < kTokens; ++i) b.raw(-static_cast<float>(i));
  b.str("tokenizer.ggml.token_type").raw<std::uint32_t>(9).raw<std::uint32_t>(5).raw(kTokens);
  for (std::uint64_t i = 0; i < kTokens; ++i) b.raw<std::int32_t>(i % 3 == 0 ? 3 : 1);
  b.str("blob").raw<std::uint32_t>(9).raw<std::uint32_t>(0).raw(kBytes);
  std::vector<std::uint8_t> bytes = b.bytes();
  // The blob's elements are appended here in one step instead of through the builder. That works
  // only because `blob` is the last entry and there are no tensors after it.
  bytes.resize(bytes.size() + kBytes, 0xAB);
  const std::size_t file_size = bytes.size();

  // Measuring starts once the image exists, and the image is then moved in, so the growth is the
  // reader's own and not the cost of building the input.
  velumi::testing::PeakMemory peak;
  auto file = GgufFile::from_bytes(std::move(bytes));
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_LT(peak.growth_bytes(), 2 * file_size);

  const GgufArray* tokens = file->find_metadata("tokenizer.ggml.tokens")->as_array();
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), kTokens);
  EXPECT_EQ(*(*tokens)[0].as_string(), "tok0");
  EXPECT_EQ(*(*tokens)[kTokens - 1].as_string(), "tok149999");
  const GgufArray* scores = file->find_metadata("tokenizer.ggml.scores")->as_array();
  // The scores are stored as 32-bit floats, but a single element comes back as a double.
  EXPECT_EQ(std::get<double>((*scores)[7].value), -7.0);
  EXPECT_EQ((*file->find_metadata("tokenizer.ggml.token_type")->as_array())[3].as_i64(), 3);
  const GgufArray* blob = file->find_metadata("blob")->as_array();
  ASSERT_EQ(blob->size(), kBytes);
  EXPECT_EQ((*blob)[kBytes - 1].as_u64(), 0xABu);
}

// Parses a file whose 64 MiB array cannot be had under an address space
// capped 32 MiB above what is in use; exits 0 when the reader returned its
// error. An uncaught `std::bad_alloc` once aborted the process here.
[[noreturn]] void read_big_array_in_little_memory() {
  constexpr std::uint64_t kBytes = std::uint64_t{64} << 20;
  GgufBuilder b;
  b.header(0, 1).str("blob").raw<std::uint32_t>(9).raw<std::uint32_t>(0).raw(kBytes);
  std::vector<std::uint8_t> bytes = b.bytes();
  bytes.resize(bytes.size() + kBytes);
  // The cap comes after the 64 MiB image is built, so the allocation that fails is one made by the
  // reader. Set earlier, it would make the `resize` above fail instead.
  const velumi::testing::AddressSpaceCap cap(std::uint64_t{32} << 20);
  auto file = GgufFile::from_bytes(std::move(bytes));
  // The death test matches its pattern against stderr, so the message has to be printed there
  // before the exit.
  std::fprintf(stderr, "%s\n", file ? "read" : file.error().to_string().c_str());
  std::exit(!file && file.error().to_string() == "failed to read GGUF file: out of memory" ? 0 : 1);
}

TEST(GgufFileDeathTest, RunningOutOfMemoryIsTheReadersError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers need the address space this test takes away";
#endif
  GTEST_FLAG_SET(death_test_style, "fast");
  // The statement runs in a child process, so the cap ends with it and the other tests keep their
  // memory.
  EXPECT_EXIT(read_big_array_in_little_memory(), ::testing::ExitedWithCode(0), "out of memory");
}

// Tensors without elements read whether their data is aligned for their
// type or not (with alignment 1 the data section starts at an odd offset, so
// the reader copies, and an empty copy has no buffer to copy into).
TEST(GgufFile, ReadsTensorsWithoutElements) {
  struct Row {
    const char* what;
    std::uint32_t alignment;
    const char* name;  // its length sets where the data section starts
    std::vector<std::uint64_t> ne;
    std::uint32_t type;
    Shape shape;
  };
  // The byte positions follow from the layout: 24 for the header, 33 for the alignment entry, then
  // 33 for a one-dimensional tensor named `e`, which makes 90. A second dimension adds 8 and a
  // longer name 1, which makes 99. Neither is a multiple of its type's size, 4 and 2. In the last
  // row 98 is padded to 128, the aligned case.
  const Row rows[] = {
      {"F32 [0] at byte 90", 1, "e", {0}, 0, {0}},
      {"F16 [0, 3] at byte 99", 1, "ee", {3, 0}, 1, {0, 3}},
      {"F32 [2, 0] at byte 128", 32, "e", {0, 2}, 0, {2, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    GgufBuilder b;
    b.header(1, 1).str("general.alignment").raw<std::uint32_t>(4).raw(row.alignment);
    b.tensor(row.name, row.ne, row.type, 0).align(row.alignment);
    auto file = GgufFile::from_bytes(b.bytes());
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_EQ(file->tensor_info(row.name)->byte_size, 0u);
    auto tensor = file->fetch(row.name, &row.shape);
    ASSERT_TRUE(tensor) << tensor.error().to_string();
    EXPECT_EQ(tensor->sizes().vec(), row.shape);
    EXPECT_EQ(tensor->numel(), 0);
  }
}

}  // namespace
}  // namespace velumi::ml
