#pragma once
// The 48-pixel line recogniser's "config.json" and its three model files.
// All thirteen members are required (the array form lists them in
// declaration order); unknown members are skipped. `num_heads`,
// `pad_token_id` and `dictionary_file` are read but not used by recognition.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/read.h"
#include "ml/model_files/hf_model_package.h"

namespace velumi::ml {

struct Mit48pxConfig {
  std::uint32_t text_height = 0;  // strip height in pixels
  std::uint32_t max_width = 0;    // widest scaled strip before padding; at least 1 to load
  std::uint64_t embd_dim = 0;
  std::uint64_t num_heads = 0;
  std::uint64_t encoder_layers = 0;
  std::uint64_t decoder_layers = 0;
  std::uint64_t beam_size_default = 0;       // 0 decodes as 1
  std::uint64_t max_seq_length_default = 0;  // tokens after the start token
  std::uint32_t pad_token_id = 0;
  std::uint32_t bos_token_id = 0;
  std::uint32_t eos_token_id = 0;
  std::string space_token;
  std::string dictionary_file;

  bool operator==(const Mit48pxConfig&) const = default;
};

namespace mit48px_ocr {

inline constexpr std::string_view kLogTarget = "velumi_ml::mit48px_ocr";
inline constexpr std::string_view kRepository = "brightfen/mit48px-ocr";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kDictionaryFile = "alphabet-all-v7.txt";
inline constexpr std::string_view kWeightsFile = "model.safetensors";

// "model:mit48px-ocr:config", "…:dictionary", "…:weights" (orders 210–212).
std::span<const HfModelPackage> model_packages();

}  // namespace mit48px_ocr

// Reads the whole file ("failed to read {path}") and parses one record,
// nothing but whitespace after it ("failed to parse {path}").
Result<Mit48pxConfig> load_mit48px_config(const std::filesystem::path& path);

}  // namespace velumi::ml

template <>
struct velumi::json::Reader<velumi::ml::Mit48pxConfig> {
  static velumi::ml::Mit48pxConfig read(Source& src);
};
