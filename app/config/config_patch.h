#pragma once
// ConfigPatch: a sparse change to the configuration, as the settings screen
// sends it. Every member left out of the patch is absent (std::nullopt) and
// leaves its setting alone; the provider list, when present, replaces the
// whole list in the patch's order. `AppConfig::apply_patch` applies it.
//
// The JSON reader of this record (camelCase member names: `connectTimeout`,
// `fontDetector`, `baseUrl`, `apiKey`, ...) lives with the wire records; this
// header holds only the record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/secrets/secret_text.h"

namespace velumi::app::config {

struct DataConfigPatch {
  std::optional<std::string> path;  // wire: "path"
};

struct HttpConfigPatch {
  std::optional<std::uint64_t> connect_timeout;  // wire: "connectTimeout", seconds
  std::optional<std::uint64_t> read_timeout;     // wire: "readTimeout", seconds
  std::optional<std::uint32_t> max_retries;      // wire: "maxRetries"
};

struct PipelineConfigPatch {
  std::optional<std::string> detector;          // wire: "detector"
  std::optional<std::string> font_detector;     // wire: "fontDetector"
  std::optional<std::string> segmenter;         // wire: "segmenter"
  std::optional<std::string> bubble_segmenter;  // wire: "bubbleSegmenter"
  std::optional<std::string> ocr;               // wire: "ocr"
  std::optional<std::string> translator;        // wire: "translator"
  std::optional<std::string> inpainter;         // wire: "inpainter"
  std::optional<std::string> renderer;          // wire: "renderer"
};

struct ProviderPatch {
  std::string id;                   // wire: "id"
  std::optional<std::string> base_url;  // wire: "baseUrl"
  // wire: "apiKey". "[REDACTED]" (exactly) or absent: keep the stored key;
  // empty: no key; anything else: this key, untrimmed.
  std::optional<runtime::SecretText> api_key;
};

struct ConfigPatch {
  std::optional<DataConfigPatch> data;
  std::optional<HttpConfigPatch> http;
  std::optional<PipelineConfigPatch> pipeline;
  std::optional<std::vector<ProviderPatch>> providers;
};

}  // namespace velumi::app::config
