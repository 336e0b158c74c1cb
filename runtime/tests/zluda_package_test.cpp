/*
 * Installs a made-up release from start to finish: an archive built in memory is served by a local
 * HTTP server, checked against its digest, unpacked and preloaded, after which the active flag and
 * `HIP_PATH` show whether activation happened. The fixture ties the parts together, so the digest,
 * tag, asset name and served path must all describe the same archive. Flag and environment are
 * process state, so the fixture sets both to a known start. The failure test alters the release in
 * place, and each step builds on the one before.
 */
#include "runtime/zluda/zluda_package.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/tests/env_guard.h"
#include "base/tests/scratch_dir.h"
#include "runtime/downloads/install_marker.h"
#include "runtime/downloads/sha256_file.h"
#include "runtime/runtime_manager.h"
#include "runtime/testing/fake_http_server.h"
#include "runtime/zluda/zluda_active.h"

namespace velumi::runtime {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that cannot be opened yields an empty string,
// not an error.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A gzip-compressed tar of the given entries.
std::string tar_gz(const std::vector<std::pair<std::string, std::string>>& entries) {
  // libarchive writes into this buffer and cannot enlarge it, so the compressed archive has to fit
  // in 1 << 22 bytes, which is 4 MiB.
  std::vector<char> out(1 << 22);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The size goes into the tar header, ahead of the data, so it must be set before the header is
    // written.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing flushes the compressor and the tar trailer; only then does `used` hold the final
  // length.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(out.data(), used);
}

class ZludaPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string library = bytes_of(fs::path(VELUMI_FAKE_LIBRARY_DIR) / "libfakecuda_noattr.so");
    // The same library bytes serve under both names. README is in the archive but not among the
    // release's libraries, so the test can see that it is not unpacked.
    archive_ = tar_gz({{"zluda/libcuda.so.1", library}, {"zluda/libcublas.so.13", library}, {"zluda/README", "x"}});
    ScratchDir scratch;
    // sha256_file() reads from disk, so the archive is written out first; the temporary stream
    // closes, and so flushes, before the digest is taken.
    std::ofstream(scratch.path() / "a", std::ios::binary) << archive_;
    release_ = {"v6-test", "zluda-test.tar.gz", *sha256_file(scratch.path() / "a"), {"libcuda.so.1", "libcublas.so.13"}};
    // The path contains the release's tag and asset name and must change together with them.
    server_.serve_file("/tarnby/ZLUDA/releases/download/v6-test/zluda-test.tar.gz", velumi::testing::FakeFile::of(archive_));
    fs::create_directories(sdk_.path() / "lib");
    // An empty file is enough to make this directory pass for an SDK.
    std::ofstream(sdk_.path() / "lib" / "libamdhip64.so.6") << "";
    runtime_ = *build_runtime_manager(root_.path(), false, HttpSettings{});
    env_.set("HIP_PATH", std::nullopt);  // activation sets it; the guard puts back the caller's
  }

  fs::path dir() const { return root_.path() / "runtime" / "zluda"; }

  // Members are destroyed in reverse order, so the fixture lets go of the manager before the
  // directories and the server it worked with.
  velumi::testing::FakeHttpServer server_;
  ScratchDir root_;
  ScratchDir sdk_;
  std::string archive_;
  zluda::ZludaRelease release_;
  std::shared_ptr<RuntimeManager> runtime_;
  zluda::ActiveFlagOverride flag_{false};
  EnvGuard env_;
};

TEST_F(ZludaPackageTest, InstallsActivatesSetsTheFlagAndPointsHipPathAtTheSdk) {
  // Starts from another value, to show that activation replaces `HIP_PATH` rather than filling it
  // in only when unset.
  env_.set("HIP_PATH", "/elsewhere/hip");
  auto sink = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(sink);
  auto done = zluda::install_release(*runtime_, release_, server_.url(), sdk_.path());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(zluda::is_active());
  ASSERT_NE(std::getenv("HIP_PATH"), nullptr);
  EXPECT_EQ(std::string(std::getenv("HIP_PATH")), sdk_.path().string());
  EXPECT_TRUE(marker_matches(dir(), "zluda;tag=v6-test;asset=zluda-test.tar.gz;extract=5"));
  EXPECT_FALSE(fs::exists(dir() / "README"));
  EXPECT_TRUE(sink->contains(log::Level::info, "Experimental ZLUDA v6-test support enabled"));

  // A lost library is unpacked again from the staged archive, without a request.
  fs::remove(dir() / "libcublas.so.13");
  // Forgets the first install's download, so the count below covers the second install alone.
  server_.clear_log();
  ASSERT_TRUE(zluda::install_release(*runtime_, release_, server_.url(), sdk_.path()));
  EXPECT_TRUE(fs::exists(dir() / "libcublas.so.13"));
  EXPECT_EQ(server_.count("GET", "/tarnby/ZLUDA/releases/download/v6-test/zluda-test.tar.gz"), 0u);
}

TEST_F(ZludaPackageTest, FailuresLeaveTheFlagDownAndNameTheirCause) {
  auto no_sdk = zluda::install_release(*runtime_, release_, server_.url(), std::nullopt);
  ASSERT_FALSE(no_sdk);
  EXPECT_EQ(no_sdk.error().to_string(),
            "HIP SDK not found. Set `HIP_PATH` or install the AMD HIP SDK from "
            "`https://www.amd.com/en/developer/resources/rocm-hub/hip-sdk.html`.");
  EXPECT_FALSE(zluda::is_active());

  // An archive that lacks a listed library still gets its marker; the preload fails.
  release_.libraries.push_back("libcudnn.so.9");
  auto missing = zluda::install_release(*runtime_, release_, server_.url(), sdk_.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), fmt::format("failed to canonicalize `{}`", (dir() / "libcudnn.so.9").string()));
  EXPECT_FALSE(zluda::is_active());

  // Has the length and digits of a SHA-256 but is not the archive's digest. The error is now about
  // verification and not the library still missing, so the digest is checked before the preload.
  release_.sha256 = std::string(64, 'a');
  auto tampered = zluda::install_release(*runtime_, release_, server_.url(), sdk_.path());
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message(),
            fmt::format("failed to verify `{}`", (root_.path() / "runtime" / ".downloads" / "zluda-test.tar.gz").string()));

  // The package's own install never fails: it warns (here: no digest is pinned for the Linux asset).
  auto sink = std::make_shared<log::CaptureSink>();
  // Captures from here on, so the single record expected below can only come from this install.
  log::SinkGuard guard(sink);
  EXPECT_TRUE(zluda::install(*runtime_));
  ASSERT_EQ(sink->records().size(), 1u);
  // rfind() with position 0 looks only at the start, which makes this a prefix test; the cause
  // after the colon is left open.
  EXPECT_EQ(sink->records()[0].message.rfind("ZLUDA runtime is unavailable: ", 0), 0u);
  EXPECT_FALSE(zluda::is_active());
}

}  // namespace
}  // namespace velumi::runtime
