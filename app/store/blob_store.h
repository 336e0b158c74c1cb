#pragma once
// A project's content-addressed blobs: every image and mask its nodes show,
// stored once under the BLAKE3 hash of the bytes in "blobs/xx/<62 digits>",
// never changed or deleted. Keeps the last decoded images in memory (up to 64,
// and up to `kDecodedImageCacheBytes` of pixels) so the engines of one
// pipeline do not decode a page image once per step. Decoded images are
// handed out shared and never change: readers of one blob at the same time
// wait for one decode and read the one copy.
//
// A blob file is written under a temporary name in its shard directory,
// synced, and renamed into place: a path that exists always holds the whole
// blob, so `put` may trust the presence of a file.
//
// All operations may be called from any thread; the cache's mutex is held
// only around look-ups and insertions, never during file access or decoding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/store/binary_writer.h"
#include "app/store/decoded_image.h"
#include "base/error/error.h"
#include "base/fs/file_io.h"
#include "core/scene/ids.h"

namespace velumi::app::store {

inline constexpr std::size_t kDecodedImageCacheCapacity = 64;
// The pixels the decoded images kept may take; an image larger than this is
// not kept once its readers are done.
inline constexpr std::uint64_t kDecodedImageCacheBytes = std::uint64_t{768} << 20;

// A decoded image shared by its readers; nobody changes it.
using SharedImage = std::shared_ptr<const DecodedImage>;

class BlobStore {
 public:
  // Creates `root` with its missing parents. Blob files are written through
  // `io` (tests make its calls fail); decoded images are kept up to
  // `cache_bytes` of pixels.
  static Result<BlobStore> open(const std::filesystem::path& root, FileIo& io = system_file_io(),
                                std::uint64_t cache_bytes = kDecodedImageCacheBytes);

  BlobStore(BlobStore&& other) noexcept;
  BlobStore& operator=(BlobStore&&) = delete;

  // Stores the bytes and returns their reference (the BLAKE3 hash in
  // lower-case hexadecimal). Identical content is written once.
  Result<core::BlobRef> put(std::span<const std::uint8_t> bytes);
  Result<core::BlobRef> put(std::string_view bytes);
  // References are checked (64 lower-case hexadecimal digits) before any
  // file is touched; anything else is "blob not found: {ref}".
  Result<Bytes> read(std::string_view ref) const;
  Result<Bytes> read(const core::BlobRef& ref) const { return read(std::string_view(ref.str())); }
  // The blob's decoded image, from the cache when it is there; concurrent
  // loads of one blob decode it once.
  Result<SharedImage> load_shared_image(std::string_view ref);
  Result<SharedImage> load_shared_image(const core::BlobRef& ref) {
    return load_shared_image(std::string_view(ref.str()));
  }
  // A copy of it, for a caller that changes it.
  Result<DecodedImage> load_image(std::string_view ref);
  Result<DecodedImage> load_image(const core::BlobRef& ref) { return load_image(std::string_view(ref.str())); }
  // Stores the image as a raw RGBA blob ("RGBA", width, height, pixels).
  Result<core::BlobRef> put_rgba_image(const DecodedImage& image);
  // Stores the image as a lossless WebP file.
  Result<core::BlobRef> put_webp_image(const DecodedImage& image);

  // The file of a reference that passed the check.
  std::filesystem::path blob_path(std::string_view ref) const;
  std::filesystem::path blob_path(const core::BlobRef& ref) const { return blob_path(std::string_view(ref.str())); }
  const std::filesystem::path& root() const { return root_; }

 private:
  BlobStore(std::filesystem::path root, FileIo& io, std::uint64_t cache_bytes)
      : root_(std::move(root)), io_(&io), cache_bytes_(cache_bytes) {}

  Result<SharedImage> decode_blob_image(std::string_view ref) const;
  void cache_insert(const std::string& ref, const DecodedImage& image);
  void cache_insert_locked(const std::string& ref, SharedImage image);

  std::filesystem::path root_;
  FileIo* io_;
  std::uint64_t cache_bytes_;

  // Least recently used at the back.
  struct Entry {
    std::string ref;
    SharedImage image;
  };
  mutable std::mutex cache_mutex_;
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::uint64_t cached_bytes_ = 0;
  // Decodes under way, which later readers of the same blob wait for.
  std::unordered_map<std::string, std::shared_future<Result<SharedImage>>> decoding_;
};

// The raw RGBA blob of an 8-bit RGBA image.
Bytes encode_raw_rgba_blob(const DecodedImage& rgba8);
// Decodes a raw RGBA blob (the caller has seen the "RGBA" magic and at least
// 12 bytes); fails with "invalid raw RGBA blob dimensions".
Result<DecodedImage> decode_raw_rgba_blob(std::span<const std::uint8_t> bytes);

}  // namespace velumi::app::store
