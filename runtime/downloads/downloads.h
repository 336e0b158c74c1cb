#pragma once
// The download service: the two download directories (runtime archives in
// "runtime/.downloads", model files in the Hugging Face cache
// "models/huggingface"), the shared HTTP client, the progress channel (a
// broadcast of 256 `DownloadProgress` records) and the console bars.
// Copies share the client, the channel and the display.
//
// Every download reports through a `DownloadReporter`:
//   reporter(name) → start(total) → advance(n)… → finish() or fail(error)
// and each step is one record on the channel, except that the pieces of a
// body are reported a hundredth of the file at a time (see `advance`). A
// record sent while nobody listens is dropped.
//
// Files are fetched by `download_to` in byte ranges of 10 MiB, several at
// once, into "<destination>.part", moved into place once every range is
// written (see ranged_download.h); model files by `download_hf_model_file`
// (hf_download.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/sync/broadcast.h"
#include "base/sync/cancellation_token.h"
#include "runtime/downloads/console_progress.h"
#include "runtime/downloads/download_progress.h"
#include "runtime/http/http_client.h"

namespace velumi::runtime {

using ProgressChannel = sync::Broadcast<DownloadProgress>;

// The progress handle of one download. Not copyable; the ranges of one
// download share it by reference (its counters are atomic).
class DownloadReporter {
 public:
  DownloadReporter(std::shared_ptr<ProgressChannel> channel, std::shared_ptr<ConsoleProgress> console,
                   std::string name);
  ~DownloadReporter();
  DownloadReporter(const DownloadReporter&) = delete;
  DownloadReporter& operator=(const DownloadReporter&) = delete;

  // Total known (or not); the counter restarts at 0. Emits `started`.
  void start(std::optional<std::uint64_t> total);
  // Counts `bytes` more, as each piece of a body arrives. Emits
  // `downloading` with the new count once a hundredth of the known total
  // (1 MiB while the total is unknown) has come in since the last record,
  // and when the count reaches the total: a piece is often 16 KiB, and a
  // record for each would crowd the channel and the event stream.
  void advance(std::uint64_t bytes);
  // Emits `completed`; the bar leaves the display.
  void finish();
  // Emits `failed` whose reason is the error's outermost message alone.
  void fail(const Error& error);
  void emit(DownloadStatus status);

  const std::string& name() const { return name_; }
  std::uint64_t downloaded() const { return downloaded_.load(); }

 private:
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

  std::uint64_t report_step() const;
  void emit_locked(DownloadStatus status);

  std::shared_ptr<ProgressChannel> channel_;
  std::shared_ptr<ConsoleProgress> console_;
  std::shared_ptr<ConsoleProgress::Bar> bar_;
  std::string name_;
  std::atomic<std::uint64_t> downloaded_{0};
  std::atomic<std::uint64_t> total_{kUnknown};
  std::atomic<bool> ended_{false};
  // The ranges of one download advance from several threads: records leave
  // in the order of their counts, so a listener never sees a count go back.
  std::mutex emit_mutex_;
  std::uint64_t reported_ = 0;  // the count of the last record, under the mutex
};

// The staging file of a destination: its file name with ".part" appended,
// in the same directory; fails with "destination `{}` does not have a
// filename" for a root or a path ending in "..".
Result<std::filesystem::path> part_path(const std::filesystem::path& destination);

// Settings of the download service that tests change; the defaults are the program's.
struct DownloadTuning {
  std::size_t ranges_in_flight = 0;  // 0: the number of logical processors
  std::chrono::milliseconds hf_metadata_timeout = std::chrono::seconds(30);
};

class Downloads {
 public:
  using Tuning = DownloadTuning;

  Downloads(std::filesystem::path downloads_dir, std::filesystem::path model_cache_dir,
            std::shared_ptr<HttpClient> client, std::shared_ptr<ProgressChannel> channel,
            std::shared_ptr<ConsoleProgress> console, Tuning tuning = {});

  // Builds the shared HTTP client (its error is returned unchanged), the
  // channel and a console display on the standard error stream.
  static Result<Downloads> create(std::filesystem::path downloads_dir, std::filesystem::path model_cache_dir,
                                  HttpSettings http, HttpClientOptions client_options = {}, Tuning tuning = {});

  const std::filesystem::path& downloads_dir() const { return downloads_dir_; }
  const std::filesystem::path& model_cache_dir() const { return model_cache_dir_; }
  const std::shared_ptr<HttpClient>& client() const { return client_; }
  const Tuning& tuning() const { return tuning_; }

  // A copy whose downloads end as failed with "cancelled" once `cancel` is
  // cancelled: the ranges in flight are abandoned and the staging file removed.
  Downloads with_cancellation(sync::CancellationToken cancel) const;
  const sync::CancellationToken& cancellation() const { return cancel_; }

  std::unique_ptr<DownloadReporter> reporter(std::string name) const;
  // Receives every record sent from now on.
  sync::Subscriber<DownloadProgress> subscribe() const;

  // `url` into the downloads directory as `file_name`; a file already there
  // is returned as it is, without a request or an event.
  Result<std::filesystem::path> download(const std::string& url, const std::string& file_name) const;
  // As `download`, then the file's SHA-256 must be `sha256` (lower-case
  // hex). A file that does not match is deleted, so the next try fetches it
  // again, and the call fails.
  Result<std::filesystem::path> download_verified(const std::string& url, const std::string& file_name,
                                                  std::string_view sha256) const;

 private:
  // `download`, and when `sha256` is given the check of `download_verified`,
  // both before the download's record says it completed.
  Result<std::filesystem::path> fetch(const std::string& url, const std::string& file_name,
                                      std::optional<std::string_view> sha256) const;

  std::filesystem::path downloads_dir_;
  std::filesystem::path model_cache_dir_;
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<ProgressChannel> channel_;
  std::shared_ptr<ConsoleProgress> console_;
  Tuning tuning_;
  sync::CancellationToken cancel_;  // never cancelled unless given
};

}  // namespace velumi::runtime
