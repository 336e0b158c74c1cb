// Layered export requests that once crashed the server or cost it gigabytes:
// text boxes far larger than their page, and a page named many times over.
// Each row is sent to a running server, which must answer it, keep its peak
// memory near where it was, and still answer GET "/api/v1/meta".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tests/support/project_test_support.h"
#include "base/tests/peak_memory.h"
#include "rpc/tests/routes_project_fixture.h"

namespace velumi::rpc {
namespace {

constexpr std::uint64_t kMaxPeakGrowth = std::uint64_t{256} << 20;

class PsdExportLimits : public testing::ProjectRoutesFixture {
 protected:
  testing::Reply export_psd_of(const core::PageId& page) {
    return post("/projects/current/export", R"({"format":"psd","pages":[")" + page.to_string() + "\"]}");
  }
};

// One translated text node per box, without sprites, so each text layer is
// made from its box.
std::vector<core::Node> text_nodes(const std::vector<core::Transform>& boxes) {
  std::vector<core::Node> nodes;
  for (const core::Transform& box : boxes) nodes.push_back(testing::text_node(box, "hello"));
  return nodes;
}

// psd-tools (an independent reader) lists each layer as
// "name left top right bottom", and each type layer's transform origin.
std::string layer_listing(const std::filesystem::path& dir, const std::string& psd) {
  app::testing::write_text(dir / "page.psd", psd);
  return app::testing::run_python(dir, R"(import sys
from psd_tools import PSDImage
for layer in PSDImage.open(sys.argv[1]):
    origin = ""
    if layer.kind == "type":
        origin = " at %g %g" % (layer.transform[4], layer.transform[5])
    print(layer.name.split(" ")[0], *layer.bbox, origin.strip() or "-")
)",
                                  (dir / "page.psd").string());
}

TEST_F(PsdExportLimits, TextLayersAreTheirBoxesInsideTheCanvas) {
  struct Row {
    const char* what;
    std::vector<core::Transform> boxes;
    std::string layers;  // bottom first; a text layer's bounds and its type origin
  };
  const Row rows[] = {
      {"a box of 2^31 x 2^31 pixels", {{0, 0, 2147483648.0f, 2147483648.0f, 0}},
       "Original 0 0 64 64 -\nTL 0 0 64 64 at 0 0\n"},
      {"two boxes of 15000 x 15000, one starting left of the page",
       {{0, 0, 15000, 15000, 0}, {-20, 10, 15000, 15000, 0}},
       "Original 0 0 64 64 -\nTL 0 10 64 64 at -20 10\nTL 0 0 64 64 at 0 0\n"},
      {"a box wholly below and right of the page", {{1e9f, 3e9f, 5, 5, 0}},
       "Original 0 0 64 64 -\nTL 63 63 64 64 at 1e+09 3e+09\n"},
  };
  open_new("Huge boxes");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const core::PageId page = add_source_page(64, 64, text_nodes(row.boxes));
    const velumi::testing::PeakMemory peak;
    const testing::Reply reply = export_psd_of(page);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_LT(peak.growth_bytes(), kMaxPeakGrowth) << "peak growth " << (peak.growth_bytes() >> 20) << " MB";
    EXPECT_LT(reply.body.size(), std::size_t{1} << 20);
    ScratchDir dir;
    EXPECT_EQ(layer_listing(dir.path(), reply.body), row.layers);
    EXPECT_EQ(meta_status(), 200);
  }
}

TEST_F(PsdExportLimits, APageNamedManyTimesIsExportedOnce) {
  open_new("Repeats");
  const core::PageId page = add_source_page(64, 64, {testing::text_node({4, 4, 20, 10, 0}, "hello")});
  const core::PageId other = add_source_page(32, 32);
  struct Row {
    std::vector<core::PageId> pages;
    std::vector<std::string> files;  // in reply order; one file is answered as itself
  };
  const Row rows[] = {
      {std::vector<core::PageId>(100, page), {"page-001-" + page.to_string() + ".psd"}},
      {{other, page, other, page, page},
       {"page-001-" + other.to_string() + ".psd", "page-002-" + page.to_string() + ".psd"}},
  };
  const testing::Reply single = export_psd_of(page);
  ASSERT_EQ(single.status, 200) << single.body;
  for (const Row& row : rows) {
    std::string pages;
    for (const core::PageId& id : row.pages) pages += (pages.empty() ? "\"" : ",\"") + id.to_string() + "\"";
    const testing::Reply reply = post("/projects/current/export", R"({"format":"psd","pages":[)" + pages + "]}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    if (row.files.size() == 1) {
      EXPECT_EQ(reply.disposition, "attachment; filename=\"" + row.files.front() + "\"");
      EXPECT_TRUE(reply.body == single.body) << "the single page's file";
    } else {
      EXPECT_EQ(reply.content_type, "application/zip");
      for (const std::string& name : row.files) EXPECT_NE(reply.body.find(name), std::string::npos) << name;
      EXPECT_EQ(reply.body.find("page-003-"), std::string::npos);
    }
    EXPECT_EQ(meta_status(), 200);
  }
}

}  // namespace
}  // namespace velumi::rpc
