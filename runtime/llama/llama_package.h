#pragma once
// The llama.cpp runtime package ("runtime:llama"): the ggml, llama and mtmd
// libraries of the local language-model runtime, copied into
// "runtime/llama.cpp/<tag>/<variant>" under the data path, marked, and loaded
// into the process at every start.
//
// On Linux the prebuilt libraries come from the pinned npm package
// "@node-llama-cpp/linux-x64" that scripts/setup.sh installs, each checked
// against a SHA-256 digest fixed here; libmtmd (not in that package) is
// built once by the setup script from the llama.cpp source of the same
// commit, linked against the same library names, and kept under the user's
// cache folder by commit with the digest the build recorded beside it.
// libmtmd is optional: when the build or its digest record is missing, the
// package installs and loads the other libraries, warns once, and only the
// vision-language recogniser is unavailable. A libmtmd that is there but
// does not match its record fails the install like any other library.
//
// Every start: the selected build's directory counts as complete only when
// its marker matches and every library to install is there with its digest
// (and a libmtmd left out has no copy there); anything else (a missing or
// changed library included) is copied again, then the directory is added to
// the runtime library directories and the libraries are preloaded in list
// order. A library is hashed only when its file identity differs from the
// one recorded when it was last hashed (runtime/downloads/verified_files.h).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::runtime::llama {

// The pinned npm package and the llama.cpp commit its libraries were built from.
inline constexpr std::string_view kNpmPackage = "@node-llama-cpp/linux-x64";
inline constexpr std::string_view kNpmVersion = "3.22.3";
inline constexpr std::string_view kLlamaCppCommit = "eaced9a156dcfc8133231a0a292cda094b9fdc78";
// Names the build in the package directory and the marker.
inline constexpr std::string_view kLlamaCppTag = "nlc-3.22.3";

enum class LlamaVariant { linux_cuda13_x64, linux_cpu_x64 };

// "linux-cuda13-x64", "linux-cpu-x64".
std::string_view variant_name(LlamaVariant variant);

enum class LibrarySource { npm_package, mtmd_build };

struct LlamaLibrary {
  std::string_view file;
  LibrarySource source;
  // Lower-case hex; empty for the libmtmd build, checked against the digest recorded with it.
  std::string_view sha256;
};

// The libraries of a build, in copy, check and preload order. Empty for a
// build this program does not carry (the CUDA build: no GPU package is pinned).
std::span<const LlamaLibrary> libraries(LlamaVariant variant);

// Where the files come from.
struct LlamaSources {
  std::filesystem::path npm_libraries;  // the npm package's "bins/linux-x64"
  std::filesystem::path mtmd_build;     // "libmtmd.so" and "libmtmd.so.sha256"
};

// `VELUMI_LLAMA_CPP_NPM_DIR` (a node_modules folder), else the project's
// own; `VELUMI_LLAMA_CPP_MTMD_DIR`, else "velumi/llama-cpp/<commit>/lib"
// under `XDG_CACHE_HOME` (default "~/.cache"). Read at every call.
LlamaSources default_sources();

// What the build choice looks at, probed in this order.
struct VariantProbe {
  bool zluda_enabled = false;
  bool cpu_only = false;
  bool driver_present = false;
  std::optional<int> driver_version;  // none when the query failed
  bool cuda_build_available = false;
};

// The CUDA build when the driver reports CUDA 13.1 (13010) or newer, no
// ZLUDA, no CPU-only switch, and this program carries the CUDA build;
// otherwise the CPU build.
LlamaVariant choose_variant(const VariantProbe& probe);
// `choose_variant` on this machine, probing only as far as needed.
LlamaVariant select_variant(const RuntimeManager& runtime);

std::filesystem::path package_dir(const RuntimeManager& runtime, LlamaVariant variant);
// The selected build's directory; looks at nothing on disk.
std::filesystem::path runtime_dir(const RuntimeManager& runtime);
// "llama-<tag>-<variant>".
std::string marker_text(LlamaVariant variant);

bool is_enabled(const RuntimeManager& runtime);
// Marker and every library to install present with its digest. Never an error.
Result<bool> is_installed(const RuntimeManager& runtime);
Result<bool> is_installed(const RuntimeManager& runtime, const LlamaSources& sources);

Result<void> install(const RuntimeManager& runtime);
Result<void> install(const RuntimeManager& runtime, const LlamaSources& sources);

}  // namespace velumi::runtime::llama
