// The blob store: content addresses, the reference check before any file
// access, the raw RGBA layout and its size checks, WebP round trips, the LRU
// cache of decoded images and the write-then-rename of blob files.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/blob_store.h"
#include "app/store/image_codec.h"
#include "base/hash/blake3.h"

namespace velumi::app::store {
namespace {
namespace fs = std::filesystem;

// Syncs nothing (the tests that store many blobs need no durability) and
// fails writes on demand.
class TestIo : public FileIo {
 public:
  int fsync(int) override { return 0; }
  int fdatasync(int) override { return 0; }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (fail_writes) {
      // Half the bytes reach the file, then the disk is full.
      if (size > 1 && !wrote_half_) {
        wrote_half_ = true;
        return FileIo::write(fd, data, size / 2);
      }
      errno = ENOSPC;
      return -1;
    }
    return FileIo::write(fd, data, size);
  }
  bool fail_writes = false;

 private:
  bool wrote_half_ = false;
};

class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("velumi-blob-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    store_.emplace(BlobStore::open(dir_ / "project" / "blobs", io_).value());
  }
  void TearDown() override { fs::remove_all(dir_); }

  static Bytes raw(std::string_view head, std::uint32_t w, std::uint32_t h, std::size_t pixel_bytes) {
    Bytes b(head.begin(), head.end());
    for (std::uint32_t v : {w, h})
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    for (std::size_t i = 0; i < pixel_bytes; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
    return b;
  }

  static DecodedImage grey_mask(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
    DecodedImage img{w, h, kGrey8, {}};
    for (std::uint32_t i = 0; i < w * h; ++i) img.pixels.push_back(static_cast<std::uint8_t>(i * 31 + seed));
    return img;
  }

  TestIo io_;
  fs::path dir_;
  std::optional<BlobStore> store_;
};

TEST_F(BlobStoreTest, ContentAddressAndLayout) {
  // BLAKE3 of no input.
  const std::string empty = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  EXPECT_EQ(store_->put(std::string_view()).value().str(), empty);
  const fs::path empty_path = store_->root() / "af" / empty.substr(2);
  ASSERT_TRUE(fs::is_regular_file(empty_path));
  EXPECT_EQ(fs::file_size(empty_path), 0u);
  // BLAKE3("abc").
  const std::string abc = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
  EXPECT_EQ(store_->put(std::string_view("abc")).value().str(), abc);
  EXPECT_EQ(store_->blob_path(abc), store_->root() / "64" / abc.substr(2));
  const Bytes read = store_->read(abc).value();
  EXPECT_EQ(std::string(read.begin(), read.end()), "abc");
  // No temporary file is left in the shard.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store_->root() / "64")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(BlobStoreTest, ExistingFileIsNeitherComparedNorRewritten) {
  const std::string ref = store_->put(std::string_view("abc")).value().str();
  const fs::path path = store_->blob_path(ref);
  { std::ofstream(path, std::ios::trunc) << "tampered"; }
  const auto before = fs::last_write_time(path);
  EXPECT_EQ(store_->put(std::string_view("abc")).value().str(), ref);
  EXPECT_EQ(fs::last_write_time(path), before);
  const Bytes read = store_->read(ref).value();
  EXPECT_EQ(std::string(read.begin(), read.end()), "tampered");
}

TEST_F(BlobStoreTest, FailedWriteLeavesNothingAtTheBlobPath) {
  io_.fail_writes = true;
  auto failed = store_->put(std::string_view("some image bytes"));
  ASSERT_FALSE(failed);
  const std::string ref = to_hex(blake3(std::string_view("some image bytes")));
  EXPECT_EQ(failed.error().message(), "write blob " + ref);
  // No partial file that a later put would take for the blob, and no
  // temporary file left in the shard.
  EXPECT_FALSE(fs::exists(store_->blob_path(ref)));
  EXPECT_TRUE(fs::is_empty(store_->blob_path(ref).parent_path()));
  io_.fail_writes = false;
  EXPECT_EQ(store_->put(std::string_view("some image bytes")).value().str(), ref);
  const Bytes read = store_->read(ref).value();
  EXPECT_EQ(std::string(read.begin(), read.end()), "some image bytes");
}

TEST_F(BlobStoreTest, ConcurrentStoresOfTheSameContent) {
  const Bytes content = raw("RGBA", 4, 4, 64);
  std::vector<std::thread> threads;
  std::vector<std::string> refs(8);
  for (std::size_t t = 0; t < refs.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        refs[t] = store_->put(content).value().str();
        ASSERT_EQ(store_->load_image(refs[t]).value().width, 4u);
      }
    });
  for (auto& thread : threads) thread.join();
  for (const auto& ref : refs) EXPECT_EQ(ref, refs[0]);
  EXPECT_EQ(store_->read(refs[0]).value(), content);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store_->blob_path(refs[0]).parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(BlobStoreTest, MalformedReferencesNeverReachTheDisk) {
  const std::string good = store_->put(std::string_view("abc")).value().str();
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string refs[] = {
      good.substr(0, 63),
      good + "0",
      upper,
      std::string("..") + good.substr(2),
      good.substr(0, 2) + "/" + good.substr(3),
      good.substr(0, 2) + "\\" + good.substr(3),
      std::string(".") + good.substr(1),
      "",
  };
  for (const std::string& ref : refs) {
    // A file waits at the path the reference would name: only the check
    // keeps the store from returning it.
    if (ref.size() >= 2) {
      std::error_code ec;
      const fs::path path = store_->root() / ref.substr(0, 2) / ref.substr(2);
      fs::create_directories(path.parent_path(), ec);
      std::ofstream(path) << "bait";
    }
    auto read = store_->read(ref);
    ASSERT_FALSE(read) << ref;
    EXPECT_EQ(read.error().to_string(), "blob not found: " + ref);
    auto image = store_->load_image(ref);
    ASSERT_FALSE(image) << ref;
    EXPECT_EQ(image.error().to_string(), "blob not found: " + ref);
  }
  auto missing = store_->read(std::string(64, 'e'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "blob not found: " + std::string(64, 'e'));
  EXPECT_GT(missing.error().chain().size(), 1u);  // the I/O error as cause
}

TEST_F(BlobStoreTest, RawRgbaBlobs) {
  const struct {
    const char* name;
    Bytes bytes;
    bool ok;
    std::uint32_t w, h;
  } rows[] = {
      {"exact", raw("RGBA", 2, 3, 24), true, 2, 3},
      {"surplus ignored", raw("RGBA", 2, 1, 20), true, 2, 1},
      {"zero width, 12 bytes", raw("RGBA", 0, 5, 0), true, 0, 5},
      {"zero height, 12 bytes", raw("RGBA", 5, 0, 0), true, 5, 0},
      {"both non-zero, 12 bytes", raw("RGBA", 1, 1, 0), false, 0, 0},
      {"short area", raw("RGBA", 2, 2, 15), false, 0, 0},
      {"product overflows 64 bits", raw("RGBA", 0xFFFFFFFF, 0xFFFFFFFF, 8), false, 0, 0},
      {"product near 2^34", raw("RGBA", 0xFFFFFFFF, 1, 8), false, 0, 0},
  };
  for (const auto& row : rows) {
    const std::string ref = store_->put(row.bytes).value().str();
    auto image = store_->load_image(ref);
    if (row.ok) {
      ASSERT_TRUE(image) << row.name << ": " << image.error().to_string();
      EXPECT_EQ(image->width, row.w) << row.name;
      EXPECT_EQ(image->height, row.h) << row.name;
      EXPECT_EQ(image->format, kRgba8);
      ASSERT_EQ(image->pixels.size(), std::size_t(row.w) * row.h * 4) << row.name;
      EXPECT_TRUE(std::equal(image->pixels.begin(), image->pixels.end(), row.bytes.begin() + 12));
    } else {
      ASSERT_FALSE(image) << row.name;
      EXPECT_EQ(image.error().to_string(), "invalid raw RGBA blob dimensions") << row.name;
    }
  }
  // Fewer than 12 bytes starting with "RGBA" go to the decoder and fail there.
  const std::string short_ref = store_->put(std::string_view("RGBA\x01\x00")).value().str();
  auto short_image = store_->load_image(short_ref);
  ASSERT_FALSE(short_image);
  EXPECT_NE(short_image.error().to_string(), "invalid raw RGBA blob dimensions");
}

TEST_F(BlobStoreTest, PutRgbaImageConvertsButCachesTheImageAsGiven) {
  const DecodedImage grey = grey_mask(3, 2, 5);
  const std::string ref = store_->put_rgba_image(grey).value().str();
  const Bytes bytes = store_->read(ref).value();
  ASSERT_EQ(bytes.size(), 12u + 3 * 2 * 4);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RGBA");
  EXPECT_EQ(bytes[4], 3);
  EXPECT_EQ(bytes[8], 2);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(bytes[12 + i * 4 + 0], grey.pixels[i]);
    EXPECT_EQ(bytes[12 + i * 4 + 2], grey.pixels[i]);
    EXPECT_EQ(bytes[12 + i * 4 + 3], 255);
  }
  EXPECT_EQ(store_->load_image(ref).value(), grey);  // from the cache
}

TEST_F(BlobStoreTest, WebpMaskComesFromCacheThenFromTheFile) {
  const DecodedImage mask = grey_mask(9, 7, 1);
  const std::string ref = store_->put_webp_image(mask).value().str();
  const Bytes file = store_->read(ref).value();
  ASSERT_GE(file.size(), 16u);
  EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 16), "VP8L");  // lossless
  EXPECT_EQ(store_->load_image(ref).value(), mask);
  // Push it out of the cache with 64 other images.
  for (std::uint8_t i = 0; i < 64; ++i) ASSERT_TRUE(store_->put_rgba_image(grey_mask(1, 1, i)));
  const DecodedImage decoded = store_->load_image(ref).value();
  EXPECT_EQ(decoded.width, 9u);
  EXPECT_EQ(decoded.height, 7u);
  EXPECT_EQ(to_rgba8(decoded), to_rgba8(mask));  // lossless
}

TEST_F(BlobStoreTest, LeastRecentlyUsedIsEvicted) {
  std::vector<std::string> refs;
  for (std::uint32_t i = 0; i < 66; ++i) {
    Bytes b = raw("RGBA", 1, 1, 4);
    b[12] = static_cast<std::uint8_t>(i);
    b[13] = static_cast<std::uint8_t>(i >> 8);
    refs.push_back(store_->put(b).value().str());
  }
  // Load A, B, A again, then 63 more: B is the least recently used.
  ASSERT_TRUE(store_->load_image(refs[0]));
  ASSERT_TRUE(store_->load_image(refs[1]));
  ASSERT_TRUE(store_->load_image(refs[0]));
  for (int i = 2; i < 65; ++i) ASSERT_TRUE(store_->load_image(refs[i]));
  // Remove the files: only cached images can still be loaded.
  for (const auto& ref : refs) fs::remove(store_->blob_path(ref));
  EXPECT_TRUE(store_->load_image(refs[0]));
  EXPECT_FALSE(store_->load_image(refs[1]));
  for (int i = 2; i < 65; ++i) EXPECT_TRUE(store_->load_image(refs[i])) << i;
}

// Readers share one decoded image, and the cache keeps no more pixel bytes
// than it is given: the oldest images go first, and one too large for it is
// not kept at all.
TEST_F(BlobStoreTest, DecodedImagesAreSharedAndTheCacheKeepsItsBytes) {
  auto small = BlobStore::open(dir_ / "small" / "blobs", io_, 100);
  ASSERT_TRUE(small);
  auto stored = [&](std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
    Bytes b = raw("RGBA", w, h, std::size_t{w} * h * 4);
    b[12] = seed;
    return small->put(b).value().str();
  };
  const std::string first = stored(4, 4, 1), second = stored(4, 4, 2), large = stored(5, 10, 3);

  SharedImage a = small->load_shared_image(first).value();
  EXPECT_EQ(small->load_shared_image(first).value(), a);  // the same image, not a copy
  SharedImage b = small->load_shared_image(second).value();  // 64 + 64 bytes: `first` goes
  SharedImage c = small->load_shared_image(large).value();   // 200 bytes: not kept
  EXPECT_EQ(c->width, 5u);
  for (const std::string& ref : {first, second, large}) fs::remove(small->blob_path(ref));
  EXPECT_FALSE(small->load_shared_image(first));
  EXPECT_EQ(small->load_shared_image(second).value(), b);
  EXPECT_FALSE(small->load_shared_image(large));
  // A reader's image stays whole whatever the cache does.
  EXPECT_EQ(a->pixels[0], 1);
}

TEST_F(BlobStoreTest, DecodesPngAndRefusesOversizedHeaders) {
  // A 2x1 RGBA PNG written by an independent encoder (Python's PIL).
  const fs::path png = dir_ / "t.png";
  const std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; im=Image.new('RGBA',(2,1));"
                          "im.putpixel((0,0),(1,2,3,4)); im.putpixel((1,0),(250,251,252,253));"
                          "im.save('" + png.string() + "')\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(png, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string ref = store_->put(bytes).value().str();
  const DecodedImage image = store_->load_image(ref).value();
  EXPECT_EQ(image.width, 2u);
  EXPECT_EQ(image.format, kRgba8);
  EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 250, 251, 252, 253}));

  // The same header announcing 100000 x 100000 pixels is refused before
  // anything is allocated.
  Bytes huge = bytes;
  for (int off : {16, 20}) {
    huge[off] = 0x00; huge[off + 1] = 0x01; huge[off + 2] = 0x86; huge[off + 3] = 0xA0;
  }
  auto refused = decode_image(huge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("limit"), std::string::npos);
}

}  // namespace
}  // namespace velumi::app::store
