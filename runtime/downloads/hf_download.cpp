#include "runtime/downloads/hf_download.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/text/excerpt.h"
#include "runtime/downloads/content_headers.h"
#include "runtime/downloads/ranged_download.h"
#include "runtime/downloads/sha256_file.h"
#include "runtime/downloads/staging_locks.h"
#include "runtime/hf_cache.h"
#include "runtime/http/service_endpoints.h"
#include "runtime/http/url.h"

namespace velumi::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMetadataFailed = "failed to fetch HF metadata for";
constexpr std::string_view kFileFailed = "failed to download HF model file";
constexpr std::string_view kMetadataTimedOut = "HF metadata request timed out for";
// The cause a metadata failure gets when no reply came at all; the
// interface words its notice from this text, never from the HTTP library's.
constexpr std::string_view kHubUnreachable = "the model hub could not be reached";

struct HubClient {
  std::string endpoint;
  std::string user_agent;
  std::optional<std::string> token;
};

struct FileMetadata {
  std::string commit;
  std::string etag;
  std::uint64_t size = 0;
  // "x-linked-size" of the hub's own reply: a mirror's Content-Range may not exceed it.
  std::optional<std::uint64_t> linked_size;
};

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

Result<HubClient> build_hub_client(const fs::path& cache_dir) {
  HubClient hub{.endpoint = service_endpoints().hub,
                .user_agent = fmt::format("velumi/{}", program_version()),
                .token = std::nullopt};
  std::ifstream in(cache_dir.parent_path() / "token", std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string_view token = trim(text);
    for (unsigned char c : token)
      if (c < 32 || c == 127)
        return fail(Error("the access token in `{}` is not a valid header value",
                          (cache_dir.parent_path() / "token").string()));
    if (!token.empty()) hub.token = std::string(token);
  }
  return hub;
}

// A reply head is all the metadata needs: the body is never read. A request
// that got no reply (no connection, or one closed before any answer) fails
// with `kHubUnreachable` as its cause; one out of time as the bare "timed out".
Result<HttpResponseHead> head_only(const HttpClient& client, HttpRequest request) {
  static const std::string kEnough = "enough";
  std::optional<HttpResponseHead> captured;
  BodySink sink{.on_head = [&](const HttpResponseHead& head) -> Result<void> {
                  captured = head;
                  return fail(Error(kEnough));
                },
                .on_data = {}};
  auto outcome = client.stream(request, sink);
  if (captured) return *captured;
  if (outcome) return *outcome;
  HttpFailure failure = std::move(outcome.error());
  if (failure.kind == HttpFailureKind::timeout) return fail(Error("timed out"));
  // Without redirects followed or retries, any other failure before the head
  // is a connection that gave no answer.
  const bool unanswered =
      failure.kind == HttpFailureKind::connect || (failure.kind == HttpFailureKind::exchange && !request.follow_redirects);
  if (unanswered) return fail(Error(std::string(kHubUnreachable)).caused_by(std::move(failure.error)));
  return fail(std::move(failure.error));
}

Result<std::uint64_t> size_from_content_range(const HttpResponseHead& head) {
  auto range = head.headers.get("Content-Range");
  if (!range) return fail("the reply has no Content-Range header");
  return content_range_total(*range);
}

// A refusal keeps the hub's own reason as its cause, when the hub gave one.
Result<void> check_status(const HttpResponseHead& head) {
  if (head.status >= 200 && head.status <= 299) return {};
  Error refused("`{}` answered {}", display_url(head.url), head.status);
  if (auto header = head.headers.get("X-Error-Message"))
    if (auto said = hub_error_message(*header)) return fail(std::move(refused).caused_by(*said));
  return fail(std::move(refused));
}

// The metadata exchange. A timed-out exchange is reported as the bare error
// "timed out", which the caller turns into its own message.
Result<FileMetadata> fetch_metadata(const HttpClient& client, const HubClient& hub, const std::string& url,
                                    std::chrono::milliseconds limit, const sync::CancellationToken& cancel) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto make_request = [&](const std::string& target, bool with_token) {
    HttpRequest request = HttpRequest::get(target);
    request.headers.set("Range", "bytes=0-0");
    if (with_token && hub.token) request.headers.set("Authorization", "Bearer " + *hub.token);
    request.user_agent = hub.user_agent;
    request.retry = RetryRule::never;
    request.follow_redirects = false;
    request.cancel = cancel;
    request.total_timeout =
        std::max(std::chrono::milliseconds(1),
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    return request;
  };
  HttpResponseHead first = VELUMI_TRY_VALUE(head_only(client, make_request(url, true)));
  HttpResponseHead last = first;
  const bool redirected = first.status >= 300 && first.status <= 399 && first.headers.get("Location");
  if (redirected) {
    std::string target = VELUMI_TRY_VALUE(resolve_url(url, *first.headers.get("Location")));
    HttpRequest follow = make_request(target, same_origin(url, target));
    follow.follow_redirects = true;
    last = VELUMI_TRY_VALUE(head_only(client, std::move(follow)));
  } else {
    VELUMI_TRY(check_status(first));
  }
  VELUMI_TRY(check_status(last));

  FileMetadata metadata;
  auto commit = first.headers.get("x-repo-commit");
  if (!commit) return fail("the reply has no x-repo-commit header");
  metadata.commit = std::string(*commit);
  auto etag = first.headers.get("x-linked-etag");
  if (!etag) etag = first.headers.get("etag");
  if (!etag) return fail("the reply has no etag header");
  for (char c : *etag)
    if (c != '"') metadata.etag.push_back(c);
  // Weak tags ("W/…") are not content names; neither is anything that could leave the cache folder.
  VELUMI_TRY(check_hf_cache_component(metadata.commit, "commit hash"));
  VELUMI_TRY(check_hf_cache_component(metadata.etag, "entity tag"));
  metadata.size = VELUMI_TRY_VALUE(size_from_content_range(last));
  if (auto linked = first.headers.get("x-linked-size")) {
    std::uint64_t size = 0;
    auto [end, error] = std::from_chars(linked->data(), linked->data() + linked->size(), size);
    if (linked->empty() || error != std::errc() || end != linked->data() + linked->size())
      return fail("invalid x-linked-size `{}`", quoted_excerpt(*linked));
    metadata.linked_size = size;
  }
  return metadata;
}

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// refs/main names `commit`, written beside the ref and renamed over it: a
// reader never finds it empty or half written.
Result<void> write_ref(const fs::path& ref, std::string_view commit) {
  static std::atomic<std::uint64_t> written{0};
  std::error_code ec;
  fs::create_directories(ref.parent_path(), ec);
  if (ec) return fail(Error("failed to create HF cache ref").caused_by(ec.message()));
  fs::path staging = ref;
  staging.replace_filename(fmt::format("{}.{}.{}.part", ref.filename().string(), ::getpid(), ++written));
  {
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    out << commit;
    out.flush();
    if (!out) {
      fs::remove(staging, ec);
      return fail(Error("failed to create HF cache ref").caused_by(fmt::format("cannot write `{}`", staging.string())));
    }
  }
  fs::rename(staging, ref, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(staging, ignored);
    return fail(Error("failed to create HF cache ref").caused_by(ec.message()));
  }
  return {};
}

// The blob linked from the commit's snapshot, then the commit named by
// refs/main: the file is found under its name from the moment the ref names
// the commit. A link another call made meanwhile serves as well.
Result<fs::path> link_into_snapshot(const fs::path& cache, std::string_view repository, std::string_view file_name,
                                    const fs::path& blob, std::string_view commit) {
  const fs::path snapshot = VELUMI_TRY_VALUE(hf_snapshot_path(cache, repository, commit, file_name));
  std::error_code ec;
  fs::create_directories(snapshot.parent_path(), ec);
  if (!exists_following_links(snapshot)) {
    // A broken link left behind is replaced.
    std::error_code ignored;
    if (fs::is_symlink(fs::symlink_status(snapshot, ignored))) fs::remove(snapshot, ignored);
    fs::create_symlink(blob, snapshot, ec);
  }
  if (!exists_following_links(snapshot))
    return fail(Error("failed to link HF snapshot file `{}`", snapshot.string())
                    .caused_by(ec ? ec.message() : "the link does not lead to the blob"));
  VELUMI_TRY(write_ref(VELUMI_TRY_VALUE(hf_ref_path(cache, repository)), trim(commit)));
  return snapshot;
}

}  // namespace

bool is_hf_download_failure(const Error& error) {
  if (error.root_cause() == "cancelled") return false;
  for (const std::string& message : error.chain())
    for (std::string_view failed : {kMetadataFailed, kFileFailed, kMetadataTimedOut})
      if (message.starts_with(failed)) return true;
  return false;
}

std::optional<HubFailure> hub_failure(const Error& error) {
  for (const std::string& message : error.chain()) {
    if (message.starts_with(kMetadataTimedOut)) return HubFailure::timed_out;
    if (message == kHubUnreachable) return HubFailure::unreachable;
  }
  return std::nullopt;
}

std::string hf_resolve_url(std::string_view endpoint, std::string_view repository, std::string_view file_name) {
  return fmt::format("{}/{}/resolve/main/{}", endpoint, repository, file_name);
}

Result<fs::path> download_hf_model_file(const Downloads& downloads, std::string_view repository,
                                        std::string_view file_name) {
  const fs::path cache = fs::absolute(downloads.model_cache_dir());
  if (auto cached = find_cached_hf_file(cache, repository, file_name)) return *cached;
  VELUMI_TRY(check_hf_repository_id(repository));
  VELUMI_TRY(check_hf_file_name(file_name));

  HubClient hub = VELUMI_TRY_CONTEXT(build_hub_client(cache), "failed to build HF Hub API");
  const std::string url = hf_resolve_url(hub.endpoint, repository, file_name);

  auto metadata = fetch_metadata(*downloads.client(), hub, url, downloads.tuning().hf_metadata_timeout,
                                 downloads.cancellation());
  if (!metadata && downloads.cancellation().is_cancelled()) return fail("cancelled");
  if (!metadata) {
    if (metadata.error().chain() == std::vector<std::string>{"timed out"})
      return fail("{} `{}/{}`", kMetadataTimedOut, repository, file_name);
    return fail(Error("{} `{}/{}`", kMetadataFailed, repository, file_name).caused_by(metadata.error()));
  }

  const fs::path blob = VELUMI_TRY_VALUE(hf_blob_path(cache, repository, metadata->etag));
  std::error_code ec;
  fs::create_directories(blob.parent_path(), ec);
  if (ec) return fail(Error("failed to create HF blob directory `{}`", blob.parent_path().string()).caused_by(ec.message()));

  // The fetch's own progress, when the blob had to be fetched: it completes
  // only once the file can be found under its name, as the cache is read.
  std::unique_ptr<DownloadReporter> reporter;
  {
    // A second call for the same file waits here and then finds the blob.
    auto guard = staging_locks().lock(blob.string());
    std::error_code size_error;
    const bool present = exists_following_links(blob) && fs::file_size(blob, size_error) == metadata->size && !size_error;
    if (!present) {
      reporter = downloads.reporter(std::string(file_name));
      TransferOptions options;
      options.ranges_in_flight = downloads.tuning().ranges_in_flight;
      if (is_sha256_hex(metadata->etag)) options.sha256 = metadata->etag;
      options.indexed_size = metadata->linked_size;
      options.cancel = downloads.cancellation();
      if (auto done = download_to(*downloads.client(), url, blob, *reporter, metadata->size, options); !done) {
        reporter->fail(done.error());
        return fail(
            Error("{} `{}/{}`", kFileFailed, repository, file_name).caused_by(done.error()));
      }
    }
  }

  auto placed = link_into_snapshot(cache, repository, file_name, blob, metadata->commit);
  if (!placed) {
    if (reporter) reporter->fail(placed.error());
    return fail(std::move(placed.error()));
  }
  if (reporter) reporter->finish();
  return *placed;
}

}  // namespace velumi::runtime
