#pragma once
// Model packages: one installable package per model repository file, so that
// the package registry can tell whether a model file is present and fetch it.
// Engines do not depend on packages; they fetch what they need when loaded.
//
// A model declares its rows next to its code and registers them once:
//
//   constexpr HfModelPackage kPackages[] = {
//       {.id = "model:my-model:weights", .order = 300, .repository = kRepository, .file_name = "model.safetensors"},
//   };
//   VELUMI_REGISTER_MODEL_PACKAGES(kPackages);
//
// Registered rows are enabled, not installed at start, installed when the
// file is in the model cache, and installed by fetching that one file.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "ml/model_files/model_file_source.h"
#include "runtime/packages/package_registry.h"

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

// The package registry's record of a row.
runtime::PackageDescriptor package_descriptor(const HfModelPackage& package);

// Registers rows with the package registry; for static objects (use the macro).
class ModelPackageRegistration {
 public:
  explicit ModelPackageRegistration(std::span<const HfModelPackage> packages);

 private:
  std::vector<runtime::PackageRegistration> registrations_;
};

}  // namespace velumi::ml

#define VELUMI_MODEL_PACKAGES_CONCAT_(a, b) a##b
#define VELUMI_MODEL_PACKAGES_NAME_(counter) VELUMI_MODEL_PACKAGES_CONCAT_(velumi_model_packages_, counter)
// At namespace scope, once per array of rows.
#define VELUMI_REGISTER_MODEL_PACKAGES(rows) \
  [[maybe_unused]] static const ::velumi::ml::ModelPackageRegistration VELUMI_MODEL_PACKAGES_NAME_(__COUNTER__){rows}
