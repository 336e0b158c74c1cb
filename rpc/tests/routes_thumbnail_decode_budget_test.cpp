// First thumbnails decode their page's whole source image under the decode
// budget that uploads share: thumbnails of large pages asked for together
// take turns instead of adding up, small ones never wait behind them, the
// thumbnails that wait for memory are few (429 past them) and one that finds
// no room in time is refused with 503.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json/writer.h"
#include "base/tests/peak_memory.h"
#include "base/tests/sync_test_support.h"
#include "rpc/api/api_description.h"
#include "rpc/server/waiting_places.h"
#include "rpc/tests/openapi_check_script.h"
#include "rpc/tests/python_script.h"
#include "rpc/tests/routes_project_fixture.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;

struct ThumbnailReply {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string retry_after;
};

constexpr std::uint32_t kLargeSide = 4096;  // 64 MiB of RGBA pixels from a PNG of some kilobytes
constexpr std::uint64_t kLargeDecoded = std::uint64_t{kLargeSide} * kLargeSide * 4;

class ThumbnailDecodeBudget : public testing::ProjectRoutesFixture {
 protected:
  void SetUp() override {
    ProjectRoutesFixture::SetUp();
    ASSERT_EQ(post("/projects", R"({"name":"Thumbnails"})").status, 200);
  }

  // `count` large pages, each of its own image (the heights differ by a row).
  std::vector<core::PageId> large_pages(int count) {
    std::vector<core::PageId> pages;
    for (int i = 0; i < count; ++i) pages.push_back(add_source_page(kLargeSide, kLargeSide - static_cast<std::uint32_t>(i)));
    return pages;
  }

  // A client that waits as long as a thumbnail may wait on a loaded machine.
  std::future<ThumbnailReply> thumbnail(const core::PageId& page) {
    return std::async(std::launch::async, [this, page] {
      httplib::Client client = running_.client();
      client.set_read_timeout(120, 0);
      auto reply = client.Get("/api/v1/pages/" + page.to_string() + "/thumbnail");
      if (!reply) return ThumbnailReply{0, "no reply", {}, {}};
      return ThumbnailReply{reply->status, reply->body, reply->get_header_value("Content-Type"),
                            reply->get_header_value("Retry-After")};
    });
  }

  // The API description lists the reply's status, and its body matches the
  // schema given there (the independent script of the API checks says so).
  void expect_described(const ThumbnailReply& reply) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("velumi-thumbnail-replies-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "document.json", std::ios::binary) << json::to_text(api_description(running_.state).to_json());
    std::ofstream(dir / "exchanges.jsonl", std::ios::binary)
        << R"({"method":"GET","path":"/pages/{id}/thumbnail","status":)" << reply.status << R"(,"reply":)"
        << reply.body << "}\n";
    int status = 0;
    const std::string output =
        testing::run_python_script(testing::openapi_check_script(), dir, status, "openapi_check.py");
    std::filesystem::remove_all(dir);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("checked 1 GET /pages/{id}/thumbnail\n"), std::string::npos) << output;
  }

  static std::ptrdiff_t answered(const std::vector<std::future<ThumbnailReply>>& replies) {
    return std::ranges::count_if(replies, [](const auto& r) { return r.wait_for(0s) == std::future_status::ready; });
  }
};

TEST_F(ThumbnailDecodeBudget, FirstThumbnailsOfLargePagesTakeTurnsWithinTheBudget) {
  running_.state->set_decodes(std::make_shared<DecodeBudget>(2 * kLargeDecoded, 120s));
  const std::vector<core::PageId> pages = large_pages(8);
  velumi::testing::PeakMemory peak;
  std::vector<std::future<ThumbnailReply>> replies;
  for (const core::PageId& page : pages) replies.push_back(thumbnail(page));
  for (auto& reply : replies) {
    const ThumbnailReply r = reply.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "image/webp");
  }
  // Two decodes at a time and some slack, where eight at once take 512 MiB
  // of pixels alone.
  EXPECT_LT(peak.growth_bytes(), 4 * kLargeDecoded) << "peak growth " << (peak.growth_bytes() >> 20) << " MiB";
  EXPECT_EQ(running_.state->decodes().memory().reserved(), 0u);
  EXPECT_EQ(meta_status(), 200);
}

TEST_F(ThumbnailDecodeBudget, SmallThumbnailsLoadAtOnceWhileLargeOnesWaitInFewPlaces) {
  // Room for one large decode and the small ones beside it.
  running_.state->set_decodes(std::make_shared<DecodeBudget>(kLargeDecoded + (32u << 20), 120s));
  const std::vector<core::PageId> large = large_pages(int(waiting_limits::thumbnail_decodes) + 3);
  std::vector<core::PageId> small;
  for (int i = 0; i < 16; ++i) small.push_back(add_source_page(640, 480 - static_cast<std::uint32_t>(i)));

  std::vector<std::future<ThumbnailReply>> waiting;
  {
    // Another decode holds the room a large page needs.
    auto held = running_.state->decodes().reserve(kLargeDecoded);
    ASSERT_TRUE(held);
    for (const core::PageId& page : large) waiting.push_back(thumbnail(page));
    const std::ptrdiff_t refused_count = std::ptrdiff_t(large.size() - waiting_limits::thumbnail_decodes);
    EXPECT_TRUE(sync::testing::eventually([&] { return answered(waiting) == refused_count; }))
        << "answered while the budget is held: " << answered(waiting);

    // The page list's thumbnails load meanwhile.
    std::vector<std::future<ThumbnailReply>> listed;
    for (const core::PageId& page : small) listed.push_back(thumbnail(page));
    for (auto& reply : listed) {
      const ThumbnailReply r = reply.get();
      EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(meta_status(), 200);
    EXPECT_EQ(answered(waiting), refused_count);
  }
  std::map<int, int> statuses;
  for (auto& reply : waiting) {
    const ThumbnailReply r = reply.get();
    ++statuses[r.status];
    if (r.status == 429) {
      EXPECT_EQ(r.body, R"({"status":429,"message":"too many thumbnail decodes are waiting at once ()" +
                            std::to_string(waiting_limits::thumbnail_decodes) +
                            R"(); try again when one has finished"})");
      EXPECT_EQ(r.retry_after, "1");
      if (statuses[429] == 1) expect_described(r);
    }
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{200, int(waiting_limits::thumbnail_decodes)}, {429, 3}}));
  // A refused thumbnail was not written: asked again, it is made.
  for (const core::PageId& page : large) EXPECT_EQ(thumbnail(page).get().status, 200);
}

TEST_F(ThumbnailDecodeBudget, AThumbnailThatFindsNoRoomInTimeIsRefused) {
  running_.state->set_decodes(std::make_shared<DecodeBudget>(kLargeDecoded, 100ms));
  const core::PageId page = large_pages(1).front();
  {
    auto held = running_.state->decodes().reserve(kLargeDecoded);
    ASSERT_TRUE(held);
    const ThumbnailReply refused = thumbnail(page).get();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"status":503,"message":"too many images are being decoded; try again shortly"})");
    expect_described(refused);
  }
  const ThumbnailReply made = thumbnail(page).get();
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.content_type, "image/webp");
}

}  // namespace
}  // namespace velumi::rpc
