/*
 * Runs model downloads end to end against a fake hub on the loopback address. A fetch first asks
 * for metadata with a one-byte range request, then gets the content, stores it as a blob named by
 * its entity tag, links it from the commit's snapshot folder and writes the commit to the ref. The
 * tests judge a fetch by what it leaves behind: the files on disk, the hub's request log, the
 * progress records and the chain of error texts. The request log and the progress queue carry over
 * from one fetch to the next within a test, so they are cleared or drained between steps where
 * counts matter.
 */
#include "runtime/downloads/hf_download.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "base/tests/scratch_dir.h"
#include "base/text/excerpt.h"
#include "runtime/downloads/content_headers.h"
#include "runtime/tests/download_test_support.h"
#include "runtime/hf_cache.h"
#include "runtime/runtime_manager.h"
#include "runtime/testing/fake_hub.h"

namespace velumi::runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using velumi::testing::FakeHttpServer;
using velumi::testing::FakeHubFile;
using velumi::testing::FakeRequest;
using velumi::testing::FakeResponse;
using State = DownloadStatus::State;

using testing_support::kRepo;
constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";


// Members are built in the order they are declared, so the hub already listens when endpoint takes
// its address, and both exist before the constructor's body builds the runtime. They go away in
// reverse: the subscriber first, the scratch folder last.
struct HfDownload : ::testing::Test {
  HfDownload() : endpoint(hub.url()) {
    HttpClientOptions options{.clock = nullptr, .random = [] { return 0.0; }, .user_agent = {}};
    // The 0 is the number of retries, so a failed request is reported at once. The metadata limit
    // of 1 s lies below the read time-out of 5 s, so a stalled hub ends in the metadata message.
    auto made = build_runtime_manager(dir.path(), true, HttpSettings{std::chrono::seconds(2), std::chrono::seconds(5), 0},
                                      {.client = options,
                                       .tuning = {.ranges_in_flight = 2, .hf_metadata_timeout = std::chrono::seconds(1)}});
    runtime = *made;
    // Subscribed before any fetch, so that a fetch's "started" record is among those a test reads.
    progress.emplace(runtime->subscribe_downloads());
    // Some tests write a token file into this folder before the first fetch, and an ofstream
    // creates no folders.
    fs::create_directories(dir.path() / "models");
  }

  Result<fs::path> fetch(std::string_view file) { return download_hf_model_file(runtime->downloads(), kRepo, file); }
  fs::path cache() const { return dir.path() / "models" / "huggingface"; }
  fs::path repo_dir() const { return cache() / "models--brightfen--tiny-model"; }
  // Takes the records out of the queue, so a second call returns only what was sent since the
  // first.
  std::vector<DownloadProgress> records() { return testing_support::drain(*progress); }

  ScratchDir dir;
  FakeHttpServer hub;
  testing::HubEndpointOverride endpoint;
  std::shared_ptr<RuntimeManager> runtime;
  std::optional<sync::Subscriber<DownloadProgress>> progress;
};

TEST_F(HfDownload, AFreshFetchLaysOutTheCacheAndTheSecondCallStaysOffline) {
  std::string etag = velumi::testing::serve_hub_file(hub, {.repository = std::string(kRepo), .file_name = "config.json",
                                                   .content = "{\"a\": 1}"});
  auto path = fetch("config.json");
  ASSERT_TRUE(path) << path.error().to_string();
  const fs::path blob = repo_dir() / "blobs" / etag;
  const fs::path snapshot = repo_dir() / "snapshots" / kCommit / "config.json";
  EXPECT_EQ(*path, snapshot);
  EXPECT_EQ(read_file(blob), "{\"a\": 1}");
  EXPECT_EQ(fs::read_symlink(snapshot), blob);
  EXPECT_TRUE(fs::read_symlink(snapshot).is_absolute());
  EXPECT_EQ(read_file(repo_dir() / "refs" / "main"), kCommit);
  auto requests = hub.requests();
  // One metadata request and one for content. The body {"a": 1} is 8 bytes long, so a single
  // range, 0-7, covers it. The two requests carry different User-Agent values, and both are fixed
  // here.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=0-0");
  EXPECT_EQ(requests[0].header("User-Agent"), "velumi/" + std::string(program_version()));
  EXPECT_EQ(requests[1].header("Range"), "bytes=0-7");
  EXPECT_EQ(requests[1].header("User-Agent"), runtime_user_agent());
  auto seen = records();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (DownloadProgress{"config.json", "config.json", 0, 8, {State::started, ""}}));
  EXPECT_EQ(seen[2], (DownloadProgress{"config.json", "config.json", 8, 8, {State::completed, ""}}));

  hub.clear_log();
  // With ref, link and blob in place the answer comes from disk alone: no request is made and no
  // progress record is sent.
  EXPECT_EQ(*fetch("config.json"), snapshot);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(is_hf_file_installed(cache(), kRepo, "config.json"));

  hub.stop();
  EXPECT_EQ(*fetch("config.json"), snapshot);
  // A file that is not cached still needs the hub, and metadata is the first thing asked for, so
  // that step's message is the one reported.
  auto offline = fetch("model.safetensors");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message(), "failed to fetch HF metadata for `brightfen/tiny-model/model.safetensors`");
}

// A client acts on "completed" at once (the downloads list, a loader that
// waited for the file): by then the file is found under its name as the
// cache is read, its snapshot link and ref in place.
TEST_F(HfDownload, CompletedIsSentOnceTheFileIsFoundInTheCache) {
  constexpr int kFiles = 40;
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back(fmt::format("file-{}.json", i));
    velumi::testing::serve_hub_file(hub, {.repository = std::string(kRepo), .file_name = names.back(),
                                          .content = fmt::format("{{\"n\": {}}}", i)});
  }
  // Reads the records as they come, on a thread of its own, as the server's
  // forwarder does; each completion is checked before the next record is read.
  std::vector<std::string> found;
  std::vector<std::string> missing;
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::ssize(found) + std::ssize(missing) < kFiles) {
      auto received = progress->recv_until(deadline);
      auto* record = std::get_if<DownloadProgress>(&received);
      // Anything but a record, such as the deadline passing, ends the watcher. The comparison of
      // found with names then fails, where an endless wait would hang the test at join.
      if (!record) return;
      if (record->status.state != State::completed) continue;
      auto path = find_cached_hf_file(cache(), kRepo, record->filename);
      (path && fs::is_regular_file(*path) ? found : missing).push_back(record->filename);
    }
  });
  for (const std::string& name : names) {
    auto path = fetch(name);
    // EXPECT, not ASSERT: a failed ASSERT returns from the test at once, and destroying the
    // watcher while it is still joinable would terminate the whole process.
    EXPECT_TRUE(path) << path.error().to_string();
  }
  // Until this join the two lists belong to the watcher; reading them only afterwards is what
  // makes a lock unnecessary.
  watcher.join();
  EXPECT_EQ(missing, std::vector<std::string>{});
  // The fetches run one after another, so the completions come in the order of names. Equality
  // therefore also catches a record sent twice or out of turn.
  EXPECT_EQ(found, names);
}

TEST_F(HfDownload, HostileEntityTagsAndCommitsAreRefused) {
  struct Row {
    std::string etag;
    std::string commit;
  };
  // Each row spoils one value and keeps the other valid, so a refusal can be put down to that
  // value alone. The tag names the blob file and the commit names the snapshot folder, so either
  // could lead out of the cache.
  const Row rows[] = {{"../x", std::string(kCommit)}, {"a/b", std::string(kCommit)}, {"c:d", std::string(kCommit)},
                      {"..", std::string(kCommit)},   {"ok", "../../escape"},          {"ok", "a\\b"}};
  for (const Row& row : rows) {
    // The handler refers to the loop's row, so it is set anew in each round, before the fetch that
    // uses it.
    hub.on("", "/brightfen/tiny-model/resolve/main/f.bin", [&](const FakeRequest&, FakeResponse& r) {
      r.send(206, {{"ETag", "\"" + row.etag + "\""}, {"x-repo-commit", row.commit}, {"Content-Range", "bytes 0-0/4"}},
             "x");
    });
    auto refused = fetch("f.bin");
    ASSERT_FALSE(refused) << row.etag;
    EXPECT_EQ(refused.error().message(), "failed to fetch HF metadata for `brightfen/tiny-model/f.bin`");
  }
  // The refusal comes before anything is written or announced: not even the repository's folder
  // exists, and no "started" record went out.
  EXPECT_FALSE(fs::exists(repo_dir()));
  EXPECT_TRUE(records().empty());
}

TEST_F(HfDownload, LargeFilesAreCheckedAndTheTokenStaysWithTheHub) {
  FakeHttpServer cdn;
  // Two blanks before the token and a line end after it. The header expected below is exactly
  // "Bearer hf_secret", so both must be trimmed off.
  std::ofstream(dir.path() / "models" / "token") << "  hf_secret\n";
  const std::string content(3000, 'w');
  std::string etag = velumi::testing::serve_hub_file(hub, {.repository = std::string(kRepo), .file_name = "model.safetensors",
                                                   .content = content, .lfs = true});
  // Send the content from another host, as the hub does.
  cdn.serve_file("/cdn/" + etag, velumi::testing::FakeFile::of(content));
  // The hub answers its own content path with a redirect. The second server listens on another
  // port, which makes it another origin.
  hub.on("", "/cdn/" + etag, [&](const FakeRequest&, FakeResponse& r) {
    r.send(302, {{"Location", cdn.url() + "/cdn/" + etag}}, {});
  });
  auto path = fetch("model.safetensors");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(read_file(repo_dir() / "blobs" / etag), content);
  EXPECT_EQ(hub.requests().front().header("Authorization"), "Bearer hf_secret");
  for (const auto& request : cdn.requests()) EXPECT_EQ(request.header("Authorization"), std::nullopt);
  // The metadata request is known by its one-byte range. The content requests that reach the hub
  // itself carry no token either, so its absence at the second server is not just the redirect
  // dropping it.
  for (const auto& request : hub.requests())
    if (request.header("Range") != "bytes=0-0") { EXPECT_EQ(request.header("Authorization"), std::nullopt); }

  // Content that does not match its SHA-256 tag is never kept.
  velumi::testing::serve_hub_file(hub, {.repository = std::string(kRepo), .file_name = "other.safetensors",
                                .content = "tampered", .etag = std::string(64, 'a'), .lfs = true});
  auto tampered = fetch("other.safetensors");
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message(), "failed to download HF model file `brightfen/tiny-model/other.safetensors`");
  EXPECT_TRUE(is_hf_download_failure(tampered.error()));
  EXPECT_FALSE(fs::exists(repo_dir() / "blobs" / std::string(64, 'a')));
  // The queue still holds the records of the first, successful fetch, so only the last one is
  // compared.
  EXPECT_EQ(records().back().status.state, State::failed);
}

TEST_F(HfDownload, ABlobOfTheWrongSizeIsFetchedAgainAndARightOneIsLinked) {
  std::string etag = velumi::testing::serve_hub_file(hub, {.repository = std::string(kRepo), .file_name = "vocab.txt",
                                                   .content = "a\nb\nc\n"});
  fs::create_directories(repo_dir() / "blobs");
  // Three bytes under the right tag, where the hub's file has six. The sizes differ, so the blob
  // is replaced and not linked as it stands.
  std::ofstream(repo_dir() / "blobs" / etag) << "a\nb";
  ASSERT_TRUE(fetch("vocab.txt"));
  EXPECT_EQ(read_file(repo_dir() / "blobs" / etag), "a\nb\nc\n");

  // A ref naming another commit: the blob is found and linked under the hub's commit.
  std::ofstream(repo_dir() / "refs" / "main", std::ios::trunc) << "feedface";
  hub.clear_log();
  auto path = fetch("vocab.txt");
  ASSERT_TRUE(path);
  // The one request is for metadata. The blob has the right size, so no content request follows;
  // only the link and the ref are written.
  EXPECT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(read_file(repo_dir() / "refs" / "main"), kCommit);
}

TEST_F(HfDownload, TimeOutsAndBadTokensHaveTheirOwnMessages) {
  hub.on("", "/brightfen/tiny-model/resolve/main/slow.bin", [](const FakeRequest&, FakeResponse& r) { r.stall(); });
  auto slow = fetch("slow.bin");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().to_string(), "HF metadata request timed out for `brightfen/tiny-model/slow.bin`");
  // The question is put to the error with one more context around it, as a caller further up would
  // hold it, so the whole chain has to be searched and not just its top text.
  EXPECT_TRUE(is_hf_download_failure(Error(slow.error()).context("failed to load engine `x`")));

  std::ofstream(dir.path() / "models" / "token") << "line\ninjected: header";
  // The path still stalls, yet the message is not the time-out's: a token with a line break in it
  // fails while the API is being set up, before the hub's silence can matter.
  auto bad = fetch("slow.bin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to build HF Hub API");
  EXPECT_FALSE(is_hf_download_failure(bad.error()));  // our own setting, not the hub
  // The top text alone would match a download failure; the cause "cancelled" is what rules it out.
  EXPECT_FALSE(is_hf_download_failure(Error("failed to download HF model file `a/b`").caused_by("cancelled")));
}

// A hub that gives no answer is named so in the chain, apart from the HTTP
// library's reason after it; a hub that answers, even with a fault, is not.
TEST_F(HfDownload, AHubThatGivesNoAnswerIsToldApartFromOneThatAnswers) {
  struct Row {
    std::string name;
    std::function<void(FakeResponse&)> answer;  // none: nobody listens at the hub's address
    std::optional<HubFailure> failure;
    std::string starts;
  };
  const std::string metadata = "failed to fetch HF metadata for `brightfen/tiny-model/x.bin`";
  // The row without an answer stops the hub for good, so it has to stay last.
  const Row rows[] = {
      {"answers 500", [](FakeResponse& r) { r.send(500, "oops"); }, std::nullopt, metadata + ": `"},
      {"closes the connection", [](FakeResponse& r) { r.close(); }, HubFailure::unreachable,
       metadata + ": the model hub could not be reached: "},
      {"does not answer", [](FakeResponse& r) { r.stall(); }, HubFailure::timed_out,
       "HF metadata request timed out for `brightfen/tiny-model/x.bin`"},
      {"refuses the connection", nullptr, HubFailure::unreachable,
       metadata + ": the model hub could not be reached: failed to connect to `"},
  };
  for (const Row& row : rows) {
    if (row.answer)
      hub.on("", "/brightfen/tiny-model/resolve/main/x.bin", [&](const FakeRequest&, FakeResponse& r) { row.answer(r); });
    else
      hub.stop();
    auto fetched = fetch("x.bin");
    ASSERT_FALSE(fetched) << row.name;
    const std::string text = fetched.error().to_string();
    // Only the beginning is compared, since the rest holds the port and the HTTP library's own
    // words. For the 500 the address follows the metadata text directly, with no note that the hub
    // could not be reached.
    EXPECT_TRUE(text.starts_with(row.starts)) << row.name << ": " << text;
    // A hub that answers 500 has no HubFailure, though the same error still counts as a download
    // failure below.
    EXPECT_EQ(hub_failure(Error(fetched.error()).context("failed to load engine `x`")), row.failure) << row.name;
    EXPECT_TRUE(is_hf_download_failure(fetched.error())) << row.name;
  }
}

// A refusal names the address and the status, and keeps the hub's own
// reason (its X-Error-Message header) as the last cause, on one line.
TEST_F(HfDownload, ARefusalKeepsTheHubsOwnReason) {
  struct Row {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string cause;
  };
  // Blanks around the hub's reason are dropped and a tab inside it becomes a blank, which keeps
  // the text on one line. A header of blanks alone counts as no header.
  const Row rows[] = {
      {403, {{"X-Error-Message", "Access to this model is restricted."}}, "answered 403: Access to this model is restricted."},
      {401, {{"X-Error-Message", "  Invalid credentials\tin Authorization header  "}},
       "answered 401: Invalid credentials in Authorization header"},
      {404, {{"X-Error-Message", "   "}}, "answered 404"},
      {404, {}, "answered 404"},
  };
  for (const Row& row : rows) {
    hub.on("", "/brightfen/tiny-model/resolve/main/gated.bin",
           [&](const FakeRequest&, FakeResponse& r) { r.send(row.status, row.headers, ""); });
    auto refused = fetch("gated.bin");
    ASSERT_FALSE(refused) << row.status;
    const std::string text = refused.error().to_string();
    EXPECT_TRUE(text.starts_with("failed to fetch HF metadata for `brightfen/tiny-model/gated.bin`: `")) << text;
    // The address holds the fake hub's port, which changes from run to run, so the text is checked
    // from both ends.
    EXPECT_TRUE(text.ends_with("/brightfen/tiny-model/resolve/main/gated.bin` " + row.cause)) << text;
    EXPECT_TRUE(is_hf_download_failure(refused.error()));
  }
  // A reason of 3000 bytes is cut to kMaxQuotedBytes, and the ellipsis comes on top of that limit:
  // three more bytes in UTF-8.
  EXPECT_EQ(hub_error_message(std::string(3000, 'a'))->size(), kMaxQuotedBytes + std::string_view("\u2026").size());
  EXPECT_EQ(hub_error_message("\r\n"), std::nullopt);
}

TEST(HfRuntimeRoot, RelativeDataPathsBecomeAbsoluteBeforeLinksAreWritten) {
  ScratchDir dir;
  FakeHttpServer hub;
  testing::HubEndpointOverride endpoint(hub.url());
  velumi::testing::serve_hub_file(hub, {.repository = std::string(kRepo), .file_name = "c.json", .content = "{}"});
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto runtime = build_runtime_manager("data", true, HttpSettings{});
  // Restored before the assertions, since a failed one returns early and would leave the whole
  // process in the scratch folder. The download then runs from a different folder than the build
  // did, so it works only if "data" was made absolute when the manager was built.
  fs::current_path(cwd);
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->root(), dir.path() / "data");
  auto path = download_hf_model_file((*runtime)->downloads(), kRepo, "c.json");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_TRUE(fs::read_symlink(*path).is_absolute());
  EXPECT_EQ(read_file(*path), "{}");
}

}  // namespace
}  // namespace velumi::runtime
