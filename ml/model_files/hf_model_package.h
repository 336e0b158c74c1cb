#pragma once
// Model packages: one installable package per model repository file, so that
// the package registry can tell whether a model file is present and fetch it.
// Engines do not depend on packages; they fetch what they need when loaded.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error/error.h"
#include "ml/model_files/model_file_source.h"

namespace velumi::ml {

struct HfModelPackage {
  std::string_view id;  // "model:<package>:<role>"
  std::uint32_t order = 0;
  std::string_view repository;
  std::string_view file_name;
  bool enabled = true;
  bool model_package = true;
  // Model packages are never installed at start-up.
  bool prepare_at_startup = false;
};

// Whether the file is in the Hugging Face cache under `data_root`
// ("models/huggingface") for the "main" revision. Never fails: any problem
// reading the cache answers false.
bool is_installed(const HfModelPackage& package, const std::filesystem::path& data_root);

// Fetches the file through `files` (a cached file is used as it is); the path
// is not kept.
Result<void> install(const HfModelPackage& package, const ModelFileSource& files);

}  // namespace velumi::ml
