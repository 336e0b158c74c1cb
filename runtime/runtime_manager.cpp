/*
 * Turns a data path into a shared manager, then prepares its directories and start-up packages.
 * build_runtime_manager settles the root path first, because the download service is created with
 * directories below it. prepare then works on the finished manager: a directory that cannot be
 * created ends it with an error, while a package failure is collected and the loop goes on.
 */
#include "runtime/runtime_manager.h"

#include <system_error>

#include "base/log/log.h"

namespace velumi::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuntimeManagerLog = "velumi_runtime::runtime";

}  // namespace

RuntimeManager::RuntimeManager(fs::path root, Downloads downloads, std::shared_ptr<const PackageRegistry> registry,
                               bool cpu_only)
    : root_(std::move(root)), downloads_(std::move(downloads)), registry_(std::move(registry)), cpu_only_(cpu_only) {}

// The copy shares the registry through its shared_ptr and differs in downloads_ alone; this
// manager keeps its own download service unchanged.
RuntimeManager RuntimeManager::with_download_cancellation(sync::CancellationToken cancel) const {
  RuntimeManager copy = *this;
  copy.downloads_ = downloads_.with_cancellation(std::move(cancel));
  return copy;
}

Result<std::shared_ptr<RuntimeManager>> build_runtime_manager(const fs::path& data_path, bool cpu_only,
                                                              HttpSettings http, RuntimeOptions options) {
  std::error_code ec;
  fs::path root = fs::absolute(data_path, ec);
  // If no absolute form can be found, the path is used as given instead of failing the build.
  if (ec) root = data_path;
  // Works on the text without reading the disk: `/srv/app/../data` becomes `/srv/data`, and
  // symbolic links are not resolved.
  root = root.lexically_normal();
  auto downloads = VELUMI_TRY_VALUE(Downloads::create(root / "runtime" / ".downloads", root / "models" / "huggingface",
                                                      http, std::move(options.client), options.tuning));
  return std::make_shared<RuntimeManager>(std::move(root), std::move(downloads), package_registry(), cpu_only);
}

Result<std::vector<PackageFailure>> prepare(const RuntimeManager& runtime) {
  for (const fs::path& dir : {runtime.runtime_dir(), runtime.runtime_dir() / ".downloads", runtime.models_dir(),
                              runtime.models_dir() / "huggingface"}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error("failed to create `{}`", dir.string()).caused_by(ec.message()));
  }
  std::vector<PackageFailure> failures;
  for (const PackageDescriptor* package : runtime.registry()) {
    if (!package->prepare_at_start || !package->enabled(runtime)) continue;
    auto installed = install_package(*package, runtime);
    if (installed) continue;
    // The reason shows the whole chain: a package's own outermost message
    // rarely says why it failed.
    std::string reason = installed.error().to_string();
    log::error(kRuntimeManagerLog, "failed to prepare package", {{"package", package->id}, {"error", reason}});
    auto reporter = runtime.downloads().reporter(package->id);
    reporter->emit({DownloadStatus::State::failed, reason});
    // Moves the error out of `installed`, so this has to come after `reason` was read from it.
    failures.push_back(
        {package->id, Error(std::move(installed.error())).context(fmt::format("failed to prepare package `{}`", package->id))});
  }
  return failures;
}

}  // namespace velumi::runtime
