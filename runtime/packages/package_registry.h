#pragma once
// The registry of everything the program installs under its data path: the
// runtime packages ("runtime:<name>") and one model package per model file
// ("model:<package>:<role>"). Each component declares its packages next to
// its code as static records that register themselves before `main` runs;
// nobody lists them centrally.
//
//   const PackageRegistration registered{PackageDescriptor{...}};
//
// Model files register through `VELUMI_REGISTER_MODEL_PACKAGES` (see
// ml/model_files/hf_model_package.h). The registry is sorted by order, then
// identifier; a duplicate identifier stops the process with "duplicate
// runtime package id registered".

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace velumi::runtime {

class RuntimeManager;

struct PackageDescriptor {
  std::string id;
  // Whether the package applies to this machine and set-up.
  std::function<bool(const RuntimeManager&)> enabled;
  // Whether the package is complete on disk.
  std::function<Result<bool>(const RuntimeManager&)> is_installed;
  // Brings the package onto disk when it is missing or incomplete (a runtime
  // package then also makes its libraries loadable). Blocks until done.
  std::function<Result<void>(const RuntimeManager&)> install;
  std::uint32_t order = 0;
  bool is_model = false;
  // Installed by the start-up preparation (the runtime packages).
  bool prepare_at_start = false;
};

// Submits a record to the process-wide package list; meant for static objects.
class PackageRegistration {
 public:
  explicit PackageRegistration(PackageDescriptor descriptor);
};

class PackageRegistry {
 public:
  explicit PackageRegistry(std::vector<const PackageDescriptor*> sorted) : sorted_(std::move(sorted)) {}

  // Registry order: ascending order, then identifier byte by byte.
  auto begin() const { return sorted_.begin(); }
  auto end() const { return sorted_.end(); }
  std::size_t size() const { return sorted_.size(); }
  // The descriptor of exactly this identifier, or null.
  const PackageDescriptor* find(std::string_view id) const;

 private:
  std::vector<const PackageDescriptor*> sorted_;  // registered records live for the process
};

// A new registry from every registered record.
std::shared_ptr<const PackageRegistry> package_registry();

// A registry from the given records (sorted here); stops the process on a
// duplicate identifier.
std::shared_ptr<const PackageRegistry> build_package_registry(std::vector<const PackageDescriptor*> records);

// Runs the package's install; installs of one package never overlap (a
// second caller waits for the first to end, then runs its own, which finds
// the package complete).
Result<void> install_package(const PackageDescriptor& package, const RuntimeManager& runtime);

}  // namespace velumi::runtime
