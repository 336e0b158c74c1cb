// What a server says about a file is outside input, and a cancel must stop a
// transfer: sizes are checked before anything is written, and a cancelled
// download ends as failed with "cancelled", its ranges abandoned and its
// staging file gone.

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <functional>
#include <thread>

#include "base/tests/scratch_dir.h"
#include "base/text/excerpt.h"
#include "base/text/utf8.h"
#include "runtime/downloads/content_headers.h"
#include "runtime/hf_cache.h"
#include "runtime/downloads/hf_download.h"
#include "runtime/downloads/ranged_download.h"
#include "runtime/runtime_manager.h"
#include "runtime/tests/download_test_support.h"
#include "runtime/testing/fake_hub.h"

namespace velumi::runtime {
namespace {

namespace fs = std::filesystem;
using velumi::testing::FakeRequest;
using velumi::testing::HeaderLines;
using velumi::testing::FakeResponse;
using State = DownloadStatus::State;

using testing_support::kRepo;
constexpr std::string_view kFile = "weights.safetensors";
constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;

struct DownloadBounds : ::testing::Test {
  DownloadBounds() : endpoint(hub.url()) {
    auto made = build_runtime_manager(dir.path(), true, HttpSettings{std::chrono::seconds(2), std::chrono::seconds(5), 0},
                                      {.client = {}, .tuning = {.ranges_in_flight = 2, .hf_metadata_timeout = std::chrono::seconds(5)}});
    runtime = *made;
    progress.emplace(runtime->subscribe_downloads());
    fs::create_directories(dir.path() / "models" / "huggingface");
    fs::create_directories(runtime->downloads().downloads_dir());
  }

  std::string resolve_path() const { return fmt::format("/{}/resolve/main/{}", kRepo, kFile); }
  // Every file under the data root (no blob, no staging file may be left).
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      if (!entry.is_directory()) out.push_back(entry.path().lexically_relative(dir.path()).string());
    return out;
  }
  std::vector<DownloadProgress> records() { return testing_support::drain(*progress); }

  ScratchDir dir;
  velumi::testing::FakeHttpServer hub;
  testing::HubEndpointOverride endpoint;
  std::shared_ptr<RuntimeManager> runtime;
  std::optional<sync::Subscriber<DownloadProgress>> progress;
};

TEST_F(DownloadBounds, DeclaredSizesAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> linked_size;  // the hub's x-linked-size (then the body comes from "/cdn")
    std::uint64_t declared;                    // the total of the Content-Range
    std::string cause;
  } cases[] = {
      {"a mirror declaring more than the hub's metadata", 5000, 10 * kTiB,
       "`{url}` declares 10995116277760 bytes, more than the 5000 bytes the hub's metadata gives for the file"},
      {"no metadata and more than 64 GiB", std::nullopt, 10 * kTiB,
       "`{url}` declares 10995116277760 bytes, more than the 68719476736 bytes a download may have"},
      {"more than the free space", 1000 * kTiB, 1000 * kTiB,
       "`{url}` declares 1099511627776000 bytes, more than the {free} bytes free in `{blobs}`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hub.clear_log();
    const std::string range = fmt::format("bytes 0-0/{}", c.declared);
    HeaderLines meta = {{"x-repo-commit", "0123456789abcdef0123456789abcdef01234567"}, {"ETag", "\"e1\""}};
    if (c.linked_size) {
      meta.emplace_back("x-linked-size", std::to_string(*c.linked_size));
      meta.emplace_back("Location", "/cdn");
      hub.on("GET", resolve_path(), [meta](const FakeRequest&, FakeResponse& r) { r.send(302, meta, ""); });
    } else {
      meta.emplace_back("Content-Range", range);
      hub.on("GET", resolve_path(), [meta](const FakeRequest&, FakeResponse& r) { r.send(206, meta, "x"); });
    }
    hub.on("GET", "/cdn", [range](const FakeRequest&, FakeResponse& r) {
      r.send(206, {{"Content-Range", range}}, "x");
    });
    auto fetched = download_hf_model_file(runtime->downloads(), kRepo, kFile);
    ASSERT_FALSE(fetched);
    const fs::path blobs = dir.path() / "models" / "huggingface" / "models--brightfen--tiny-model" / "blobs";
    std::string cause = c.cause;
    auto put = [&](std::string_view name, const std::string& value) {
      cause.replace(cause.find(name), name.size(), value);
    };
    put("{url}", hub.url() + resolve_path());
    if (cause.contains("{blobs}")) put("{blobs}", blobs.string());
    cause = fmt::format("failed to download HF model file `{}/{}`: {}", kRepo, kFile, cause);
    // The free space is whatever the disk has at that moment: any number.
    const std::size_t free_at = cause.find("{free}");
    const std::string text = fetched.error().to_string();
    if (free_at == std::string::npos) {
      EXPECT_EQ(text, cause);
    } else {
      EXPECT_TRUE(text.starts_with(cause.substr(0, free_at))) << text;
      EXPECT_TRUE(text.ends_with(cause.substr(free_at + 6))) << text;
    }
    EXPECT_TRUE(files().empty()) << fmt::format("{}", fmt::join(files(), ", "));
    // The metadata exchange only: no range of the body was asked for.
    for (const FakeRequest& request : hub.requests()) EXPECT_EQ(request.header("Range"), "bytes=0-0");
    auto seen = records();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status.state, State::failed);
  }
}

// An answer of any length is quoted as a bounded excerpt: a 64 KiB header
// value or entity tag does not become a 64 KiB error.
TEST(DownloadAnswers, ErrorsQuoteABoundedExcerptOfTheAnswer) {
  const std::string huge = "bytes 0-1/" + std::string(64 * 1024, '9') + "x";
  const fs::path cache = "/cache";
  const Error errors[] = {
      content_range_total(huge).error(),
      parse_content_length(huge, "https://example.org/f").error(),
      check_hf_cache_component("/" + huge, "entity tag").error(),
      hf_blob_path(cache, "owner/" + huge + ":", "tag").error(),
      hf_snapshot_path(cache, "owner/name", "main", huge + "/..").error(),
  };
  for (const Error& error : errors) {
    EXPECT_LE(error.to_string().size(), 2 * kMaxQuotedBytes + 128) << error.to_string().substr(0, 200);
    EXPECT_NE(error.to_string().find(huge.substr(0, 100)), std::string::npos) << "the excerpt starts the value";
  }
}

// The hub's reason is cleaned whole and only then cut: a cut never splits a
// character, never hides behind a run of blanks, and nothing that breaks the
// line or turns the text around reaches a notice.
TEST(DownloadAnswers, TheHubsReasonIsCleanedWholeThenCut) {
  std::string accented = "a";
  for (int i = 0; i < 300; ++i) accented += "\u00E9";
  std::string words;
  for (int i = 0; i < 100; ++i) words += "abc ";
  const std::string fitting_words = [&] {
    std::string kept = words.substr(0, kMaxQuotedBytes);
    kept.pop_back();  // the blank the cut ended on
    return kept + "\u2026";
  }();
  struct Row {
    std::string name;
    std::string header;
    std::optional<std::string> said;
  };
  const Row rows[] = {
      {"a run of control bytes", "A" + std::string(1021, '\x01') + "\u2026 more", "A \u2026 more"},
      {"a run of blanks", "Access" + std::string(1100, ' ') + "to this model is restricted.",
       "Access to this model is restricted."},
      {"line separators and direction controls", "Access\u2028denied\u202Egnp.exe", "Access deniedgnp.exe"},
      {"C1 controls", "Access\u0085denied\u009B1m\u2029now", "Access denied 1m now"},
      {"every direction control", "\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069x", "x"},
      // Invisible format characters: zero-width space and joiners, the
      // Arabic letter mark, the word joiner, the byte-order mark, a soft
      // hyphen and a tag character hide or join text; none is kept.
      {"other format characters", "Ac\u200Bcess\u200C \u200Dden\u061Cied\u2060 \uFEFFnow\u00AD\U000E0041", "Access denied now"},
      {"other white space", "a\u00A0\u3000\t b", "a b"},
      {"malformed bytes", "bad\xFF\xC3 end\xE2\x80", "bad\uFFFD\uFFFD end\uFFFD\uFFFD"},
      {"a cut inside a character", accented, accented.substr(0, 1 + 2 * 127) + "\u2026"},
      {"a cut on a blank", words, fitting_words},
      {"nothing but blanks and controls", "\r\n\u2028\u202E \u0085", std::nullopt},
  };
  for (const Row& row : rows) {
    const std::optional<std::string> said = hub_error_message(row.header);
    EXPECT_EQ(said, row.said) << row.name;
    if (!said) continue;
    EXPECT_TRUE(is_valid_utf8(*said)) << row.name;
    EXPECT_LE(said->size(), kMaxQuotedBytes + 3) << row.name;
  }
}

TEST_F(DownloadBounds, ACancelStopsEveryRangeInFlight) {
  using Start = std::function<Result<fs::path>(const Downloads&)>;
  struct Case {
    const char* what;
    Start start;
    std::string failure;
  } cases[] = {
      {"a model file", [](const Downloads& d) { return download_hf_model_file(d, kRepo, kFile); },
       fmt::format("failed to download HF model file `{}/{}`: cancelled", kRepo, kFile)},
      {"a runtime archive",
       [this](const Downloads& d) { return d.download(hub.url() + resolve_path(), "runtime.zip"); }, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velumi::testing::HeldHubFile held(hub, std::string(kRepo), std::string(kFile), 25'000'000);
    sync::CancellationToken cancel;
    std::optional<Result<fs::path>> result;
    std::thread download([&] { result = c.start(runtime->downloads().with_cancellation(cancel)); });
    ASSERT_TRUE(held.wait_for_held(2)) << "both ranges in flight";
    cancel.cancel();
    // The held ranges may go on now: a cancelled download no longer reads
    // them, and one that ignored the cancel would complete.
    held.release();
    download.join();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().to_string(), c.failure);
    EXPECT_EQ(held.body_requests(), 2u) << "no range starts after the cancel";
    EXPECT_TRUE(files().empty()) << fmt::format("{}", fmt::join(files(), ", "));
    auto seen = records();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().status.state, State::started);
    EXPECT_EQ(seen.back().status, (DownloadStatus{State::failed, "cancelled"}));
    for (const DownloadProgress& record : seen) EXPECT_NE(record.status.state, State::completed);
  }
  // Without a cancel the same transfer completes.
  velumi::testing::HeldHubFile held(hub, std::string(kRepo), std::string(kFile), 25'000'000);
  held.release();
  auto fetched = download_hf_model_file(runtime->downloads(), kRepo, kFile);
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fs::file_size(*fetched), 25'000'000u);
}

}  // namespace
}  // namespace velumi::runtime
