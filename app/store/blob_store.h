#pragma once
// A project's content-addressed blobs: every image and mask its nodes show,
// stored once under the BLAKE3 hash of the bytes in "blobs/xx/<62 digits>",
// never changed or deleted. Keeps the last 64 decoded images in memory so the
// engines of one pipeline do not decode a page image once per step.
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
#include <list>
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

class BlobStore {
 public:
  // Creates `root` with its missing parents. Blob files are written through
  // `io` (tests make its calls fail).
  static Result<BlobStore> open(const std::filesystem::path& root, FileIo& io = system_file_io());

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
  // A decoded copy of the blob's image, from the cache when it is there.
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
  BlobStore(std::filesystem::path root, FileIo& io) : root_(std::move(root)), io_(&io) {}

  void cache_insert(const std::string& ref, const DecodedImage& image);

  std::filesystem::path root_;
  FileIo* io_;

  // Least recently used at the back.
  struct Entry {
    std::string ref;
    DecodedImage image;
  };
  mutable std::mutex cache_mutex_;
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The raw RGBA blob of an 8-bit RGBA image.
Bytes encode_raw_rgba_blob(const DecodedImage& rgba8);
// Decodes a raw RGBA blob (the caller has seen the "RGBA" magic and at least
// 12 bytes); fails with "invalid raw RGBA blob dimensions".
Result<DecodedImage> decode_raw_rgba_blob(std::span<const std::uint8_t> bytes);

}  // namespace velumi::app::store
