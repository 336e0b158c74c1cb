#pragma once
// The runtime manager: the one record through which the program reaches
// its runtime: the data path under which runtime packages ("runtime") and
// model files ("models") live, the download service, the package registry
// and the CPU-only switch. Built once at start-up and shared (through
// shared_ptr) by the application, the server state, every engine loader
// and every package operation; never changed after construction.
//
//   auto runtime = VELUMI_TRY_VALUE(build_runtime_manager(config.data.path, cli.cpu, http));
//   auto failures = VELUMI_TRY_VALUE(prepare(*runtime));   // every start
//
// `prepare` creates the runtime and model directories and installs the
// runtime packages flagged for start-up that are enabled here, in registry
// order. A package that fails does not stop the others or the start: its
// failure is returned, logged and published as a failed progress record
// under the package's identifier, and it can be installed again later
// through the download route.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "runtime/downloads/downloads.h"
#include "runtime/http/http_client.h"
#include "runtime/packages/package_registry.h"

namespace velumi::runtime {

class RuntimeManager {
 public:
  RuntimeManager(std::filesystem::path root, Downloads downloads, std::shared_ptr<const PackageRegistry> registry,
                 bool cpu_only);

  // Absolute: cache links written below it must not depend on the working directory.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
  std::filesystem::path models_dir() const { return root_ / "models"; }
  // A copy sharing the client, the progress channel and the console display.
  Downloads downloads() const { return downloads_; }
  // A copy whose downloads stop when `cancel` is cancelled (see
  // `Downloads::with_cancellation`); what a cancellable install is given.
  RuntimeManager with_download_cancellation(sync::CancellationToken cancel) const;
  sync::Subscriber<DownloadProgress> subscribe_downloads() const { return downloads_.subscribe(); }
  const PackageRegistry& registry() const { return *registry_; }
  bool cpu_only() const { return cpu_only_; }

 private:
  std::filesystem::path root_;
  Downloads downloads_;
  std::shared_ptr<const PackageRegistry> registry_;
  bool cpu_only_;
};

// What tests change: the client's clock and random source, download tuning.
struct RuntimeOptions {
  HttpClientOptions client;
  Downloads::Tuning tuning;
};

// Makes no directory and no request. Fails only when the HTTP client
// cannot be built (its error unchanged).
Result<std::shared_ptr<RuntimeManager>> build_runtime_manager(const std::filesystem::path& data_path, bool cpu_only,
                                                              HttpSettings http, RuntimeOptions options = {});

struct PackageFailure {
  std::string id;
  Error error;  // under "failed to prepare package `{id}`"
};

// Creates "runtime", "runtime/.downloads", "models", "models/huggingface"
// (the first failure is the error: "failed to create `{}`"), then installs
// each package of the manager's registry that is flagged for start-up and
// enabled, one after another. Returns the packages that failed.
Result<std::vector<PackageFailure>> prepare(const RuntimeManager& runtime);

}  // namespace velumi::runtime
