#pragma once
// One file over HTTP in parallel byte ranges.
//
// `download_to` learns the length (from the caller, else a HEAD request),
// creates "<destination>.part" at full length, fetches ranges of 10 MiB
// with up to `ranges_in_flight` requests at once (ascending starts, a new
// one as soon as one ends), writes each at its offset, and renames the
// staging file onto the destination once every range is written. The first
// range that fails stops the others, removes the staging file and is the
// error. A range reply must be a 206 for exactly the range asked for:
// a server that ignores Range, or answers another span or length, is
// refused before anything of its body is written.
//
// The declared length is outside input: before the staging file is made it
// must not exceed the index's size for the file (else 64 GiB) nor the free
// space where the file goes, so a lying server cannot make a huge sparse
// file or fill the disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/cancellation_token.h"
#include "runtime/downloads/content_headers.h"
#include "runtime/downloads/downloads.h"
#include "runtime/http/http_client.h"

namespace velumi::runtime {

inline constexpr std::uint64_t kRangeSize = 10 * 1024 * 1024;

// Contiguous ranges of `kRangeSize` (the last one shorter) covering `total`.
std::vector<ByteRange> plan_ranges(std::uint64_t total);
// "bytes=0-10485759".
std::string range_label(const ByteRange& range);

// The largest file a server may declare when nothing else bounds it.
inline constexpr std::uint64_t kMaxDeclaredSize = std::uint64_t{64} << 30;

struct TransferOptions {
  std::size_t ranges_in_flight = 0;  // 0: the number of logical processors (at least 1)
  // Lower-case hex SHA-256 the whole file must have before it is moved into place.
  std::optional<std::string> sha256;
  // The size an index (the hub's metadata) gives for the file: the declared
  // length may not exceed it. Without one, `kMaxDeclaredSize` bounds it.
  std::optional<std::uint64_t> indexed_size;
  // Cancelling abandons the ranges in flight, removes the staging file and
  // ends the download with "cancelled".
  sync::CancellationToken cancel;
};

Result<void> download_to(const HttpClient& client, const std::string& url, const std::filesystem::path& destination,
                         DownloadReporter& reporter, std::optional<std::uint64_t> known_length,
                         const TransferOptions& options = {});

// One range into the staging file (which must exist at full length).
Result<void> fetch_range(const HttpClient& client, const std::string& url, const std::filesystem::path& staging,
                         const ByteRange& range, DownloadReporter& reporter, const sync::CancellationToken& cancel);

}  // namespace velumi::runtime
