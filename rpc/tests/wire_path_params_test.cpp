// URL path segments of the mask route: page identifier, then mask role.
#include <gtest/gtest.h>

#include "rpc/wire/path_params.h"

namespace velumi::rpc::wire {
namespace {

// Runs the two segment readers on raw segment text and pins what they accept and how they word a
// refusal, which is ready to send as the reply.
TEST(WirePathParams, PageIdAndMaskRole) {
  EXPECT_TRUE(read_page_id_segment("id", "67e55044-10b1-426f-9247-bb680e5fe0c8").has_value());
  EXPECT_TRUE(read_page_id_segment("id", "{67E55044-10B1-426F-9247-BB680E5FE0C8}").has_value());
  auto bad = read_page_id_segment("id", "xyz");
  ASSERT_FALSE(bad.has_value());
  // Only the start is compared, so the UUID parser's own reason after the last colon may change
  // freely.
  EXPECT_TRUE(bad.error().text.starts_with("Invalid URL: Cannot parse `id` with value `xyz`: UUID parsing failed: "))
      << bad.error().text;
  EXPECT_EQ(PathRejection::status, 400);

  EXPECT_EQ(read_mask_role_segment("brushInpaint"), core::MaskRole::brush_inpaint);
  EXPECT_EQ(read_mask_role_segment("bubble"), core::MaskRole::bubble);
  EXPECT_EQ(read_mask_role_segment("inpaint").error().text,
            "Invalid URL: unknown variant `inpaint`, expected one of `brushInpaint`, `segment`, `bubble`");
  // Role names match by exact case: `brushInpaint` passes, `Brushinpaint` does not.
  EXPECT_FALSE(read_mask_role_segment("Brushinpaint").has_value());
}

}  // namespace
}  // namespace velumi::rpc::wire
