// Every route that decodes uploaded images shares one decode budget: small
// uploads that each expand to a large image, sent together, take turns
// instead of adding up, and an upload that finds no room in time is refused
// with 503 rather than left waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/image/encode.h"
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

}  // namespace
}  // namespace velumi::rpc
