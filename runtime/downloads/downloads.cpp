/*
 * Fetches files into the downloads directory and reports how each transfer goes. Both public
 * download calls end in fetch, which locks the destination, accepts a file already there or runs
 * download_to, and checks the SHA-256 when one is given. A DownloadReporter accompanies each
 * transfer and feeds two outlets, the progress channel and the console bar, either of which may be
 * absent. Its counters may be advanced by several ranges at once, and emit_mutex_ puts the
 * resulting records in order.
 */
#include "runtime/downloads/downloads.h"

#include <algorithm>
#include <system_error>

#include "base/sync/keyed_mutex.h"
#include "runtime/downloads/ranged_download.h"
#include "runtime/downloads/sha256_file.h"
#include "runtime/downloads/staging_locks.h"

namespace velumi::runtime {

namespace fs = std::filesystem;

DownloadReporter::DownloadReporter(std::shared_ptr<ProgressChannel> channel, std::shared_ptr<ConsoleProgress> console,
                                   std::string name)
    : channel_(std::move(channel)), console_(std::move(console)), name_(std::move(name)) {
  if (console_) bar_ = console_->add(name_);
}

// ended_ turns true once, so just one of finish, fail and the destructor takes the bar off.
DownloadReporter::~DownloadReporter() {
  // A reporter dropped without an end leaves no bar behind; it emits nothing.
  if (console_ && !ended_.exchange(true)) console_->finish(bar_);
}

void DownloadReporter::emit(DownloadStatus status) {
  std::lock_guard lock(emit_mutex_);
  emit_locked(std::move(status));
}

// The caller holds emit_mutex_. The count is read afresh here, so a record may include bytes added
// by other ranges since the caller's own addition, and reported_ remembers it as the base for the
// next step.
void DownloadReporter::emit_locked(DownloadStatus status) {
  reported_ = downloaded_.load();
  std::uint64_t total = total_.load();
  DownloadProgress record{.id = name_,
                          .filename = name_,
                          .downloaded = reported_,
                          .total = total == kUnknown ? std::nullopt : std::optional<std::uint64_t>(total),
                          .status = std::move(status)};
  if (channel_) channel_->send(std::move(record));
}

void DownloadReporter::start(std::optional<std::uint64_t> total) {
  total_.store(total.value_or(kUnknown));
  downloaded_.store(0);
  if (console_) console_->set_length(bar_, total.value_or(0));
  // Besides announcing the start, this brings reported_ back to 0. Without it a restarted transfer
  // would stay silent until it passed its old count.
  emit({DownloadStatus::State::started, {}});
}

// The bytes between two records: one percent of a known total, or 1 MiB when it is unknown. A
// total of 5000 gives 50; a total of 40 would give 0 and is raised to 1.
std::uint64_t DownloadReporter::report_step() const {
  const std::uint64_t total = total_.load();
  if (total == kUnknown) return std::uint64_t{1} << 20;
  return std::max<std::uint64_t>(total / 100, 1);
}

void DownloadReporter::advance(std::uint64_t bytes) {
  // fetch_add returns the count before the addition, so adding `bytes` gives the count this call
  // reached, whatever other ranges do meanwhile.
  const std::uint64_t count = downloaded_.fetch_add(bytes) + bytes;
  if (console_) console_->advance(bar_, bytes);
  std::lock_guard lock(emit_mutex_);
  // Another range's record may already carry this count.
  if (count <= reported_) return;
  // Reaching the total is reported even within a step: with a total of 1000 and 995 reported, the
  // last 5 bytes are below the step of 10 but still produce a record.
  if (count - reported_ < report_step() && count != total_.load()) return;
  emit_locked({DownloadStatus::State::downloading, {}});
}

void DownloadReporter::finish() {
  if (console_ && !ended_.exchange(true)) console_->finish(bar_);
  emit({DownloadStatus::State::completed, {}});
}

void DownloadReporter::fail(const Error& error) {
  if (console_ && !ended_.exchange(true)) console_->finish(bar_);
  emit({DownloadStatus::State::failed, error.message()});
}

// The staging name sits beside the destination, with the suffix added to the whole name: "a.zip"
// gives "a.zip.part", so "a.zip" and "a.txt" do not share one.
Result<fs::path> part_path(const fs::path& destination) {
  fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..")
    return fail("destination `{}` does not have a filename", destination.string());
  fs::path staging = destination;
  staging.replace_filename(name.string() + ".part");
  return staging;
}

Downloads::Downloads(fs::path downloads_dir, fs::path model_cache_dir, std::shared_ptr<HttpClient> client,
                     std::shared_ptr<ProgressChannel> channel, std::shared_ptr<ConsoleProgress> console,
                     Tuning tuning)
    : downloads_dir_(std::move(downloads_dir)),
      model_cache_dir_(std::move(model_cache_dir)),
      client_(std::move(client)),
      channel_(std::move(channel)),
      console_(std::move(console)),
      tuning_(tuning) {}

Result<Downloads> Downloads::create(fs::path downloads_dir, fs::path model_cache_dir, HttpSettings http,
                                    HttpClientOptions client_options, Tuning tuning) {
  auto client = VELUMI_TRY_VALUE(build_http_client(http, std::move(client_options)));
  return Downloads(std::move(downloads_dir), std::move(model_cache_dir), std::move(client),
                   std::make_shared<ProgressChannel>(256), ConsoleProgress::for_stderr(), tuning);
}

// The copy shares the client, channel and console with the original, so its progress reaches the
// same subscribers; the token alone differs.
Downloads Downloads::with_cancellation(sync::CancellationToken cancel) const {
  Downloads copy = *this;
  copy.cancel_ = std::move(cancel);
  return copy;
}

std::unique_ptr<DownloadReporter> Downloads::reporter(std::string name) const {
  return std::make_unique<DownloadReporter>(channel_, console_, std::move(name));
}

sync::Subscriber<DownloadProgress> Downloads::subscribe() const { return channel_->subscribe(); }

Result<fs::path> Downloads::download(const std::string& url, const std::string& file_name) const {
  return fetch(url, file_name, std::nullopt);
}

Result<fs::path> Downloads::download_verified(const std::string& url, const std::string& file_name,
                                              std::string_view sha256) const {
  return fetch(url, file_name, sha256);
}

Result<fs::path> Downloads::fetch(const std::string& url, const std::string& file_name,
                                  std::optional<std::string_view> sha256) const {
  fs::path name(file_name);
  // Only a bare name passes: "a/b" and "/x" both have a parent path, so the destination lies
  // directly in downloads_dir_.
  if (file_name.empty() || name.has_parent_path() || name == "." || name == "..")
    return fail("invalid download file name `{}`", file_name);
  fs::path destination = downloads_dir_ / name;
  // A second download of the same file waits for the first and then finds it.
  auto guard = staging_locks().lock(destination.string());
  std::error_code ec;
  // Whatever holds the name counts as the finished download, even a dangling link, as the lookup
  // does not follow it. A failed hash check returns its error here instead of starting a transfer.
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found && !ec) {
    if (sha256) VELUMI_TRY(verify_sha256_file(destination, *sha256));
    return destination;
  }
  fs::create_directories(destination.parent_path(), ec);
  if (ec)
    return fail(Error("failed to create `{}`", destination.parent_path().string()).caused_by(ec.message()));
  // Created after the early return, so a file already present shows no bar and sends no records.
  auto reporter = this->reporter(file_name);
  TransferOptions options;
  options.ranges_in_flight = tuning_.ranges_in_flight;
  // Carries the token set by with_cancellation into the transfer.
  options.cancel = cancel_;
  auto done = download_to(*client_, url, destination, *reporter, std::nullopt, options);
  // Completed only once the file in place is the one asked for.
  if (done && sha256) done = verify_sha256_file(destination, *sha256);
  if (!done) {
    // Reported before the next line moves the error out of `done`.
    reporter->fail(done.error());
    return fail(std::move(done.error()));
  }
  reporter->finish();
  return destination;
}

}  // namespace velumi::runtime
