/*
 * Installs the pinned ZLUDA release when needed and activates it in the current process. install
 * looks up the SDK and hands it to install_release, which runs install_files only if the package
 * folder does not pass the installed check, then always goes on to activate unless that phase
 * failed. The marker text ties the two phases together: it is written after unpacking and compared
 * at the next start. Errors travel up through Result until install turns them into a warning.
 */
#include "runtime/zluda/zluda_package.h"

#include <cstdlib>

#include "base/log/log.h"
#include "runtime/downloads/archive_extraction.h"
#include "runtime/downloads/install_marker.h"
#include "runtime/downloads/sha256_file.h"
#include "runtime/http/service_endpoints.h"
#include "runtime/library/runtime_library_loading.h"
#include "runtime/runtime_manager.h"
#include "runtime/zluda/hip_sdk.h"
#include "runtime/zluda/zluda_active.h"

namespace velumi::runtime::zluda {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kZludaPackageLog = "velumi_runtime::zluda::platform";
constexpr std::string_view kHipSdkPage = "https://www.amd.com/en/developer/resources/rocm-hub/hip-sdk.html";

fs::path zluda_package_dir(const RuntimeManager& runtime) { return runtime.runtime_dir() / "zluda"; }

Result<void> install_files(const RuntimeManager& runtime, const ZludaRelease& release,
                           const std::string& releases_base, const fs::path& dir) {
  VELUMI_TRY(reset_package_dir(dir));
  if (!is_sha256_hex(release.sha256))
    return fail("no SHA-256 digest is fixed in this build for `{}`", release.asset);
  const std::string url = fmt::format("{}/tarnby/ZLUDA/releases/download/{}/{}", releases_base, release.tag,
                                      release.asset);
  auto archive = runtime.downloads().download(url, release.asset);
  if (!archive) return fail(Error("failed to download `{}`", url).caused_by(archive.error()));
  // The digest is checked before extraction, so an archive that does not match is never unpacked
  // into the package folder.
  VELUMI_TRY(verify_sha256_file(*archive, release.sha256));
  // Only ".zip" selects the zip reader; an asset name with any other ending is unpacked as a
  // gzipped tar.
  const ArchiveKind kind = release.asset.ends_with(".zip") ? ArchiveKind::zip : ArchiveKind::tar_gz;
  VELUMI_TRY(extract_archive(*archive, dir, kind, release.libraries));
  // The marker comes last: a failure in an earlier step returns before it is written, so a
  // half-filled folder is not recorded as complete.
  return write_install_marker(dir, marker_text(release));
}

Result<void> activate(const ZludaRelease& release, const fs::path& dir, const std::optional<fs::path>& hip_sdk) {
  if (!hip_sdk)
    return fail("HIP SDK not found. Set `HIP_PATH` or install the AMD HIP SDK from `{}`.", kHipSdkPage);
  // The ZLUDA libraries look for the HIP runtime through `HIP_PATH`: point it
  // at the SDK found, which may be one of the fixed candidates.
  setenv("HIP_PATH", hip_sdk->c_str(), 1);
  // Both folders are registered before the first preload, since the libraries loaded below may
  // depend on files in either of them.
  VELUMI_TRY(add_runtime_dll_directory(*hip_sdk / "lib"));
  VELUMI_TRY(add_runtime_dll_directory(dir));
  for (const std::string& library : release.libraries) {
    auto loaded = VELUMI_TRY_VALUE(preload_runtime_library(dir / library));
    // Ownership of the handle is given up so that the end of this iteration does not unload the
    // library, which has to stay for the life of the process.
    loaded.release();
  }
  // Reached only when every library in the list has loaded; an earlier failure returns with the
  // flag unchanged, though `HIP_PATH` has already been set.
  mark_active();
  log::info(kZludaPackageLog, fmt::format("Experimental ZLUDA {} support enabled", release.tag));
  return {};
}

}  // namespace

const ZludaRelease& zluda_release() {
  // The digest of the Linux asset is not fixed in this build yet: an
  // install stops before downloading an archive it could not verify.
  static const ZludaRelease kRelease{
      .tag = "v6-preview.77",
      .asset = "zluda-linux-6e2bd0a.tar.gz",
      .sha256 = "",
      .libraries = {"libnvcudart_hybrid.so", "libcuda.so.1", "libcublasLt.so.13", "libcublas.so.13",
                    "libcufft.so.12", "libcudnn.so.9"},
  };
  return kRelease;
}

// For the pinned release this gives
// "zluda;tag=v6-preview.77;asset=zluda-linux-6e2bd0a.tar.gz;extract=5". Raising kExtractRevision
// changes the text for the same asset, so folders unpacked under the old revision stop matching.
std::string marker_text(const ZludaRelease& release) {
  return fmt::format("zluda;tag={};asset={};extract={}", release.tag, release.asset, kExtractRevision);
}

Result<bool> is_installed(const RuntimeManager& runtime) {
  return package_installed(zluda_package_dir(runtime), marker_text(), zluda_release().libraries);
}

Result<void> install_release(const RuntimeManager& runtime, const ZludaRelease& release,
                             const std::string& releases_base, const std::optional<fs::path>& hip_sdk) {
  const fs::path dir = zluda_package_dir(runtime);
  if (!package_installed(dir, marker_text(release), release.libraries))
    VELUMI_TRY(install_files(runtime, release, releases_base, dir));
  // Activation runs on both paths because the environment and the loaded libraries belong to this
  // process, not to the installed folder. A missing SDK is reported only here, after the install
  // phase.
  return activate(release, dir, hip_sdk);
}

Result<void> install(const RuntimeManager& runtime) {
  auto done = install_release(runtime, zluda_release(), service_endpoints().releases, find_hip_sdk());
  if (!done)
    log::warn(kZludaPackageLog,
              fmt::format("ZLUDA runtime is unavailable: {}; the models that need the GPU back-end run "
                          "on the CPU instead.",
                          done.error().to_string()));
  return {};
}

}  // namespace velumi::runtime::zluda
