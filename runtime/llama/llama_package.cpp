/*
 * Installs the llama.cpp shared libraries of the build that suits this machine and loads them into
 * the process. `install` selects a variant, plans which listed libraries the sources can supply,
 * compares the package directory with that plan, refills the directory when they differ, then adds
 * it to the search directories and preloads the planned files. `is_installed` makes the same
 * comparison but neither copies nor loads. Both carry one `VerifiedFiles` record through the
 * checks, which spares hashing files that have not changed. The marker is written after the last
 * copy, so a refill that fails midway never reaches it.
 */
#include "runtime/llama/llama_package.h"

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/log/log.h"
#include "runtime/cuda/cuda_driver.h"
#include "runtime/downloads/install_marker.h"
#include "runtime/downloads/sha256_file.h"
#include "runtime/downloads/verified_files.h"
#include "runtime/library/runtime_library_loading.h"
#include "runtime/runtime_manager.h"
#include "runtime/zluda/hip_sdk.h"

#ifndef VELUMI_LLAMA_CPP_NPM_DIR_DEFAULT
#define VELUMI_LLAMA_CPP_NPM_DIR_DEFAULT ""
#endif

namespace velumi::runtime::llama {

namespace fs = std::filesystem;

namespace {

// Compared with the number the driver query returns: 13010 passes, while 13000 falls short and
// gives the CPU build.
constexpr int kCudaBuildMinimumDriver = 13010;
constexpr std::string_view kMtmdDigestSuffix = ".sha256";
constexpr std::string_view kLlamaPackageLog = "velumi_runtime::llama";

// The views point at string literals, so copies of an entry, such as those in an `InstallPlan`,
// stay valid for the life of the process.
constexpr LlamaLibrary npm(std::string_view file, std::string_view sha256) {
  return {file, LibrarySource::npm_package, sha256};
}

// The npm package's libraries, in dependency order, then libmtmd.
constexpr LlamaLibrary kCpuLibraries[] = {
    npm("libggml-base.so", "db96480d66c13a27cdbeedd3e8073a50bea8e3aaaaf8d6ecddae804a4a567944"),
    npm("libggml.v0.9.0.so", "99fa3951a6267a01e7c2001268e0fc0411abcf63699f9bdb341afbc0184ebe2c"),
    npm("libggml-cpu-alderlake.so", "0bdc989d6328bdc1c07e2ba50207da23c345f2ce5e57faf87e13051b8647925a"),
    npm("libggml-cpu-cannonlake.so", "1404615842d302ed36ddba12e82ebd1649e371afd081a93184f5f5774da4ff31"),
    npm("libggml-cpu-cascadelake.so", "7643ab63b73112e53f0ba187990e1be0b60e146488b0fb5486ea056d23373729"),
    npm("libggml-cpu-cooperlake.so", "f4c702b2b889d4310ff4c9ba6ee64f8e8746c7ca4859561d970bb8d958860e8a"),
    npm("libggml-cpu-haswell.so", "d6a08afcf59eb11abd73e87567599d1b9902afc97fc34b08413b1e021f595d8a"),
    npm("libggml-cpu-icelake.so", "5e684fec610a49e62eed0f9ead391b6b9c8e38d0aee1fdce2a2e931de8b4c7be"),
    npm("libggml-cpu-ivybridge.so", "a84e3a32da11f6ca61799d9b5fe87a623a2e0a3b9785dd95641eadcdc464b47b"),
    npm("libggml-cpu-piledriver.so", "0d4775b886aa76e48eedab11acb6807820fb94367397235802e9ef6df8ffc28f"),
    npm("libggml-cpu-sandybridge.so", "0b23033d8a9e70fb3526f5f8e2747d7dab24d72caf3e7a98739a47ad9526b317"),
    npm("libggml-cpu-sapphirerapids.so", "599293cf9aa5d0d895cfd06e5cc68836c432377fd5082d46c3c23dca8ca092aa"),
    npm("libggml-cpu-skylakex.so", "b5fe520fc5084a09493a8aff84906fa43e244c5633cafc82405b5aeacd4947fb"),
    npm("libggml-cpu-sse42.so", "9e9f6c7aa9a391d12615102d7ed909821964af724290fd2359a3ff4afaa36d34"),
    npm("libggml-cpu-x64.so", "1aa3436aa84192e5906307a9ac2320f8971be48f5bbf8904abc32400832f5600"),
    npm("libggml-cpu-zen4.so", "58f251318f812490fff1c2eebc583a0e632b2efa3eff29b702f3a9751cd92020"),
    npm("libllama.v0.9.0.so", "b7b2e1bd2c0c3d913d2c8e22683cdd408069b1703f9d02cf3cc4e23003b067f7"),
    LlamaLibrary{"libmtmd.so", LibrarySource::mtmd_build, {}},
};

// A variable that is set but empty counts as unset and yields the fallback.
std::string env_or(const char* variable, std::string fallback) {
  const char* value = std::getenv(variable);
  return value && *value ? std::string(value) : std::move(fallback);
}

fs::path source_dir(const LlamaLibrary& library, const LlamaSources& sources) {
  return library.source == LibrarySource::npm_package ? sources.npm_libraries : sources.mtmd_build;
}

// The digest a library must have: the pinned one, or the one the libmtmd
// build recorded beside its output (none when there is no record).
std::optional<std::string> expected_digest(const LlamaLibrary& library, const LlamaSources& sources) {
  // A digest in the table wins, so the file beside the build is read only for an entry whose
  // `sha256` is empty.
  if (!library.sha256.empty()) return std::string(library.sha256);
  std::ifstream in(sources.mtmd_build / (std::string(library.file) + std::string(kMtmdDigestSuffix)));
  std::string digest;
  // Extraction stops at whitespace, so a line holding a digest followed by a file name still
  // yields the digest alone. A file that cannot be opened fails the same test as malformed text.
  if (!(in >> digest) || !is_sha256_hex(digest)) return std::nullopt;
  return digest;
}

// Hashes the library only when its identity changed since the last check
// that did; what a hash finds is recorded for the next start.
bool library_intact(const fs::path& dir, const LlamaLibrary& library, const LlamaSources& sources,
                    VerifiedFiles& verified) {
  const fs::path path = dir / library.file;
  const auto identity = file_identity(path);
  if (!identity) return false;
  auto expected = expected_digest(library, sources);
  if (!expected) return false;
  const std::string file(library.file);
  // The remembered digest is still compared with the expected one. If libmtmd is rebuilt and its
  // digest record changes, the old installed copy is rejected here without being hashed, although
  // its own identity is unchanged.
  if (auto known = verified.digest_if_unchanged(file, *identity)) return *known == *expected;
  auto digest = sha256_file(path);
  if (!digest) return false;
  // Recorded before the comparison, so a mismatching file is remembered too.
  verified.record(file, *identity, *digest);
  return *digest == *expected;
}

// Why the libmtmd build cannot be installed (the library or its digest
// record is missing), or nothing when it can. Without it the package still
// carries text generation; only the vision-language side is unavailable.
std::optional<std::string> mtmd_missing(const LlamaLibrary& library, const LlamaSources& sources) {
  std::error_code ec;
  const fs::path path = sources.mtmd_build / library.file;
  // The `error_code` overload does not throw: a path whose status cannot be read is reported as
  // missing.
  if (!fs::is_regular_file(path, ec)) return fmt::format("`{}` is missing", path.string());
  if (!expected_digest(library, sources))
    return fmt::format("`{}{}` holds no SHA-256 digest", path.string(), kMtmdDigestSuffix);
  return std::nullopt;
}

// The libraries to install from these sources, in list order, and the
// libmtmd build left out with the reason.
struct InstallPlan {
  std::vector<LlamaLibrary> libraries;
  // Set together with `skipped_reason`. One slot is enough while the table has a single
  // `mtmd_build` entry; a second one left out would overwrite the first.
  std::optional<LlamaLibrary> skipped;
  std::string skipped_reason;
};

// Looks only at the sources, never at the package directory. A missing npm library stays in the
// plan, so it makes `copy_verified` fail instead of being left out quietly.
InstallPlan plan_install(LlamaVariant variant, const LlamaSources& sources) {
  InstallPlan plan;
  for (const LlamaLibrary& library : libraries(variant)) {
    if (library.source == LibrarySource::mtmd_build) {
      if (auto reason = mtmd_missing(library, sources)) {
        plan.skipped = library;
        plan.skipped_reason = std::move(*reason);
        continue;
      }
    }
    plan.libraries.push_back(library);
  }
  return plan;
}

// Complete for the plan: marker, every planned library intact, and no copy
// of a library the plan leaves out (it could not be checked, so it must not
// be found and loaded by name).
bool build_intact(const fs::path& dir, LlamaVariant variant, const InstallPlan& plan, const LlamaSources& sources,
                  VerifiedFiles& verified) {
  // The marker comes first because it is the cheap test: a directory of another build is turned
  // down before any library is hashed.
  if (!marker_matches(dir, marker_text(variant))) return false;
  for (const LlamaLibrary& library : plan.libraries)
    if (!library_intact(dir, library, sources, verified)) return false;
  std::error_code ec;
  // For example, if libmtmd was installed earlier and its build folder has since been deleted, the
  // plan skips it, the old copy is found here, and the directory is refilled without it.
  if (plan.skipped && fs::exists(dir / plan.skipped->file, ec)) return false;
  return true;
}

// Copies one library into the package directory; the copy must carry the
// expected digest, or it is removed again. The copy's identity and digest
// are recorded, so the next start need not hash it.
Result<void> copy_verified(const LlamaLibrary& library, const LlamaSources& sources, const fs::path& dir,
                           VerifiedFiles& verified) {
  const fs::path from_dir = source_dir(library, sources);
  const fs::path from = from_dir / library.file;
  std::error_code ec;
  if (!fs::is_regular_file(from, ec))
    return fail("required library `{}` missing from `{}`", library.file, from_dir.string());
  // Looked up before copying, so a library without a digest leaves no staged file behind.
  auto expected = expected_digest(library, sources);
  if (!expected) return fail("no SHA-256 digest recorded for `{}`", from.string());
  // Copied beside its place and renamed over it: a library this process
  // already loaded keeps its old file, never one rewritten under it.
  const fs::path to = dir / library.file;
  // Staged in the same directory, so the rename stays within one file system and replaces the
  // target in one step. A leftover staged file is overwritten.
  const fs::path staged = dir / (std::string(library.file) + ".part");
  if (!fs::copy_file(from, staged, fs::copy_options::overwrite_existing, ec))
    return fail(Error("failed to copy `{}` to `{}`", from.string(), to.string()).caused_by(ec.message()));
  // Hashing the staged copy rather than the source catches a wrong source and a damaged copy
  // alike, and the file checked is the very one renamed into place.
  auto digest = sha256_file(staged);
  if (!digest || *digest != *expected) {
    fs::remove(staged, ec);
    if (!digest) return fail(Error("failed to verify `{}`", from.string()).caused_by(digest.error()));
    return fail(Error("`{}` does not have the SHA-256 digest fixed for it", from.string())
                    .caused_by(fmt::format("expected {}, found {}", *expected, *digest)));
  }
  fs::rename(staged, to, ec);
  if (ec) return fail(Error("failed to copy `{}` to `{}`", from.string(), to.string()).caused_by(ec.message()));
  // The identity is taken at the final path, where `library_intact` will look for it. Without an
  // identity nothing is recorded, and the next check hashes the file.
  if (auto identity = file_identity(to)) verified.record(std::string(library.file), *identity, *digest);
  return {};
}

}  // namespace

// The name goes into both the directory path and the marker, so changing it makes existing
// installs count as absent.
std::string_view variant_name(LlamaVariant variant) {
  return variant == LlamaVariant::linux_cuda13_x64 ? "linux-cuda13-x64" : "linux-cpu-x64";
}

// An empty span is the signal that a build is not carried; `select_variant`, `is_installed` and
// `install` all test for it.
std::span<const LlamaLibrary> libraries(LlamaVariant variant) {
  if (variant == LlamaVariant::linux_cpu_x64) return kCpuLibraries;
  return {};
}

LlamaSources default_sources() {
  const fs::path node_modules = env_or("VELUMI_LLAMA_CPP_NPM_DIR", VELUMI_LLAMA_CPP_NPM_DIR_DEFAULT);
  fs::path cache = env_or("XDG_CACHE_HOME", "");
  // A relative `XDG_CACHE_HOME` is ignored, as the XDG base directory rules ask. With `HOME` unset
  // as well, the cache becomes "/.cache".
  if (cache.empty() || cache.is_relative()) cache = fs::path(env_or("HOME", "/")) / ".cache";
  // The override is used as it stands, with no commit folder appended. The default path contains
  // the commit, so moving the pin looks in a new folder and does not pick up a build of the old
  // commit.
  const fs::path mtmd = env_or("VELUMI_LLAMA_CPP_MTMD_DIR",
                               (cache / "velumi" / "llama-cpp" / std::string(kLlamaCppCommit) / "lib").string());
  return LlamaSources{
      .npm_libraries = node_modules / std::string(kNpmPackage) / "bins" / "linux-x64",
      .mtmd_build = mtmd,
  };
}

// A pure decision over the probe's fields. The test for an empty `driver_version` must stay ahead
// of the comparison that dereferences it.
LlamaVariant choose_variant(const VariantProbe& probe) {
  if (probe.zluda_enabled || probe.cpu_only || !probe.driver_present || !probe.driver_version ||
      *probe.driver_version < kCudaBuildMinimumDriver || !probe.cuda_build_available)
    return LlamaVariant::linux_cpu_x64;
  return LlamaVariant::linux_cuda13_x64;
}

LlamaVariant select_variant(const RuntimeManager& runtime) {
  VariantProbe probe;
  probe.cuda_build_available = !libraries(LlamaVariant::linux_cuda13_x64).empty();
  probe.zluda_enabled = zluda::is_enabled(runtime);
  probe.cpu_only = runtime.cpu_only();
  // Returns before the driver is touched when the answer is already settled. The CUDA library list
  // is empty at present, so every call ends here with the CPU build.
  if (probe.zluda_enabled || probe.cpu_only || !probe.cuda_build_available) return choose_variant(probe);
  probe.driver_present = cuda::driver_present();
  // A failed query leaves `driver_version` empty, which `choose_variant` treats like a driver that
  // is too old.
  if (probe.driver_present)
    if (auto version = cuda::query_driver_version()) probe.driver_version = *version;
  return choose_variant(probe);
}

// The tag is part of the path, so a new tag gets its own directory, such as
// "llama.cpp/nlc-3.22.3/linux-cpu-x64", instead of overwriting the previous one.
fs::path package_dir(const RuntimeManager& runtime, LlamaVariant variant) {
  return runtime.runtime_dir() / "llama.cpp" / std::string(kLlamaCppTag) / std::string(variant_name(variant));
}

fs::path runtime_dir(const RuntimeManager& runtime) { return package_dir(runtime, select_variant(runtime)); }

std::string marker_text(LlamaVariant variant) { return fmt::format("llama-{}-{}", kLlamaCppTag, variant_name(variant)); }

bool is_enabled(const RuntimeManager&) { return true; }

Result<bool> is_installed(const RuntimeManager& runtime) { return is_installed(runtime, default_sources()); }

Result<bool> is_installed(const RuntimeManager& runtime, const LlamaSources& sources) {
  const LlamaVariant variant = select_variant(runtime);
  if (libraries(variant).empty()) return false;
  const fs::path dir = package_dir(runtime, variant);
  VerifiedFiles verified = VerifiedFiles::read(dir);
  // What this check hashes is not written back to disk; only `install` keeps the record.
  return build_intact(dir, variant, plan_install(variant, sources), sources, verified);
}

Result<void> install(const RuntimeManager& runtime) { return install(runtime, default_sources()); }

Result<void> install(const RuntimeManager& runtime, const LlamaSources& sources) {
  const LlamaVariant variant = select_variant(runtime);
  if (libraries(variant).empty())
    return fail("the llama.cpp build `{}` is not carried by this program", variant_name(variant));
  const InstallPlan plan = plan_install(variant, sources);
  if (plan.skipped)
    log::warn(kLlamaPackageLog, fmt::format("{} is not installed: {}; local translation works, the vision-language "
                                      "recogniser is not available",
                                      plan.skipped->file, plan.skipped_reason));
  const fs::path dir = package_dir(runtime, variant);
  VerifiedFiles verified = VerifiedFiles::read(dir);
  if (!build_intact(dir, variant, plan, sources, verified)) {
    VELUMI_TRY(reset_package_dir(dir));
    // The entries read earlier describe files from before the reset, so the record starts empty
    // and `copy_verified` fills it again.
    verified = VerifiedFiles{};
    for (const LlamaLibrary& library : plan.libraries) VELUMI_TRY(copy_verified(library, sources, dir, verified));
    // Must stay after the copies: `build_intact` refuses a directory without a matching marker, so
    // a copy that fails leads to a fresh refill next time.
    VELUMI_TRY(write_install_marker(dir, marker_text(variant)));
  }
  // Only a faster next start depends on the record: failing to keep it is not an install failure.
  if (verified.changed())
    if (auto kept = verified.write(dir); !kept)
      log::warn(kLlamaPackageLog, fmt::format("failed to record verified libraries: {}", kept.error().to_string()));
  // Has to precede the preloads, because dependencies among these libraries are looked up in the
  // added directories. This part also runs when nothing was copied, since each new process must
  // load the libraries itself.
  VELUMI_TRY(add_runtime_dll_directory(dir));
  for (const LlamaLibrary& library : plan.libraries) {
    auto loaded = VELUMI_TRY_VALUE(preload_runtime_library(dir / library.file));
    // Gives up the handle so that the library stays loaded after `loaded` goes out of scope.
    loaded.release();
  }
  return {};
}

}  // namespace velumi::runtime::llama
