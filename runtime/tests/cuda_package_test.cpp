/*
 * Installs CUDA wheels from a loopback HTTP server that stands in for the package index and the
 * file host, then looks at the runtime directory and at the requests the server counted. The
 * fixture builds each wheel as a zip, serves its release document and its bytes, and records its
 * real digest in wheels_, which the tests adjust before they call install. Wheel selection and the
 * marker text are tested without the fixture. Request counts tell a fresh download from a reuse of
 * staged wheels and from a start that fetches nothing.
 */
#include "runtime/cuda/cuda_package.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/tests/scratch_dir.h"
#include "base/zip/zip_writer.h"
#include "runtime/downloads/install_marker.h"
#include "runtime/downloads/sha256_file.h"
#include "runtime/runtime_manager.h"
#include "runtime/testing/fake_http_server.h"

namespace velumi::runtime {
namespace {

namespace fs = std::filesystem;
using velumi::testing::FakeFile;
using velumi::testing::FakeHttpServer;

// Reads in binary so the bytes compare exactly. A file that can't be opened gives an empty string,
// which then differs from the library it is compared with.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// sha256_file reads from disk, so the bytes go through a scratch file. The stream is a temporary
// that closes at the end of its statement, so all the bytes are written before the hash is taken.
std::string sha256_of(const std::string& bytes) {
  ScratchDir dir;
  std::ofstream(dir.path() / "f", std::ios::binary) << bytes;
  return *sha256_file(dir.path() / "f");
}

// Builds the part of an index answer that find_wheel reads. Doubled braces are fmt's escape for
// single ones, and names and URLs go in without JSON escaping, so they must hold no quotes or
// backslashes. The size is always 1 although the served wheels are longer, so these tests pass
// only while install does not hold a wheel to that number.
std::string release_document(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string urls;
  for (const auto& [name, url] : files) {
    if (!urls.empty()) urls += ",";
    urls += fmt::format(R"({{"filename":"{}","url":"{}","size":1}})", name, url);
  }
  return fmt::format(R"({{"info":{{"name":"x"}},"urls":[{}]}})", urls);
}

// Each file before u4 fails for one reason: u0 and u1 are not wheels, though u1 carries our
// platform tag, u2 is for another platform, and u3 ends in .WHL, as the suffix is case-sensitive.
// u5 would fit too but comes later, so the order of the index decides.
TEST(CudaWheelChoice, TakesTheFirstWheelForOurPlatform) {
  FakeHttpServer server;
  auto client = *build_http_client(HttpSettings{});
  server.on("GET", "/pypi/nvidia-cufft/12.1.0.78/json", [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    r.send(200, release_document({{"nvidia_cufft-12.1.0.78.tar.gz", "u0"},
                                  {"nvidia_cufft-12.1.0.78-py3-none-manylinux_2_27_x86_64.tar.gz", "u1"},
                                  {"nvidia_cufft-12.1.0.78-py3-none-win_amd64.whl", "u2"},
                                  {"nvidia_cufft-12.1.0.78-py3-none-manylinux_2_27_x86_64.WHL", "u3"},
                                  {"nvidia_cufft-12.1.0.78-py3-none-manylinux_2_27_x86_64.whl", "u4"},
                                  {"nvidia_cufft-12.1.0.78-py3-none-manylinux_2_28_x86_64.whl", "u5"}}));
  });
  server.on("GET", "/pypi/none/1.0/json", [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    r.send(200, release_document({{"none-1.0-py3-none-win_amd64.whl", "u"}}));
  });
  server.on("GET", "/pypi/shape/1.0/json", [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    r.send(200, R"({"urls":[{"filename":"a.whl"}]})");
  });
  auto chosen = cuda::find_wheel(*client, server.url(), "nvidia-cufft", "12.1.0.78");
  ASSERT_TRUE(chosen) << chosen.error().to_string();
  EXPECT_EQ(chosen->url, "u4");

  EXPECT_EQ(cuda::find_wheel(*client, server.url(), "none", "1.0").error().to_string(),
            R"(no wheel found for `none` 1.0 on ["manylinux_2_17_x86_64", "manylinux_2_27_x86_64", "manylinux_2_28_x86_64"])");
  // No handler is set for this path, so the server's own answer is what gets parsed.
  auto missing = cuda::find_wheel(*client, server.url(), "gone", "1.0");
  EXPECT_EQ(missing.error().message(), "failed to parse metadata for `gone`") << "a not-found page does not decode";
  auto shape = cuda::find_wheel(*client, server.url(), "shape", "1.0");
  EXPECT_EQ(shape.error().to_string(), "failed to parse metadata for `shape`: missing field `url` in struct PypiFile");
}

// An installed directory counts as current only while its marker equals this text, so a change to
// the platforms, a package, a version or the extract number makes existing installations out of
// date. The expected string has to change along with any of them.
TEST(CudaMarker, NamesTagsWheelsAndRevision) {
  EXPECT_EQ(cuda::marker_text(),
            "cuda;platform=manylinux_2_17_x86_64,manylinux_2_27_x86_64,manylinux_2_28_x86_64;wheels=nvidia-cuda-"
            "runtime/13.0.96,nvidia-cublas/13.0.2.14,nvidia-cufft/12.1.0.78,nvidia-curand/10.4.1.81,nvidia-cudnn-"
            "cu13/9.21.0.82;extract=2");
  std::size_t libraries = 0;
  for (const auto& wheel : cuda::cuda_wheels()) libraries += wheel.libraries.size();
  EXPECT_EQ(libraries, 14u);
}

// Two wheels on a loopback package index; their "libraries" are a real
// shared library, so that activation can load them.
class CudaPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not a library another test loads by name: the copies keep its soname.
    library_ = file_bytes(fs::path(VELUMI_FAKE_LIBRARY_DIR) / "libfakecuda_noattr.so");
    // The header is there to show that only listed libraries are unpacked.
    serve_wheel("nvidia-a", "1.0", {{"nvidia/a/lib/libA.so.1", library_}, {"nvidia/a/include/a.h", "header"}});
    // The decoy sits two directories deep and comes first; the real library is one deep. Taking
    // the first match, or the one in the upper case spelling, would install the wrong bytes.
    serve_wheel("nvidia-b", "2.0", {{"deep/er/LIBB.SO.2", "decoy"}, {"b/libB.so.2", library_}});
    runtime_ = *build_runtime_manager(root_.path(), false, HttpSettings{});
  }

  // ASSERT_TRUE returns from this helper alone, not from the test, which is also why the helper
  // must return void.
  void serve_wheel(const std::string& name, const std::string& version,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
    zip::ZipWriter zip;
    for (const auto& [entry, bytes] : entries) ASSERT_TRUE(zip.add_file(entry, bytes, zip::ZipMethod::deflated));
    auto bytes = *std::move(zip).finish();
    std::string wheel(bytes.begin(), bytes.end());
    const std::string file = fmt::format("{}-{}-py3-none-manylinux_2_27_x86_64.whl", name, version);
    // The handler runs when a request arrives, after this function has returned, so it holds its
    // own copy of the file name.
    server_.on("GET", fmt::format("/pypi/{}/{}/json", name, version),
               [this, file](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
                 r.send(200, release_document({{file, server_.url() + "/files/" + file}}));
               });
    server_.serve_file("/files/" + file, FakeFile::of(wheel));
    // The package is written as "name/version", the form install expects. The library list stays
    // empty here, and each test that installs fills it in.
    wheels_.push_back({name + "/" + version, {}, sha256_of(wheel)});
  }

  fs::path dir() const { return root_.path() / "runtime" / "cuda"; }

  // Members are destroyed in reverse order, so the fixture lets go of the runtime before the
  // scratch directory and the server it works with.
  FakeHttpServer server_;
  ScratchDir root_;
  std::string library_;
  std::vector<cuda::CudaWheel> wheels_;
  std::shared_ptr<RuntimeManager> runtime_;
};

// Three installs in a row: the first fetches and marks, the second finds marker and libraries in
// place, and the third finds a library gone although the marker still matches. The marker alone is
// therefore not enough to skip the work.
TEST_F(CudaPackageTest, InstallsFlatMarksAndOnTheNextStartOnlyActivates) {
  wheels_[0].libraries = {"libA.so.1"};
  wheels_[1].libraries = {"libB.so.2"};
  auto installed = cuda::install(*runtime_, wheels_, server_.url());
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_TRUE(marker_matches(dir(), cuda::marker_text(wheels_)));
  EXPECT_EQ(file_bytes(dir() / "libA.so.1"), library_);
  EXPECT_EQ(file_bytes(dir() / "libB.so.2"), library_) << "the shallowest entry wins, whatever its case";
  EXPECT_FALSE(fs::exists(dir() / "a.h"));

  // Counts from here on cover the second and third installs only, which is why the index request
  // below is expected once and not twice.
  server_.clear_log();
  ASSERT_TRUE(cuda::install(*runtime_, wheels_, server_.url()));
  EXPECT_EQ(server_.count("GET", "/pypi/nvidia-a/1.0/json"), 0u);

  // A library lost from a marked directory: installed again from the staged
  // wheels (the index is asked, the wheels are not fetched again).
  fs::remove(dir() / "libA.so.1");
  ASSERT_TRUE(cuda::install(*runtime_, wheels_, server_.url()));
  EXPECT_TRUE(fs::exists(dir() / "libA.so.1"));
  EXPECT_EQ(server_.count("GET", "/pypi/nvidia-a/1.0/json"), 1u);
  // The staged wheel from the first install is used again, so the file itself is not requested.
  EXPECT_EQ(server_.count("GET", "/files/nvidia-a-1.0-py3-none-manylinux_2_27_x86_64.whl"), 0u);
}

// Wheels are handled one after the other, so libA.so.1 from the good first wheel is already in
// place when the second fails. The marker is written only after all of them succeed, so this
// partial directory does not pass for an installed one.
TEST_F(CudaPackageTest, AWheelThatFailsItsDigestIsNeitherUnpackedNorMarked) {
  wheels_[0].libraries = {"libA.so.1"};
  wheels_[1].libraries = {"libB.so.2"};
  // A well-formed digest that is not the wheel's, so the comparison is what fails and not the
  // parsing.
  wheels_[1].sha256 = std::string(64, '0');
  auto installed = cuda::install(*runtime_, wheels_, server_.url());
  ASSERT_FALSE(installed);
  const fs::path staged = root_.path() / "runtime" / ".downloads" / "nvidia-b-2.0-py3-none-manylinux_2_27_x86_64.whl";
  EXPECT_EQ(installed.error().message(), fmt::format("failed to verify `{}`", staged.string()));
  EXPECT_FALSE(fs::exists(staged)) << "a wheel that fails is not reused";
  EXPECT_TRUE(fs::exists(dir() / "libA.so.1"));
  EXPECT_FALSE(fs::exists(dir() / "libB.so.2"));
  EXPECT_FALSE(fs::exists(dir() / ".installed"));

  // A wheel with no digest is refused with a message of its own instead of being installed
  // unchecked.
  wheels_[1].sha256.clear();
  EXPECT_EQ(cuda::install(*runtime_, wheels_, server_.url()).error().to_string(),
            "no SHA-256 digest is fixed in this build for wheel `nvidia-b/2.0`");
  // The digest is still empty here, yet the error is about the package, so the "name/version" form
  // is checked first.
  wheels_[1].package = "nvidia-b";
  EXPECT_EQ(cuda::install(*runtime_, wheels_, server_.url()).error().to_string(),
            "invalid wheel package `nvidia-b`");
}

// The second argument of build_runtime_manager is the CPU switch, false in the fixture and true
// here. Nothing has been installed under this root, so is_installed gives false even for the
// runtime that allows CUDA.
TEST_F(CudaPackageTest, TheCpuSwitchTurnsThePackageOff) {
  auto cpu_only = *build_runtime_manager(root_.path(), true, HttpSettings{});
  EXPECT_FALSE(cuda::is_enabled(*cpu_only));
  EXPECT_FALSE(*cuda::is_installed(*runtime_));
}

}  // namespace
}  // namespace velumi::runtime
