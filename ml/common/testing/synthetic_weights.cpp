/*
 * Fills tensors of given names and shapes with repeatable pseudo-random numbers and stores them as
 * safetensors. synthetic_tensor produces the values, synthetic_weights converts them to the chosen
 * type, and the result goes to a plain path or into a temporary cache. TempHfCache owns its
 * folder: create makes it, a move hands it on and the destructor deletes it.
 */
#include "ml/common/testing/synthetic_weights.h"

#include <cstdlib>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "runtime/testing/hf_cache_files.h"

namespace velumi::ml::testing {
namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t fnv1a(std::string_view text, std::uint64_t hash = 0xCBF29CE484222325ull) {
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

std::string hex_id(std::uint64_t a, std::uint64_t b, std::size_t digits) {
  // Three words give 48 hex digits, the most a caller can ask for; create takes 40, the length of
  // a Git SHA-1 id.
  std::string text = fmt::format("{:016x}{:016x}{:016x}", a, b, a ^ (b * 31));
  return text.substr(0, digits);
}

}  // namespace

at::Tensor synthetic_tensor(const NamedShape& entry, std::uint64_t seed, float scale) {
  at::Tensor values = at::empty(entry.shape, at::TensorOptions().dtype(at::kFloat));
  float* data = values.data_ptr<float>();
  // The seed is mixed into the starting value of the hash; with seed 0 the state is the plain
  // FNV-1a hash of the name.
  std::uint64_t state = fnv1a(entry.name, seed ^ 0xCBF29CE484222325ull);
  bool variance = entry.name.ends_with("running_var");
  for (std::int64_t i = 0; i < values.numel(); ++i) {
    // 24 random bits give a float in [0, 1) exactly.
    float unit = static_cast<float>(splitmix64(state) >> 40) / 16777216.0f;
    // With unit 0.75 and scale 0.5 a weight is (1.5 - 1) * 0.5 = 0.25, while a variance is 1.25
    // whatever the scale.
    data[i] = variance ? 0.5f + unit : (2.0f * unit - 1.0f) * scale;
  }
  return values;
}

std::vector<TensorBytes> synthetic_weights(const std::vector<NamedShape>& shapes, const SyntheticOptions& options) {
  std::vector<TensorBytes> tensors;
  tensors.reserve(shapes.size());
  for (const auto& entry : shapes)
    tensors.push_back(tensor_bytes(entry.name, synthetic_tensor(entry, options.seed, options.scale), options.dtype));
  return tensors;
}

Result<void> write_synthetic_safetensors(const std::filesystem::path& path, const std::vector<NamedShape>& shapes,
                                         const SyntheticOptions& options) {
  return write_safetensors(path, synthetic_weights(shapes, options));
}

Result<TempHfCache> TempHfCache::create() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velumi-hf-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and pattern holds
  // the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::from_errno("failed to create a temporary HF cache", errno));
  std::filesystem::path root(pattern);
  return TempHfCache(root, hex_id(fnv1a(pattern), 0x5EED, 40));
}

// cache_dir_ is built from the member root_, as the parameter has been moved from by then; root_
// must therefore stay declared before cache_dir_.
TempHfCache::TempHfCache(std::filesystem::path root, std::string commit)
    : root_(std::move(root)), cache_dir_(root_ / "models" / "huggingface"), commit_(std::move(commit)) {}

TempHfCache::TempHfCache(TempHfCache&& other) noexcept
    : root_(std::move(other.root_)), cache_dir_(std::move(other.cache_dir_)), commit_(std::move(other.commit_)) {
  // A moved-from path has no guaranteed value. Clearing it tells the destructor that there is
  // nothing to delete, so the folder stays for its new owner.
  other.root_.clear();
}

TempHfCache::~TempHfCache() {
  if (root_.empty()) return;
  std::error_code ec;
  // The overload with an error code reports a failed removal without throwing, which in a
  // destructor would end the program.
  std::filesystem::remove_all(root_, ec);
}

Result<std::filesystem::path> TempHfCache::add_file(std::string_view repository, std::string_view file_name,
                                                    const std::vector<std::uint8_t>& content) {
  return runtime::testing::add_hf_cache_file(cache_dir_, commit_, repository, file_name, content);
}

Result<std::filesystem::path> TempHfCache::add_synthetic_safetensors(std::string_view repository,
                                                                     std::string_view file_name,
                                                                     const std::vector<NamedShape>& shapes,
                                                                     const SyntheticOptions& options) {
  return add_file(repository, file_name, encode_safetensors(synthetic_weights(shapes, options)));
}

}  // namespace velumi::ml::testing
