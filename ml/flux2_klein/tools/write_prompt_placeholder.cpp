// Writes the placeholder of the fixed prompt embedding that the build embeds
// when no real one is supplied: a safetensors file of exactly the carried
// format (one F32 tensor "prompt_embeds" [1, 512, 7680]) whose values come
// from a seeded SplitMix64 stream, so every build embeds the same bytes.
// Every value is non-zero and finite, so every token row is too.
//
//   velumi-prompt-placeholder <output path>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kSeed = 0x466c75783250726full;
constexpr std::size_t kValues = std::size_t{512} * 7680;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output path>\n", argv[0]);
    return 2;
  }
  std::string header = R"({"prompt_embeds":{"dtype":"F32","shape":[1,512,7680],"data_offsets":[0,15728640]}})";
  header.resize(88, ' ');
  std::vector<std::uint8_t> bytes(8 + header.size() + kValues * sizeof(float));
  std::uint64_t length = header.size();
  std::memcpy(bytes.data(), &length, 8);  // little-endian hosts only, as the format
  std::memcpy(bytes.data() + 8, header.data(), header.size());
  std::uint64_t state = kSeed;
  for (std::size_t i = 0; i < kValues; ++i) {
    // Magnitudes in [2⁻²⁴, 0.5), either sign: never zero.
    const std::uint64_t r = splitmix64(state);
    float magnitude = static_cast<float>((r >> 40) + 1) * 0x1p-25f;
    float value = (r & 1) ? -magnitude : magnitude;
    std::memcpy(bytes.data() + 96 + i * sizeof(float), &value, sizeof value);
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
    std::fprintf(stderr, "failed to write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
