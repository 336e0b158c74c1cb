/*
 * Installs the CUDA libraries from Python wheels into the runtime's "cuda" directory and loads
 * them into the process. For each wheel, install asks the package index for a matching file,
 * downloads it, verifies its digest and extracts the listed libraries; a marker written at the end
 * records what the directory holds. If marker and libraries are already in place, these steps are
 * skipped and only the activation runs. Whether CUDA is wanted at all is a separate question,
 * which install does not ask itself.
 */
#include "runtime/cuda/cuda_package.h"

#include <system_error>

#include "base/json/value.h"
#include "runtime/cuda/cuda_driver.h"
#include "runtime/downloads/archive_extraction.h"
#include "runtime/downloads/install_marker.h"
#include "runtime/downloads/sha256_file.h"
#include "runtime/http/http_client.h"
#include "runtime/http/service_endpoints.h"
#include "runtime/library/runtime_library_loading.h"
#include "runtime/runtime_manager.h"

namespace velumi::runtime::cuda {

namespace fs = std::filesystem;

namespace {

fs::path cuda_package_dir(const RuntimeManager& runtime) { return runtime.runtime_dir() / "cuda"; }

// Flattens the libraries of all wheels into one list, the form in which package_installed takes
// the files it must find.
std::vector<std::string> all_libraries(std::span<const CudaWheel> wheels) {
  std::vector<std::string> out;
  for (const CudaWheel& wheel : wheels) out.insert(out.end(), wheel.libraries.begin(), wheel.libraries.end());
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    // The separator goes before every part but the first, so there is none at the end and an empty
    // list gives empty text.
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// ["a", "b"]
std::string tag_list() {
  std::vector<std::string> quoted;
  for (const std::string& tag : platform_tags()) quoted.push_back(fmt::format("\"{}\"", tag));
  return "[" + join(quoted, ", ") + "]";
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test has to come first: with a shorter text the subtraction would wrap around and
  // substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Reads only the two fields needed to choose and fetch a file; other fields in the entry are
// ignored.
Result<PypiFile> decode_file(const json::Value& entry) {
  if (!entry.is_object()) return fail("invalid type: expected struct PypiFile");
  const json::Value* filename = entry.find("filename");
  const json::Value* url = entry.find("url");
  if (!filename) return fail("missing field `filename` in struct PypiFile");
  if (!url) return fail("missing field `url` in struct PypiFile");
  if (!filename->is_string() || !url->is_string()) return fail("invalid type: expected a string in struct PypiFile");
  return PypiFile{filename->as_string(), url->as_string()};
}

// Reads the "urls" array of a release document. Each shape error has its own message, which
// find_wheel attaches as the cause of its own.
Result<std::vector<PypiFile>> decode_release(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(Error(parsed.error().to_string()));
  const json::Value& document = *parsed;
  if (!document.is_object()) return fail("invalid type: expected struct PypiRelease");
  const json::Value* urls = document.find("urls");
  if (!urls) return fail("missing field `urls` in struct PypiRelease");
  if (!urls->is_array()) return fail("invalid type: expected a sequence in struct PypiRelease");
  std::vector<PypiFile> files;
  // One malformed entry fails the whole release. An empty array is no error here; find_wheel then
  // reports that no wheel was found.
  for (const json::Value& entry : urls->as_array()) files.push_back(VELUMI_TRY_VALUE(decode_file(entry)));
  return files;
}

}  // namespace

std::span<const CudaWheel> cuda_wheels() {
  // The digests of the Linux wheels are not fixed in this build yet: an
  // install stops before downloading a wheel it could not verify.
  static const std::vector<CudaWheel> kWheels{
      {"nvidia-cuda-runtime/13.0.96", {"libcudart.so.13"}, ""},
      {"nvidia-cublas/13.0.2.14", {"libcublasLt.so.13", "libcublas.so.13"}, ""},
      {"nvidia-cufft/12.1.0.78", {"libcufft.so.12"}, ""},
      {"nvidia-curand/10.4.1.81", {"libcurand.so.10"}, ""},
      {"nvidia-cudnn-cu13/9.21.0.82",
       {"libcudnn.so.9", "libcudnn_adv.so.9", "libcudnn_cnn.so.9", "libcudnn_engines_precompiled.so.9",
        "libcudnn_engines_runtime_compiled.so.9", "libcudnn_engines_tensor_ir.so.9", "libcudnn_graph.so.9",
        "libcudnn_heuristic.so.9", "libcudnn_ops.so.9"},
       ""},
  };
  // The table is a function-local static, so the span stays valid after the return.
  return kWheels;
}

std::span<const std::string> platform_tags() {
  static const std::vector<std::string> kTags{"manylinux_2_17_x86_64", "manylinux_2_27_x86_64",
                                              "manylinux_2_28_x86_64"};
  // The tags also go into the marker text, in this order, so changing or reordering them makes
  // existing installs count as outdated.
  return kTags;
}

// Describes an install by everything that decides its contents: platform tags, wheel packages with
// versions, and the extraction revision. A change to any of them gives a different text, which no
// longer matches the stored marker and leads to a new install.
std::string marker_text(std::span<const CudaWheel> wheels) {
  std::vector<std::string> packages;
  for (const CudaWheel& wheel : wheels) packages.push_back(wheel.package);
  return fmt::format("cuda;platform={};wheels={};extract={}",
                     join(std::vector<std::string>(platform_tags().begin(), platform_tags().end()), ","),
                     join(packages, ","), kExtractRevision);
}

Result<PypiFile> find_wheel(const HttpClient& client, const std::string& index, const std::string& name,
                            const std::string& version) {
  const std::string address = fmt::format("{}/pypi/{}/{}/json", index, name, version);
  auto reply = client.send(HttpRequest::get(address));
  if (!reply) return fail(Error("failed to fetch `{}`", address).caused_by(reply.error()));
  // The status is not looked at: a not-found page does not decode.
  auto files = decode_release(reply->body);
  if (!files) return fail(Error("failed to parse metadata for `{}`", name).caused_by(files.error()));
  // The first wheel in the index's own order that carries any of the tags wins; the order of the
  // tags does not rank the files.
  for (const PypiFile& file : *files) {
    // A release may also list source archives, which are not wheels.
    if (!ends_with(file.filename, ".whl")) continue;
    for (const std::string& tag : platform_tags())
      if (file.filename.find(tag) != std::string::npos) return file;
  }
  return fail("no wheel found for `{}` {} on {}", name, version, tag_list());
}

bool is_enabled(const RuntimeManager& runtime) {
  // The cpu_only setting is tested first, so a CPU-only runtime never loads the driver library
  // here.
  if (runtime.cpu_only() || !driver_present()) return false;
  auto version = query_driver_version();
  // A failed version query counts as not enabled, and its error is dropped.
  return version && *version >= kMinimumDriverVersion;
}

Result<bool> is_installed(const RuntimeManager& runtime) {
  // Uses the built-in wheel table. An install made from another list has a different marker if its
  // packages differ, and then does not count as installed here.
  return package_installed(cuda_package_dir(runtime), marker_text(), all_libraries(cuda_wheels()));
}

Result<void> install(const RuntimeManager& runtime) {
  // The public form: the built-in wheels and the configured package index. The overload below
  // takes both as arguments.
  return install(runtime, cuda_wheels(), service_endpoints().package_index);
}

Result<void> install(const RuntimeManager& runtime, std::span<const CudaWheel> wheels, const std::string& index) {
  const fs::path dir = cuda_package_dir(runtime);
  const std::string marker = marker_text(wheels);
  // A directory whose marker matches but that lost a library is installed
  // again rather than activated without it.
  if (!package_installed(dir, marker, all_libraries(wheels))) {
    // Clears out what an older or interrupted install left, so that its files do not mix with the
    // new ones.
    VELUMI_TRY(reset_package_dir(dir));
    const auto downloads = runtime.downloads();
    for (const CudaWheel& wheel : wheels) {
      const auto slash = wheel.package.find('/');
      if (slash == std::string::npos) return fail("invalid wheel package `{}`", wheel.package);
      const std::string name = wheel.package.substr(0, slash);
      const std::string version = wheel.package.substr(slash + 1);
      if (!is_sha256_hex(wheel.sha256))
        return fail("no SHA-256 digest is fixed in this build for wheel `{}`", wheel.package);
      const PypiFile file = VELUMI_TRY_VALUE(find_wheel(*downloads.client(), index, name, version));
      auto path = downloads.download(file.url, file.filename);
      if (!path) return fail(Error("failed to download `{}`", file.url).caused_by(path.error()));
      // Must stay ahead of the extraction, so that no file from an archive with the wrong digest
      // reaches the package directory.
      VELUMI_TRY(verify_sha256_file(*path, wheel.sha256));
      // A wheel is a zip archive; the library list says which files are wanted from it.
      VELUMI_TRY(extract_archive(*path, dir, ArchiveKind::zip, wheel.libraries));
    }
    // Written only once every wheel is extracted. If an earlier step fails, no marker is written
    // for the partial directory, and the next call starts over.
    VELUMI_TRY(write_install_marker(dir, marker));
  }
  // Runs on both paths, because loaded libraries belong to the process and an install from an
  // earlier run still has to be loaded.
  return activate_cuda_runtime(dir, wheels);
}

Result<void> activate_cuda_runtime(const fs::path& package_dir, std::span<const CudaWheel> wheels) {
  // Comes before the loading, so the directory is already registered when the libraries look for
  // one another.
  VELUMI_TRY(add_runtime_dll_directory(package_dir));
  // The order of the wheels and of their libraries is the loading order. It matters where one
  // library needs another: libcublasLt is listed ahead of libcublas, which depends on it.
  for (const CudaWheel& wheel : wheels) {
    for (const std::string& library : wheel.libraries) {
      std::error_code ec;
      // A library that is not there is skipped without an error. With the error code overload, a
      // failing file system check also counts as not there instead of throwing.
      if (!fs::exists(package_dir / library, ec)) continue;
      auto loaded = VELUMI_TRY_VALUE(preload_runtime_library(package_dir / library));
      // Gives up the handle so that the end of the scope does not unload the library; it has to
      // stay in the process for later users.
      loaded.release();
    }
  }
  return {};
}

}  // namespace velumi::runtime::cuda
