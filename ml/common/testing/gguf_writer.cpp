/*
 * Builds a GGUF file in memory and optionally writes it to disk. GgufBytes appends values to one
 * growing buffer and knows the version, which sets the width of counts. encode_gguf writes the
 * header, the metadata and the tensor table, then the data in the same order, because the offsets
 * in the table are computed before any data is appended.
 */
#include "ml/common/testing/gguf_writer.h"

#include <fstream>

namespace velumi::ml::testing {
namespace {

constexpr std::size_t kAlignment = 32;

class GgufBytes {
 public:
  explicit GgufBytes(std::uint32_t version) : version_(version) {}

  template <class T>
  void raw(T value) {
    // Values are copied in the byte order of the host.
    auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
  }
  // Version 1 writes counts and lengths in 32 bits.
  void count(std::uint64_t n) {
    // Dimensions and string lengths go through here too, while tensor offsets are written with raw
    // and stay 64 bits wide in version 1.
    if (version_ == 1)
      raw(static_cast<std::uint32_t>(n));
    else
      raw(n);
  }
  void text(std::string_view s) {
    count(s.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  void pad() {
    while (bytes_.size() % kAlignment) bytes_.push_back(0);
  }
  void append(const std::vector<std::uint8_t>& data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::uint32_t version_;
  std::vector<std::uint8_t> bytes_;
};

// Rounds up to the alignment: 33 becomes 64, while 0 and 32 stay as they are.
std::uint64_t padded(std::uint64_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

}  // namespace

std::vector<std::uint8_t> encode_gguf(const std::vector<GgufTensorBytes>& tensors, std::uint32_t version,
                                      const std::vector<std::pair<std::string, std::string>>& metadata) {
  GgufBytes out(version);
  out.raw<std::uint32_t>(0x46554747u);  // "GGUF"
  out.raw<std::uint32_t>(version);
  out.count(tensors.size());
  out.count(metadata.size());
  for (const auto& [key, value] : metadata) {
    out.text(key);
    out.raw<std::uint32_t>(8);  // string
    out.text(value);
  }
  std::uint64_t offset = 0;
  for (const auto& t : tensors) {
    out.text(t.name);
    out.raw<std::uint32_t>(static_cast<std::uint32_t>(t.shape.size()));
    // Reversed, so a matrix of shape {2, 3} is written as 3, then 2.
    for (auto it = t.shape.rbegin(); it != t.shape.rend(); ++it) out.count(static_cast<std::uint64_t>(*it));
    out.raw<std::uint32_t>(t.ggml_type);
    out.raw<std::uint64_t>(offset);
    // Offsets count from the start of the data section and must advance exactly as the append and
    // pad loop below does.
    offset += padded(t.data.size());
  }
  // Once the section starts on a multiple of 32, padding the whole buffer after each tensor adds
  // the same bytes that padded counted.
  out.pad();
  for (const auto& t : tensors) {
    out.append(t.data);
    out.pad();
  }
  return out.take();
}

Result<void> write_gguf(const std::filesystem::path& path, const std::vector<GgufTensorBytes>& tensors,
                        std::uint32_t version, const std::vector<std::pair<std::string, std::string>>& metadata) {
  auto bytes = encode_gguf(tensors, version, metadata);
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) return fail("failed to write GGUF `{}`", path.string());
  return {};
}

}  // namespace velumi::ml::testing
