/*
 * Splits a file's length into spans that worker threads claim from a shared counter and write into
 * one preallocated staging file. Control runs in a fixed order: settle the length, bound it,
 * create the staging file, run the workers, then look at cancellation, failure and digest before
 * the rename. The workers share the counter, a child cancellation token and one error slot behind
 * a mutex. Each range opens its own descriptor and writes at explicit offsets, so ranges may
 * finish in whatever order the network gives.
 */
#include "runtime/downloads/ranged_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text/excerpt.h"
#include "runtime/downloads/sha256_file.h"
#include "runtime/http/url.h"

namespace velumi::runtime {

namespace fs = std::filesystem;

namespace {

Error errno_error(std::string message, int error) { return Error::from_errno(std::move(message), error); }

// The ranges wait on the network, not on a CPU: their count is the
// machine's processors, however few of them this process may use.
std::size_t logical_processors() {
  unsigned n = std::thread::hardware_concurrency();
  // The standard lets `hardware_concurrency` return 0 when the count is unknown. With a limit of
  // 0, `download_to` would start no worker and fetch nothing, so 1 is the floor.
  return n == 0 ? 1 : n;
}

// Writes all of `data` at `offset`, repeating short writes.
Result<void> write_at(int fd, std::string_view data, std::uint64_t offset, const fs::path& staging) {
  while (!data.empty()) {
    // `pwrite` ignores the descriptor's own position, so `offset` alone decides where bytes land
    // and must move on with the data. If 60 of 100 bytes are accepted at offset 1000, the next
    // turn writes the other 40 at 1060.
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(fmt::format("failed to write `{}`", staging.string()), errno));
    // A return of 0 sets no errno and makes no progress; without this exit the loop would spin
    // forever.
    if (n == 0) return fail(Error("failed to write `{}`", staging.string()).caused_by("the write accepted no bytes"));
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// A declared length no index vouches for (above the index's size, or 64
// GiB without one), or one that does not fit where the file goes, is
// refused before anything is written.
Result<void> check_declared_size(std::uint64_t total, std::optional<std::uint64_t> indexed_size,
                                 const std::string& shown, const fs::path& directory) {
  const std::uint64_t limit = indexed_size.value_or(kMaxDeclaredSize);
  // A total equal to the limit passes; only a larger one is refused.
  if (total > limit)
    return fail("`{}` declares {} bytes, more than the {} bytes {}", shown, total, limit,
                indexed_size ? "the hub's metadata gives for the file" : "a download may have");
  std::error_code ec;
  const fs::space_info space = fs::space(directory, ec);
  // If the free space cannot be read, `ec` is set and this check is skipped rather than failing
  // the download.
  if (!ec && total > space.available)
    return fail("`{}` declares {} bytes, more than the {} bytes free in `{}`", shown, total, space.available,
                directory.string());
  return {};
}

}  // namespace

// Both ends of a range are inclusive, as in the Range header. 25 MiB (26214400 bytes) gives
// 0-10485759, 10485760-20971519 and 20971520-26214399. A total of 0 gives no ranges at all.
std::vector<ByteRange> plan_ranges(std::uint64_t total) {
  std::vector<ByteRange> ranges;
  ranges.reserve(static_cast<std::size_t>(total / kRangeSize + 1));
  for (std::uint64_t start = 0; start < total;) {
    // Comparing what is left, instead of `start + kRangeSize` with `total`, keeps the sum from
    // overflowing for totals near the top of the type.
    std::uint64_t end = total - start > kRangeSize ? start + kRangeSize : total;
    ranges.push_back({start, end - 1});
    start = end;
  }
  return ranges;
}

std::string range_label(const ByteRange& range) { return fmt::format("bytes={}-{}", range.first, range.last); }

// `on_head` vets the reply and opens the file, `on_data` writes through that descriptor, and the
// byte count is checked once the stream has ended. Every return after the stream goes through
// `close_file`.
Result<void> fetch_range(const HttpClient& client, const std::string& url, const fs::path& staging,
                         const ByteRange& range, DownloadReporter& reporter, const sync::CancellationToken& cancel) {
  const std::string label = range_label(range);
  const std::string shown = display_url(url);
  const std::uint64_t expected = range.last - range.first + 1;
  // Stays -1 until a reply has been accepted; `close_file` reads that as nothing to close.
  int fd = -1;
  std::uint64_t written = 0;

  BodySink sink;
  sink.on_head = [&](const HttpResponseHead& head) -> Result<void> {
    auto refused = [&](std::string cause) {
      return fail(Error("fetch failed for range {} of `{}`", label, shown).caused_by(std::move(cause)));
    };
    if (head.status >= 400 && head.status <= 599) return refused(fmt::format("HTTP status {}", head.status));
    // The whole file, or another span, must never land at this offset.
    if (head.status != 206)
      return refused(fmt::format("the server answered {} instead of the requested range", head.status));
    auto content_range = head.headers.get("Content-Range");
    auto span = content_range ? parse_content_range(*content_range) : std::nullopt;
    // A missing header and one that does not parse both leave `span` empty and are refused the
    // same way.
    if (!span || *span != range)
      return refused(fmt::format("the reply holds `{}` instead of the requested range",
                                 content_range ? quoted_excerpt(*content_range) : std::string("no Content-Range")));
    // The length header is optional here: without it, the checks in `on_data` and after the stream
    // still hold the body to `expected`. When present, it must be a number to its last character,
    // so "100abc" is refused.
    if (auto length = head.headers.get("Content-Length")) {
      std::uint64_t value = 0;
      auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (error != std::errc() || end != length->data() + length->size() || value != expected)
        return refused(fmt::format("the reply is {} bytes long instead of {}", quoted_excerpt(*length), expected));
    }
    // Neither O_CREAT nor O_TRUNC: truncating would wipe what other ranges have already written to
    // the same file.
    fd = ::open(staging.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_error(fmt::format("failed to open `{}`", staging.string()), errno));
    return {};
  };
  sink.on_data = [&](std::string_view chunk) -> Result<void> {
    // `written` never passes `expected`, so the subtraction cannot wrap. With 90 of 100 bytes
    // written, a chunk of 11 is refused whole, before it could spill into the next range.
    if (chunk.size() > expected - written)
      return fail(Error("fetch failed for range {} of `{}`", label, shown)
                      .caused_by(fmt::format("the reply holds more than the range's {} bytes", expected)));
    VELUMI_TRY(write_at(fd, chunk, range.first + written, staging));
    written += chunk.size();
    // Counted as it lands, not when the range ends: a range is up to 10 MiB,
    // and a slow hub would otherwise show nothing for a long while.
    reporter.advance(chunk.size());
    return {};
  };

  HttpRequest request = HttpRequest::get(url);
  request.headers.set("Range", label);
  request.cancel = cancel;
  auto head = client.stream(request, sink);
  auto close_file = [&]() -> Result<void> {
    if (fd < 0) return {};
    int result = ::close(fd);
    fd = -1;
    // `close` can report a write error that was held back until then, so the success path must
    // look at its result. The failure paths drop it because they already have an error to return.
    if (result != 0) return fail(errno_error(fmt::format("failed to flush `{}`", staging.string()), errno));
    return {};
  };
  if (!head) {
    (void)close_file();
    switch (head.error().kind) {
      // The error was worded by `on_head` or `on_data`, so it is passed on without another layer.
      case HttpFailureKind::sink:
        return fail(std::move(head.error().error));
      case HttpFailureKind::body:
        return fail(Error("failed to read range {} of `{}`", label, shown).caused_by(head.error().error));
      default:
        return fail(Error("failed to fetch range {} of `{}`", label, shown).caused_by(head.error().error));
    }
  }
  // A stream can end without an error and still be short; the gap would otherwise stay in the file
  // as zeros from the preallocation.
  if (written != expected) {
    (void)close_file();
    return fail(Error("failed to read range {} of `{}`", label, shown)
                    .caused_by(fmt::format("the reply ended after {} of {} bytes", written, expected)));
  }
  VELUMI_TRY(close_file());
  return {};
}

// Blocks until every worker has ended. The staging path is derived from the destination alone, so
// two simultaneous calls for one destination would write the same file: callers must take turns.
Result<void> download_to(const HttpClient& client, const std::string& url, const fs::path& destination,
                         DownloadReporter& reporter, std::optional<std::uint64_t> known_length,
                         const TransferOptions& options) {
  const std::string shown = display_url(url);
  const sync::CancellationToken& cancel = options.cancel;
  if (cancel.is_cancelled()) return fail("cancelled");
  std::uint64_t total = 0;
  if (known_length) {
    total = *known_length;
  } else {
    HttpRequest probe = HttpRequest::head(url);
    probe.cancel = cancel;
    auto reply = client.send(probe);
    // Asked before the general error, so that a HEAD request ended by cancelling reads as
    // "cancelled" and not as a network failure.
    if (!reply && cancel.is_cancelled()) return fail("cancelled");
    if (!reply) return fail(Error("failed to HEAD `{}`", shown).caused_by(reply.error()));
    if (reply->status >= 400 && reply->status <= 599)
      return fail(Error("HEAD failed for `{}`", shown).caused_by(fmt::format("HTTP status {}", reply->status)));
    auto length = reply->headers.get("Content-Length");
    if (!length) return fail("missing Content-Length for `{}`", shown);
    total = VELUMI_TRY_VALUE(parse_content_length(*length, url));
  }
  VELUMI_TRY(check_declared_size(total, options.indexed_size, shown, destination.parent_path()));
  // Comes after the size check, so a refused length is never announced as the total.
  reporter.start(total);

  const fs::path staging = VELUMI_TRY_VALUE(part_path(destination));
  std::error_code ignored;
  // Clears what an earlier run left behind. A failure here can be ignored because the open below
  // truncates the file or reports its own error.
  fs::remove(staging, ignored);
  {
    int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno_error(fmt::format("failed to create `{}`", staging.string()), errno));
    // Full length up front lets ranges be written in any order. A total of 0 leaves an empty file,
    // which skips the workers and is still renamed into place.
    int result = ::ftruncate(fd, static_cast<off_t>(total));
    // Saved at once, since `close` may overwrite errno.
    int error = errno;
    ::close(fd);
    if (result != 0) return fail(errno_error(fmt::format("failed to preallocate `{}`", staging.string()), error));
  }

  const std::vector<ByteRange> ranges = plan_ranges(total);
  const std::size_t limit = options.ranges_in_flight ? options.ranges_in_flight : logical_processors();
  // More workers than ranges would have nothing to do: 25 MiB is 3 ranges, so a limit of 16 still
  // gives 3 workers.
  const std::size_t workers = std::min(limit, ranges.size());
  std::atomic<std::size_t> next{0};
  // Stopped by the first failing range, and with the whole download.
  const sync::CancellationToken stop = cancel.child();
  std::mutex failure_mutex;
  std::optional<Error> failure;
  auto work = [&] {
    for (;;) {
      if (stop.is_cancelled()) return;
      // `fetch_add` hands each index to exactly one worker. The counter may run past the end, once
      // per worker, which simply ends that worker.
      std::size_t index = next.fetch_add(1);
      if (index >= ranges.size()) return;
      auto fetched = fetch_range(client, url, staging, ranges[index], reporter, stop);
      if (!fetched) {
        std::lock_guard lock(failure_mutex);
        // The first range to fail decides; the ones it stops report nothing.
        if (!failure) failure = std::move(fetched.error());
        // Runs with the lock held and `failure` already set, so a range that ends because of this
        // stop finds the slot taken.
        stop.cancel();
        return;
      }
    }
  };
  {
    // The destructors of the `jthread`s join at the end of this block. That is why `failure` can
    // be read below without the lock, and why the locals captured by reference outlive the
    // threads. The calling thread is itself a worker, so the loop starts at 1.
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(work);
    if (workers > 0) work();
  }
  // Must come before the `failure` check: cancelling makes ranges in flight fail with errors of
  // their own, which would hide the real cause.
  if (cancel.is_cancelled()) {
    fs::remove(staging, ignored);
    return fail("cancelled");
  }
  if (failure) {
    fs::remove(staging, ignored);
    return fail(std::move(*failure));
  }
  if (options.sha256) {
    auto digest = sha256_file(staging);
    // The digests are compared as text, so an expected value in upper case would not match.
    if (!digest || *digest != *options.sha256) {
      fs::remove(staging, ignored);
      Error error("failed to verify `{}`", staging.string());
      if (!digest) return fail(std::move(error).caused_by(digest.error()));
      return fail(std::move(error).caused_by(
          fmt::format("expected SHA-256 {} but the download has {}", *options.sha256, *digest)));
    }
  }
  fs::remove(destination, ignored);
  std::error_code renamed;
  fs::rename(staging, destination, renamed);
  if (renamed)
    return fail(Error("failed to rename `{}` \u2192 `{}`", staging.string(), destination.string())
                    .caused_by(renamed.message()));
  return {};
}

}  // namespace velumi::runtime
