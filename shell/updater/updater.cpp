/*
 * Fetches a release feed over https, keeps the release it offers, streams that release's package
 * into a staged file and swaps the executable for the one inside. The three public steps hand over
 * through two members: `check` fills `offered_`, `download` needs it and fills `staged_`,
 * `install` uses `staged_` up. Both transfers go through the client's streaming call with a pair
 * of callbacks, one judging the head and one bounding the bytes. The mutex is held for the whole
 * of each step, network time included, so a second caller waits until the first has finished.
 */
#include "shell/updater/updater.h"

#include <charconv>
#include <cstdlib>
#include <span>

#include "ai/codex_config.h"
#include "base/fs/file_io.h"
#include "base/log/log.h"
#include "runtime/http/url.h"
#include "shell/updater/executable_replacement.h"
#include "shell/updater/minisign.h"
#include "shell/updater/semantic_version.h"

// The build's settings (CMake cache variables of the same names).
#ifndef VELUMI_UPDATE_FEED_HOST
#define VELUMI_UPDATE_FEED_HOST ""
#endif
#ifndef VELUMI_UPDATE_PUBKEY
#define VELUMI_UPDATE_PUBKEY ""
#endif

namespace velumi::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUpdaterLog = "velumi::shell::updater";

// A variable that is set but empty counts as unset. The result is an owned copy, so it depends
// neither on the environment's storage nor on a temporary passed as `built_in`.
std::string environment_or(const char* variable, std::string_view built_in) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(built_in);
}

// Gives none unless the whole header text is one decimal number that fits 64 bits: "1048576"
// parses, while "12, 12" stops at the comma and counts as undeclared. Callers therefore still have
// to count the bytes that arrive.
std::optional<std::uint64_t> content_length(const runtime::HttpResponseHead& head) {
  auto text = head.headers.get("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// A reply is used only when it is a 200 from an address that keeps the
// https rule, also after redirects.
Result<void> accept_reply(const runtime::HttpResponseHead& head) {
  if (!ai::is_secure_service_url(head.url))
    return fail("`{}` is not an https address", runtime::display_url(head.url));
  if (head.status != 200) return fail("`{}` answered {}", runtime::display_url(head.url), head.status);
  return {};
}

}  // namespace

UpdaterSettings UpdaterSettings::from_build(std::string current_version, fs::path executable) {
  UpdaterSettings settings;
  const std::string host = VELUMI_UPDATE_FEED_HOST;
  // An empty host must give an empty address, not the bare path, because `check` takes emptiness
  // to mean that no feed is configured. Host and path are joined as they stand.
  settings.feed_url = environment_or("VELUMI_UPDATE_ENDPOINT", host.empty() ? "" : host + std::string(kUpdateFeedPath));
  settings.public_key = environment_or("VELUMI_UPDATE_PUBKEY", VELUMI_UPDATE_PUBKEY);
  settings.current_version = std::move(current_version);
  settings.executable = std::move(executable);
  return settings;
}

Updater::Updater(UpdaterSettings settings, std::shared_ptr<const runtime::HttpClient> client)
    : settings_(std::move(settings)), client_(std::move(client)) {}

Updater::~Updater() = default;

Result<std::string> Updater::fetch_feed(const std::string& url) const {
  std::string body;
  runtime::BodySink sink{
      .on_head = [&](const runtime::HttpResponseHead& head) -> Result<void> {
        VELUMI_TRY(accept_reply(head));
        if (auto length = content_length(head); length && *length > kMaxFeedBytes)
          return fail("the feed is larger than {} bytes", kMaxFeedBytes);
        return {};
      },
      .on_data = [&](std::string_view chunk) -> Result<void> {
        // The declared length may be absent or wrong, so the bound is applied again to what really
        // arrives, before the chunk is added.
        if (body.size() + chunk.size() > kMaxFeedBytes) return fail("the feed is larger than {} bytes", kMaxFeedBytes);
        body.append(chunk);
        return {};
      }};
  auto request = runtime::HttpRequest::get(url);
  request.headers.set("Accept", "application/json");
  if (auto head = client_->stream(request, sink); !head) return fail(std::move(head.error().error));
  return body;
}

Result<std::optional<FeedRelease>> Updater::check() {
  std::lock_guard lock(mutex_);
  if (settings_.feed_url.empty()) return fail("no update feed is configured in this build");
  if (!ai::is_secure_service_url(settings_.feed_url))
    return fail("the update feed's address `{}` must use https", runtime::display_url(settings_.feed_url));
  auto text = fetch_feed(settings_.feed_url);
  if (!text) return fail(Error("failed to check for updates").caused_by(text.error()));
  auto release = VELUMI_TRY_VALUE(parse_update_feed(*text));
  // Reached only once a feed was fetched and parsed: a failed check leaves the earlier offer
  // standing, while a feed without a newer release withdraws it.
  offered_.reset();
  if (!release) return std::nullopt;
  const auto running = SemanticVersion::parse(settings_.current_version);
  const auto offered = SemanticVersion::parse(release->version);
  // An equal version is no update: running 1.4.0, a feed at 1.4.0 or 1.3.9 offers nothing and
  // 1.4.1 is offered. The comparison needs both versions to parse.
  if (running && offered && *offered <= *running) return std::nullopt;
  log::info(kUpdaterLog, "update offered", {{"version", release->version}});
  offered_ = release;
  return release;
}

Result<void> Updater::fetch_package(const FeedRelease& release, int fd, const UpdateEventSink& on_event) const {
  const std::uint64_t limit = settings_.max_package_bytes;
  std::uint64_t received = 0;
  auto too_large = [&](std::uint64_t size) {
    return fail("the update package is {} bytes, more than the {} bytes allowed", size, limit);
  };
  runtime::BodySink sink{
      .on_head = [&](const runtime::HttpResponseHead& head) -> Result<void> {
        VELUMI_TRY(accept_reply(head));
        const auto length = content_length(head);
        if (length && *length > limit) return too_large(*length);
        on_event(UpdateEvent{.kind = UpdateEvent::Kind::started, .content_length = length});
        return {};
      },
      .on_data = [&](std::string_view chunk) -> Result<void> {
        // Tested before writing, so the file never grows past the limit: with a limit of 100 and
        // 90 received, a chunk of 20 is refused as 110 and none of it is written.
        if (received + chunk.size() > limit) return too_large(received + chunk.size());
        received += chunk.size();
        VELUMI_TRY(write_all(system_file_io(), fd, std::as_bytes(std::span(chunk)), "the update package"));
        // Sent after the write succeeded, so the chunk lengths reported so far add up to the bytes
        // in the file.
        on_event(UpdateEvent{.kind = UpdateEvent::Kind::progress, .chunk_length = chunk.size()});
        return {};
      }};
  if (auto head = client_->stream(runtime::HttpRequest::get(release.url), sink); !head)
    return fail(std::move(head.error().error));
  return {};
}

Result<void> Updater::download(std::string_view version, const UpdateEventSink& on_event) {
  std::lock_guard lock(mutex_);
  // The version is compared as text with the kept offer, so a caller holding the result of an
  // older check can't start a download of a different release.
  if (!offered_ || offered_->version != version)
    return fail("no update to version `{}` was offered: check for updates first", version);
  // Dropped before the new attempt, so that after a failed download `install` finds nothing
  // instead of an earlier package.
  staged_.reset();

  // The package waits beside the executable: a folder that cannot be
  // written shows before anything is downloaded.
  StagedPackage staged = VELUMI_TRY_VALUE(StagedPackage::create(settings_.executable.parent_path()));
  auto fetched = fetch_package(*offered_, staged.fd(), on_event);
  // Sealing follows the last write and precedes the signature check, which reads the package back
  // through `bytes()`.
  if (fetched) fetched = staged.seal();
  if (!fetched) return fail(Error("failed to download the update").caused_by(fetched.error()));
  // Tells that the transfer is over, not that the package was accepted: the signature is checked
  // next, and its failure reaches the caller only through the returned result.
  on_event(UpdateEvent{.kind = UpdateEvent::Kind::finished});
  VELUMI_TRY(verify_update_package(staged.bytes(), offered_->signature, settings_.public_key));
  // The only place that fills `staged_`, and it comes after the signature check. `install` relies
  // on this order and does not check again.
  staged_.emplace(std::move(staged));
  return {};
}

Result<void> Updater::install() {
  std::lock_guard lock(mutex_);
  if (!staged_) return fail("no update was downloaded");
  // An attempt uses the package up, whether or not it succeeds; moving out leaves the optional
  // engaged, hence the reset. After a failure, `download` has to run again, which the offer still
  // allows.
  const StagedPackage staged = std::move(*staged_);
  staged_.reset();
  VELUMI_TRY(replace_executable(staged.bytes(), settings_.executable, settings_.max_unpacked_bytes));
  log::info(kUpdaterLog, "update installed", {{"executable", settings_.executable.string()}});
  return {};
}

}  // namespace velumi::shell
