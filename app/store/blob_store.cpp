/*
 * Stores bytes in files named by their hash and serves decoded images through a bounded memory
 * cache. A write runs from `put` over the hash and its path to `write_blob_file`; a load tries the
 * cache, then the decodes under way, and only then the file. The cache's list, index, byte total
 * and pending decodes share `cache_mutex_`. The index holds iterators into the list, so an entry
 * has to leave both under the same lock.
 */
#include "app/store/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "app/store/blob_ref_check.h"
#include "app/store/image_codec.h"
#include "base/hash/blake3.h"
#include "base/time/uuid.h"

namespace velumi::app::store {
namespace fs = std::filesystem;

namespace {

Error io_error(const std::error_code& ec) { return Error(ec.message()); }

// The bytes go to a fresh temporary file beside the target, are synced, and
// the file is renamed into place: readers never see a partial blob, and a
// failure leaves nothing at the blob's path.
Result<void> write_blob_file(FileIo& io, const fs::path& target, std::span<const std::uint8_t> bytes) {
  // Being in the target's own directory keeps the rename within one file system, and the random
  // UUID keeps apart two writers of the same blob.
  const fs::path temp =
      target.parent_path() / (".tmp-" + target.filename().string().substr(0, 8) + "-" +
                              Uuid::random_v4().to_string());
  const int fd = io.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::from_errno("create temporary blob file", errno));
  auto written = write_all(io, fd, std::as_bytes(bytes), temp.string());
  if (written && io.fsync(fd) != 0) written = fail(Error::from_errno("sync blob file", errno));
  // The descriptor is closed whether or not the earlier steps worked, but a close error is
  // reported only if nothing failed before it.
  if (io.close(fd) != 0 && written) written = fail(Error::from_errno("close blob file", errno));
  if (written && io.rename(temp.c_str(), target.c_str()) != 0)
    written = fail(Error::from_errno("rename blob file into place", errno));
  if (!written) {
    io.unlink(temp.c_str());
    return written;
  }
  // The entry itself must survive a power loss once a logged frame names it.
  return sync_directory(io, target.parent_path());
}

std::uint32_t read_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Twelve bytes are the magic and two 32-bit sizes, so a match lets `decode_raw_rgba_blob` read its
// header without a length check.
bool has_rgba_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 12 && std::memcmp(bytes.data(), "RGBA", 4) == 0;
}

}  // namespace

Result<BlobStore> BlobStore::open(const fs::path& root, FileIo& io, std::uint64_t cache_bytes) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(Error("create blob root {}", root.string()).caused_by(io_error(ec)));
  return BlobStore(root, io, cache_bytes);
}

// Moving a std::list keeps its iterators valid, so the moved index still points at the right
// entries. A mutex can't be moved: the new store has its own, and the source's is held while its
// cache is taken.
BlobStore::BlobStore(BlobStore&& other) noexcept
    : root_(std::move(other.root_)), io_(other.io_), cache_bytes_(other.cache_bytes_) {
  const std::lock_guard lock(other.cache_mutex_);
  lru_ = std::move(other.lru_);
  index_ = std::move(other.index_);
  cached_bytes_ = std::exchange(other.cached_bytes_, 0);
  decoding_ = std::move(other.decoding_);
}

// A reference starting "ab12" maps to folder "ab" and a file whose name starts "12". One shorter
// than two characters makes the second `substr` throw.
fs::path BlobStore::blob_path(std::string_view ref) const {
  return root_ / std::string(ref.substr(0, 2)) / std::string(ref.substr(2));
}

Result<core::BlobRef> BlobStore::put(std::span<const std::uint8_t> bytes) {
  const auto digest = blake3(std::as_bytes(bytes));
  core::BlobRef ref(to_hex(digest));
  const fs::path path = blob_path(ref);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return ref;
  // Only the shard folder is made: a store whose root has gone (its project
  // was deleted) fails rather than bring the folder back.
  fs::create_directory(path.parent_path(), ec);
  // An existing shard folder leaves `ec` clear, so only a real failure to make it ends the call
  // here.
  if (ec) return fail(Error("write blob {}", ref).caused_by(io_error(ec)));
  auto written = write_blob_file(*io_, path, bytes);
  if (!written) return fail(Error("write blob {}", ref).caused_by(written.error()));
  return ref;
}

Result<core::BlobRef> BlobStore::put(std::string_view bytes) {
  return put(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<Bytes> BlobStore::read(std::string_view ref) const {
  if (!is_valid_blob_ref(ref)) return fail("blob not found: {}", ref);
  const fs::path path = blob_path(ref);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(Error("blob not found: {}", ref)
                    .caused_by(Error::from_errno("open " + path.string(), errno)));
  }
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(Error("blob not found: {}", ref).caused_by("read failed"));
  return bytes;
}

Result<SharedImage> BlobStore::decode_blob_image(std::string_view ref) const {
  const Bytes bytes = VELUMI_TRY_VALUE(read(ref));
  // The path tells nothing about the format, so the first bytes decide which decoder runs.
  DecodedImage image = has_rgba_magic(bytes) ? VELUMI_TRY_VALUE(decode_raw_rgba_blob(bytes))
                                             : VELUMI_TRY_VALUE(decode_image(bytes));
  return std::make_shared<const DecodedImage>(std::move(image));
}

Result<SharedImage> BlobStore::load_shared_image(std::string_view ref) {
  const std::string key(ref);
  std::promise<Result<SharedImage>> decoded;
  std::shared_future<Result<SharedImage>> earlier;
  {
    // One locked look-up settles this thread's role: take the cached image, wait on another's
    // future, or publish its own future and decode.
    const std::lock_guard lock(cache_mutex_);
    if (auto hit = index_.find(key); hit != index_.end()) {
      // Splicing relinks the node without invalidating its iterator, so `index_` needs no update.
      lru_.splice(lru_.begin(), lru_, hit->second);
      return hit->second->image;
    }
    if (auto pending = decoding_.find(key); pending != decoding_.end())
      earlier = pending->second;
    else
      decoding_.emplace(key, decoded.get_future().share());
  }
  // Another reader is decoding this blob: its result is ours.
  if (earlier.valid()) return earlier.get();
  // Whatever happens, the readers waiting for this decode get an answer.
  Result<SharedImage> image = [&]() -> Result<SharedImage> {
    // An exception escaping here would skip the erase below and leave the key in `decoding_`, so
    // it becomes an error result.
    try {
      return decode_blob_image(ref);
    } catch (const std::exception& e) {
      return fail(Error::from_exception(e));
    }
  }();
  {
    // Caching the image and dropping the pending key under one lock leaves no gap in which a
    // newcomer finds neither and decodes a kept image again. A failure isn't cached, so a later
    // load tries afresh.
    const std::lock_guard lock(cache_mutex_);
    if (image) cache_insert_locked(key, *image);
    decoding_.erase(key);
  }
  // Waiters hold the shared future themselves, so they are still answered after its key has gone.
  decoded.set_value(image);
  return image;
}

Result<DecodedImage> BlobStore::load_image(std::string_view ref) {
  SharedImage image = VELUMI_TRY_VALUE(load_shared_image(ref));
  return *image;
}

Result<core::BlobRef> BlobStore::put_rgba_image(const DecodedImage& image) {
  if (image.pixels.size() < std::size_t(image.width) * image.height * image.format.bytes_per_pixel())
    return fail("failed to store image: pixel buffer shorter than its dimensions");
  const Bytes blob = encode_raw_rgba_blob(to_rgba8(image));
  core::BlobRef ref = VELUMI_TRY_VALUE(put(blob));
  cache_insert(ref.str(), image);
  return ref;
}

Result<core::BlobRef> BlobStore::put_webp_image(const DecodedImage& image) {
  const Bytes encoded = VELUMI_TRY_VALUE(encode_webp_lossless(image));
  core::BlobRef ref = VELUMI_TRY_VALUE(put(encoded));
  cache_insert(ref.str(), image);
  return ref;
}

void BlobStore::cache_insert(const std::string& ref, const DecodedImage& image) {
  // Tested before the copy, which would be wasted on an image too large to keep.
  if (image.pixels.size() > cache_bytes_) return;
  auto copy = std::make_shared<const DecodedImage>(image);  // copied before the lock: the lock is a leaf
  const std::lock_guard lock(cache_mutex_);
  cache_insert_locked(ref, std::move(copy));
}

// The caller holds `cache_mutex_`. An entry already under this reference goes first, or its pixels
// would be counted twice.
void BlobStore::cache_insert_locked(const std::string& ref, SharedImage image) {
  if (auto existing = index_.find(ref); existing != index_.end()) {
    cached_bytes_ -= existing->second->image->pixels.size();
    lru_.erase(existing->second);
    index_.erase(existing);
  }
  const std::uint64_t bytes = image->pixels.size();
  if (bytes > cache_bytes_) return;
  auto full = [&] { return lru_.size() >= kDecodedImageCacheCapacity || cached_bytes_ + bytes > cache_bytes_; };
  // Entries leave from the back until both limits hold: with a limit of 100 bytes, 80 cached and
  // 30 coming, at least 10 must go. The image fits alone, so an emptied list has room.
  while (!lru_.empty() && full()) {
    cached_bytes_ -= lru_.back().image->pixels.size();
    // The index entry goes first because its key is read from the node that `pop_back` destroys.
    index_.erase(lru_.back().ref);
    lru_.pop_back();
  }
  lru_.push_front(Entry{ref, std::move(image)});
  index_.emplace(ref, lru_.begin());
  cached_bytes_ += bytes;
}

Bytes encode_raw_rgba_blob(const DecodedImage& rgba8) {
  const std::size_t pixel_bytes = std::size_t(rgba8.width) * rgba8.height * 4;
  Bytes out(12 + pixel_bytes);
  std::memcpy(out.data(), "RGBA", 4);
  for (int i = 0; i < 4; ++i) {
    // Both sizes are little-endian, width at byte 4 and height at byte 8: a width of 300 is stored
    // as 2C 01 00 00.
    out[4 + i] = static_cast<std::uint8_t>(rgba8.width >> (8 * i));
    out[8 + i] = static_cast<std::uint8_t>(rgba8.height >> (8 * i));
  }
  if (pixel_bytes > 0) std::memcpy(out.data() + 12, rgba8.pixels.data(), pixel_bytes);
  return out;
}

Result<DecodedImage> decode_raw_rgba_blob(std::span<const std::uint8_t> bytes) {
  const std::uint32_t width = read_le32(bytes.data() + 4);
  const std::uint32_t height = read_le32(bytes.data() + 8);
  // With fewer than 12 bytes this unsigned subtraction would wrap to a huge area, hence the
  // caller's length check.
  const std::uint64_t area = bytes.size() - 12;
  // width × 4 × height fits in 64 bits for any 32-bit sizes (2^66 does not,
  // but 4 × (2^32-1)^2 < 2^66 and > 2^64): test the product stepwise.
  const std::uint64_t row = std::uint64_t{width} * 4;  // < 2^34
  // The zero test comes first because it guards the division; a height of 0 then needs no pixel
  // bytes.
  if (height != 0 && row > UINT64_MAX / height) return fail("invalid raw RGBA blob dimensions");
  const std::uint64_t needed = row * height;
  if (area < needed) return fail("invalid raw RGBA blob dimensions");
  DecodedImage image{width, height, kRgba8, {}};
  // Only the needed bytes are taken: a 2 × 1 image reads 8 after the header and ignores what
  // follows.
  image.pixels.assign(bytes.begin() + 12, bytes.begin() + 12 + static_cast<std::size_t>(needed));
  return image;
}

}  // namespace velumi::app::store
