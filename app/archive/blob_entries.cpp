/*
 * Tells by path which archive entries may lie among the blobs, and by content whether a blob is
 * what its path claims. The path tests expect a cleaned path, with "/" between components and none
 * at the end. A BlobEntryCheck needs the entry's bytes in order through update before finish
 * compares the hash.
 */
#include "app/archive/blob_entries.h"

#include <fmt/format.h>

#include "app/store/blob_ref_check.h"
#include "base/log/log.h"

namespace velumi::app::archive {
namespace {

constexpr std::string_view kBlobFolder = "blobs/";
constexpr std::size_t kShardLength = 2;

bool is_lower_hex(std::string_view text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool is_blob_entry(std::string_view path) { return path.starts_with(kBlobFolder); }

bool is_blob_shard_folder(std::string_view path) {
  if (!is_blob_entry(path)) return false;
  const std::string_view shard = path.substr(kBlobFolder.size());
  return shard.size() == kShardLength && is_lower_hex(shard);
}

std::optional<std::string> blob_entry_ref(std::string_view path) {
  if (!is_blob_entry(path)) return std::nullopt;
  const std::string_view rest = path.substr(kBlobFolder.size());
  // With 64 digits the rest has 65 characters: two digits, a slash and 62 more. Testing the size
  // first keeps rest[kShardLength] within bounds.
  if (rest.size() != store::kBlobRefLength + 1 || rest[kShardLength] != '/') return std::nullopt;
  std::string ref = std::string(rest.substr(0, kShardLength)) + std::string(rest.substr(kShardLength + 1));
  if (!store::is_valid_blob_ref(ref)) return std::nullopt;
  return ref;
}

Result<void> BlobEntryCheck::finish() const {
  const std::string actual = to_hex(hasher_.finalize());
  if (actual != ref_) return fail("archive entry `{}` does not hold the blob it names: its bytes hash to {}", path_, actual);
  return {};
}

void SkippedBlobEntries::add(std::string_view path) {
  ++count_;
  // The count goes on past the kept names: 35 additions keep 32, and names() ends in " and 3
  // more".
  if (kept_.size() < kNamesKept) kept_.emplace_back(path);
}

std::string SkippedBlobEntries::names() const {
  std::string text;
  for (const std::string& name : kept_) text += (text.empty() ? "" : ", ") + name;
  if (count_ > kept_.size()) text += fmt::format(" and {} more", count_ - kept_.size());
  return text;
}

void SkippedBlobEntries::log() const {
  if (count_ == 0) return;
  log::warn("velumi_app::archive", "left out files among the blobs that are not named by a hash",
            {{"count", count_}, {"entries", names()}});
}

}  // namespace velumi::app::archive
