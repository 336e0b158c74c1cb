// Font sizes far beyond the page: eight blocks set at 3000 pixels once took
// minutes and gigabytes to render into sprites of 9133 × 5816 pixels. A
// sprite's supersampled surface is now bounded by its page (no side above
// four times the page's longer side, at most 64 megapixels); a block beyond
// that renders smaller, and the page still renders. Each row renders a page
// through a running server, with the peak memory it may add and a check
// that GET "/api/v1/meta" still answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/tests/peak_memory.h"
#include "rpc/tests/routes_render_fixture.h"

namespace velumi::rpc {
namespace {

using SurfaceLimits = testing::RenderRoutesFixture;

constexpr std::uint64_t kMaxPeakGrowth = std::uint64_t{600} << 20;

core::TextStyle sized(float font_size) {
  core::TextStyle style;
  style.font_families = {"Comic Neue"};
  style.font_size = font_size;
  style.color = {0, 0, 0, 255};
  return style;
}

TEST_F(SurfaceLimits, HugeFontSizesRenderWithinThePagesBound) {
  struct Row {
    const char* what;
    std::uint32_t width, height;
    int blocks;
    float font_size;
    float max_side;  // of a sprite: 4 × the longer page side over the supersampling factor 2
  };
  const Row rows[] = {
      {"eight blocks at 3000 px on 800 x 1200", 800, 1200, 8, 3000, 2400},
      {"one block at 19000 px on 300 x 200", 300, 200, 1, 19000, 600},
  };
  open_new("Huge sizes");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<core::Node> nodes;
    for (int i = 0; i < row.blocks; ++i)
      nodes.push_back(
          testing::text_node({10.0f + 40 * i, 10.0f + 100 * i, 300, 200, 0}, "Hello there", sized(row.font_size)));
    const core::PageId page = add_source_page(row.width, row.height, std::move(nodes));
    const velumi::testing::PeakMemory peak;
    const app::JobSummary job = render(page);
    EXPECT_EQ(job.status, app::JobStatus::completed) << job.error.value_or("");
    EXPECT_LT(peak.growth_bytes(), kMaxPeakGrowth) << "peak growth " << (peak.growth_bytes() >> 20) << " MB";
    const auto sprites = sprite_transforms(page);
    ASSERT_EQ(sprites.size(), std::size_t(row.blocks));
    for (const auto& sprite : sprites) {
      ASSERT_TRUE(sprite) << "every block renders";
      EXPECT_LE(std::max(sprite->width, sprite->height), row.max_side);
      // Scaled down to fit, not cut: the sprite is still far larger than a page-sized one would be at 12 px.
      EXPECT_GE(std::max(sprite->width, sprite->height), row.max_side / 2);
    }
    EXPECT_EQ(meta_status(), 200);
  }
}

}  // namespace
}  // namespace velumi::rpc
