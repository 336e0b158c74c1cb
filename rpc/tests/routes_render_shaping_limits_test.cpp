// Translations the shaping library cannot take in one chunk: one letter
// followed by tens of thousands of combining marks once aborted the whole
// server inside HarfBuzz, at every render of the page. Each row renders a
// page through a running server, which must finish the job (the block
// rendered, or left out and reported) and still answer GET "/api/v1/meta".

#include <gtest/gtest.h>

#include <string>

#include "rpc/tests/routes_render_fixture.h"

namespace velumi::rpc {
namespace {

using ShapingLimits = testing::RenderRoutesFixture;

// "a" and `marks` combining acute accents (U+0301).
std::string stacked_accents(std::size_t marks) {
  std::string text = "a";
  text.reserve(1 + marks * 2);
  for (std::size_t i = 0; i < marks; ++i) text += "\xCC\x81";
  return text;
}

TEST_F(ShapingLimits, EndlessCombiningMarksRenderWithoutTakingTheServerDown) {
  struct Row {
    std::size_t marks;
  };
  const Row rows[] = {{70'000}, {1'000'000}};
  open_new("Marks");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.marks);
    const core::PageId page =
        add_source_page(200, 100,
                        {testing::text_node({10, 10, 120, 60, 0}, stacked_accents(row.marks)),
                         testing::text_node({10, 70, 120, 20, 0}, "ok")});
    const app::JobSummary job = render(page);
    EXPECT_EQ(job.status, app::JobStatus::completed) << job.error.value_or("");
    const auto sprites = sprite_transforms(page);
    ASSERT_EQ(sprites.size(), 2u);
    // The block with the marks keeps its first cluster's first 512 marks:
    // a sprite of bounded size.
    ASSERT_TRUE(sprites[0]);
    EXPECT_LE(sprites[0]->height, 4.0f * 200);
    EXPECT_TRUE(sprites[1]) << "the next block of the page renders too";
    EXPECT_EQ(meta_status(), 200);
  }
}

}  // namespace
}  // namespace velumi::rpc
