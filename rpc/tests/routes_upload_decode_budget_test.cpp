// Every route that decodes uploaded images shares one decode budget: small
// uploads that each expand to a large image, sent together, take turns
// instead of adding up, and an upload that finds no room in time is refused
// with 503 rather than left waiting. A page import that fits goes ahead of
// large ones that wait for room, however many of those there are, and a
// small one is decoded at once even while large ones fill their whole room.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/image/decode.h"
#include "base/image/encode.h"
#include "base/sync/memory_budget.h"
#include "base/sync/worker_pool.h"
#include "base/tests/peak_memory.h"
#include "rpc/tests/routes_page_fixture.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using testing::file_part;
using testing::PilImages;

constexpr std::uint32_t kSide = 4096;  // 64 MiB of RGBA pixels from a PNG of some kilobytes
constexpr std::uint64_t kDecoded = std::uint64_t{kSide} * kSide * 4;
constexpr std::string_view kBusy = R"({"status":503,"message":"too many images are being decoded; try again shortly"})";

class UploadDecodeBudget : public testing::PageRoutesTest {
 protected:
  void SetUp() override {
    PageRoutesTest::SetUp();
    page_ = open_project_with_page();
  }

  static const std::string& large_png() {
    static const std::string png = [] {
      image::DecodedImage blank{kSide, kSide, image::kRgba8, std::vector<std::uint8_t>(kDecoded, 0)};
      auto encoded = image::encode_png(blank);
      EXPECT_TRUE(encoded);
      return std::string(encoded->begin(), encoded->end());
    }();
    return png;
  }

  struct Upload {
    const char* route;
    std::function<Reply(UploadDecodeBudget&, const std::string& png)> send;
  };
  static std::vector<Upload> uploads() {
    return {
        {"POST /pages",
         [](UploadDecodeBudget& t, const std::string& png) {
           return t.post_form("/api/v1/pages", {file_part("large.png", png)});
         }},
        {"POST /pages/{id}/image-layers",
         [](UploadDecodeBudget& t, const std::string& png) {
           return t.post_form("/api/v1/pages/" + t.page_ + "/image-layers", {file_part("large.png", png)});
         }},
        {"PUT /pages/{id}/masks/{role}",
         [](UploadDecodeBudget& t, const std::string& png) {
           auto c = t.client();
           return reply_of(c.Put("/api/v1/pages/" + t.page_ + "/masks/segment", png, "image/png"));
         }},
    };
  }

  std::string page_;
};

TEST_F(UploadDecodeBudget, ConcurrentLargeDecodesStayWithinTheBudget) {
  running_.state->set_decodes(std::make_shared<DecodeBudget>(2 * kDecoded, 60s));
  const std::string& png = large_png();
  ASSERT_LT(png.size(), std::size_t{1} << 20);
  for (const Upload& upload : uploads()) {
    SCOPED_TRACE(upload.route);
    constexpr int kConcurrent = 8;
    velumi::testing::PeakMemory peak;
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < kConcurrent; ++i)
      replies.push_back(std::async(std::launch::async, [&] { return upload.send(*this, png); }));
    for (auto& reply : replies) {
      const Reply r = reply.get();
      // A long wait is given: every upload gets its turn.
      EXPECT_EQ(r.status, 200) << r.body;
    }
    // Two decodes at a time and some slack, where eight at once take 512 MiB.
    EXPECT_LT(peak.growth_bytes(), 4 * kDecoded) << "peak growth " << (peak.growth_bytes() >> 20) << " MiB";
    EXPECT_EQ(testing::meta_status(running_.server->port()), 200);
  }
}

TEST_F(UploadDecodeBudget, AnUploadThatFindsNoRoomInTimeIsRefused) {
  running_.state->set_decodes(std::make_shared<DecodeBudget>(kDecoded, 100ms));
  const std::string small = PilImages::get().bytes("layer.png");
  for (const Upload& upload : uploads()) {
    SCOPED_TRACE(upload.route);
    {
      // Others' decodes hold the whole budget past the upload's wait.
      auto held = running_.state->decodes().reserve(kDecoded);
      ASSERT_TRUE(held);
      const Reply refused = upload.send(*this, small);
      EXPECT_EQ(refused.status, 503);
      EXPECT_EQ(refused.body, kBusy);
    }
    const Reply accepted = upload.send(*this, small);
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    // A file that is no image is the client's mistake, whatever the budget.
    const Reply bad = upload.send(*this, "not an image");
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(testing::meta_status(running_.server->port()), 200);
  }
}

// More large imports than the import pool has workers wait for room; a
// small one, which fits beside the decode holding the budget, is answered
// while they all still wait.
TEST_F(UploadDecodeBudget, ASmallImportThatFitsGoesAheadOfLargeOnesWaitingForRoom) {
  running_.state->set_decodes(std::make_shared<DecodeBudget>(2 * kDecoded, 600s));
  DecodeBudget& decodes = running_.state->decodes();
  const std::string& png = large_png();
  const std::string small = PilImages::get().bytes("layer.png");
  // A decode in work leaves room for the small image only.
  std::optional<sync::MemoryBudget::Share> held = decodes.reserve(2 * kDecoded - kDecoded / 2);
  ASSERT_TRUE(held);
  // The server's import pool has the default count of workers.
  const std::size_t large_count = sync::WorkerPool::default_worker_count() + 2;
  std::vector<std::future<Reply>> large;
  for (std::size_t i = 0; i < large_count; ++i)
    large.push_back(std::async(std::launch::async, [&] {
      auto c = client();
      c.set_read_timeout(600, 0);  // they wait until the held decode ends
      return reply_of(c.Post("/api/v1/pages", testing::form_body({file_part("large.png", png)}), testing::form_type()));
    }));
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (decodes.memory().waiting() < large_count && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(decodes.memory().waiting(), large_count);

  struct Import {
    const char* route;
    std::function<Reply()> send;
  };
  const Import imports[] = {
      {"POST /pages", [&] { return post_form("/api/v1/pages", {file_part("small.png", small)}); }},
      {"POST /pages/from-paths",
       [&] {
         auto c = client();
         const std::string body = R"({"paths":[")" + PilImages::get().path("layer.png").string() + R"("]})";
         return reply_of(c.Post("/api/v1/pages/from-paths", body, "application/json"));
       }},
  };
  for (const Import& import : imports) {
    SCOPED_TRACE(import.route);
    const Reply reply = import.send();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(decodes.memory().waiting(), large_count);  // answered while the large ones wait
  }
  held.reset();
  for (auto& reply : large) {
    const Reply r = reply.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

// An import that finds no room is refused with 503 and Retry-After once the
// request's wait is spent, whichever route brought its files, and the pages
// stay as they were.
TEST_F(UploadDecodeBudget, AnImportWaitingPastItsAllowanceIsRefusedWithRetryAfter) {
  running_.state->set_decodes(std::make_shared<DecodeBudget>(kDecoded, 200ms));
  const std::string small = PilImages::get().bytes("layer.png");
  const std::string path = PilImages::get().path("layer.png").string();
  struct Row {
    const char* what;
    std::string path;
    std::string body;
    std::string type;
  };
  const Row rows[] = {
      {"one file", "/api/v1/pages", testing::form_body({file_part("a.png", small)}), testing::form_type()},
      {"several files", "/api/v1/pages",
       testing::form_body({file_part("a.png", small), file_part("b.png", small), file_part("c.png", small)}),
       testing::form_type()},
      {"paths", "/api/v1/pages/from-paths", R"({"paths":[")" + path + R"(",")" + path + R"("]})", "application/json"},
  };
  const std::size_t pages = project()->scene().pages.size();
  auto held = running_.state->decodes().reserve(kDecoded);
  ASSERT_TRUE(held);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto c = client();
    auto res = c.Post(row.path, row.body, row.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, kBusy);
    EXPECT_TRUE(res->has_header("Retry-After"));
    EXPECT_EQ(project()->scene().pages.size(), pages);
  }
  EXPECT_EQ(running_.state->decodes().memory().waiting(), 0u);
}

// Two decodes of large images, half the room of large ones each, fill it,
// and more large uploads wait: the user's small image is decoded at once
// from the room kept for small ones, by every route that decodes uploads,
// while the large ones still hold and wait, and none of those takes it.
// (The test holds the two decodes' shares itself: a decode in work cannot be
// paused from outside.)
TEST_F(UploadDecodeBudget, ASmallImageIsDecodedAtOnceWhileLargeOnesFillTheirRoom) {
  constexpr sync::MemoryBudget::SmallRoom kSmallRoom{16u << 20, 8u << 20};
  running_.state->set_decodes(std::make_shared<DecodeBudget>(2 * kDecoded + kSmallRoom.bytes, 600s, kSmallRoom));
  DecodeBudget& decodes = running_.state->decodes();
  const std::string& png = large_png();
  const std::string small = PilImages::get().bytes("layer.png");
  std::optional<sync::MemoryBudget::Share> first = decodes.reserve(kDecoded);
  std::optional<sync::MemoryBudget::Share> second = decodes.reserve(kDecoded);
  ASSERT_TRUE(first && second);
  const std::size_t large_count = sync::WorkerPool::default_worker_count() + 2;
  std::vector<std::future<Reply>> large;
  for (std::size_t i = 0; i < large_count; ++i)
    large.push_back(std::async(std::launch::async, [&] {
      auto c = client();
      c.set_read_timeout(600, 0);
      return reply_of(c.Post("/api/v1/pages", testing::form_body({file_part("large.png", png)}), testing::form_type()));
    }));
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (decodes.memory().waiting() < large_count && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(decodes.memory().waiting(), large_count);

  std::vector<Upload> routes = uploads();
  routes.push_back({"POST /pages/from-paths", [this](UploadDecodeBudget&, const std::string&) {
                      auto c = client();
                      const std::string body = R"({"paths":[")" + PilImages::get().path("layer.png").string() + R"("]})";
                      return reply_of(c.Post("/api/v1/pages/from-paths", body, "application/json"));
                    }});
  for (const Upload& upload : routes) {
    SCOPED_TRACE(upload.route);
    const Reply reply = upload.send(*this, small);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(decodes.memory().waiting(), large_count);  // the large ones still wait
    EXPECT_EQ(decodes.memory().reserved_large(), 2 * kDecoded);
    EXPECT_LE(decodes.memory().reserved(), decodes.memory().capacity());
  }
  first.reset();
  second.reset();
  for (auto& reply : large) {
    const Reply r = reply.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(decodes.memory().reserved(), 0u);
}

// The server's own budget holds two of the largest images the decoder takes
// and still has room for a page's image beside them; a third large one waits.
TEST(DecodeBudgetDefaults, TwoOfTheLargestImagesLeaveRoomForASmallOne) {
  DecodeBudget decodes;
  auto first = decodes.try_reserve(image::kDecodeLimitBytes);
  auto second = decodes.try_reserve(image::kDecodeLimitBytes);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(decodes.try_reserve(image::kDecodeLimitBytes));
  EXPECT_FALSE(decodes.try_reserve(DecodeBudget::kDefaultSmallRoom.largest + 1));
  const std::uint64_t page = std::uint64_t{4096} * 4096 * 4;  // a 4096 × 4096 RGBA page
  auto pages = std::pair{decodes.try_reserve(page), decodes.try_reserve(page)};
  EXPECT_TRUE(pages.first && pages.second);
  EXPECT_EQ(decodes.memory().reserved(), decodes.memory().capacity());
  EXPECT_FALSE(decodes.try_reserve(64 * 48 * 4));
}

}  // namespace
}  // namespace velumi::rpc
