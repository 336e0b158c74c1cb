// The reorder-text-nodes route over a real loopback connection: text nodes
// permuted among their own positions, other nodes left in place, one undo
// entry per real change and none for an order already right, the worked
// reading-order example, and the refusals before and inside the handler.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/op/op.h"
#include "rpc/tests/routes_project_fixture.h"

namespace velumi::rpc {
namespace {

using testing::Reply;

core::Node text_at(float x, float y, float w, float h) {
  return core::Node{core::NodeId::generate(), core::Transform{x, y, w, h, 0}, true, core::TextData{}};
}

class ReorderRoute : public testing::ProjectRoutesFixture {
 protected:
  core::PageId add_page(const std::vector<core::Node>& nodes) {
    core::Page page{core::PageId::generate(), "p", 1000, 1000, {}};
    for (const auto& node : nodes) page.nodes.push_back(node.id, node);
    const core::PageId id = page.id;
    auto applied = app().apply(core::Op::AddPage{std::move(page), 0});
    EXPECT_TRUE(applied) << applied.error().to_string();
    return id;
  }
  Reply reorder(const core::PageId& page, const std::string& body, const std::string& type = "application/json") {
    return post("/pages/" + page.to_string() + "/reorder-text-nodes", body, type);
  }
  std::vector<core::NodeId> order_of(const core::PageId& page) {
    return app().current_project()->scene().page(page)->nodes.keys();
  }
};

TEST_F(ReorderRoute, PermutesTextNodesAmongTheirOwnPositions) {
  open_new("Reorder");
  const core::Node image{core::NodeId::generate(), {}, true, core::ImageData{}};
  const core::Node mask{core::NodeId::generate(), {}, true, core::MaskData{}};
  // A 2 × 2 grid of 50 × 40 boxes, rows 20 apart, columns 100 apart.
  const core::Node tl = text_at(0, 0, 50, 40), tr = text_at(150, 0, 50, 40);
  const core::Node bl = text_at(0, 60, 50, 40), br = text_at(150, 60, 50, 40);
  const core::PageId page = add_page({image, bl, mask, tr, tl, br});
  const std::uint64_t epoch = app().current_project()->epoch();

  EXPECT_EQ(reorder(page, R"("rtl")").pair(), std::make_pair(200, std::string()));
  const std::vector<core::NodeId> rtl = {image.id, tr.id, mask.id, tl.id, br.id, bl.id};
  EXPECT_EQ(order_of(page), rtl);
  EXPECT_EQ(app().current_project()->epoch(), epoch + 1);

  // Already in order: no history entry, the epoch stays.
  EXPECT_EQ(reorder(page, R"("rtl")").status, 200);
  EXPECT_EQ(app().current_project()->epoch(), epoch + 1);

  EXPECT_EQ(reorder(page, R"("ltr")").status, 200);
  EXPECT_EQ(order_of(page), (std::vector<core::NodeId>{image.id, tl.id, mask.id, tr.id, bl.id, br.id}));
  // One undo takes back exactly one reorder.
  ASSERT_TRUE(app().undo());
  EXPECT_EQ(order_of(page), rtl);

  // custom never touches the page.
  EXPECT_EQ(reorder(page, R"("custom")").status, 200);
  EXPECT_EQ(order_of(page), rtl);
}

TEST_F(ReorderRoute, WorkedExampleThroughTheRoute) {
  open_new("Reorder");
  // A right of B on the top row, C across the row below.
  const core::Node a = text_at(300, 0, 100, 50), b = text_at(0, 0, 100, 50), c = text_at(0, 200, 400, 50);
  // Rows win when the gap between them is over 12 pixels (A, C, B under ltr).
  const core::Node d = text_at(0, 0, 100, 50), e = text_at(0, 200, 100, 50), f = text_at(500, 100, 100, 50);
  struct Row {
    std::vector<core::Node> nodes;
    std::string order;
    std::vector<core::NodeId> expected;
  };
  const Row rows[] = {
      {{c, b, a}, R"("rtl")", {a.id, b.id, c.id}},
      {{c, b, a}, R"("ltr")", {b.id, a.id, c.id}},
      {{d, e, f}, R"("ltr")", {d.id, f.id, e.id}},
  };
  for (const Row& row : rows) {
    const core::PageId page = add_page(row.nodes);
    EXPECT_EQ(reorder(page, row.order).status, 200);
    EXPECT_EQ(order_of(page), row.expected) << row.order;
  }
  // A page with one text node: nothing to do, nothing recorded.
  const core::PageId single = add_page({text_at(0, 0, 10, 10)});
  const std::uint64_t epoch = app().current_project()->epoch();
  EXPECT_EQ(reorder(single, R"("rtl")").status, 200);
  EXPECT_EQ(app().current_project()->epoch(), epoch);
}

TEST_F(ReorderRoute, Refusals) {
  const core::PageId stranger = core::PageId::generate();
  // custom answers before looking for a project or a page.
  EXPECT_EQ(reorder(stranger, R"("custom")").pair(), std::make_pair(200, std::string()));
  EXPECT_EQ(reorder(stranger, R"("rtl")").pair(), std::make_pair(400, api_error(400, "no project open")));
  open_new("Reorder");
  EXPECT_EQ(reorder(stranger, R"("ltr")").pair(), std::make_pair(404, api_error(404, "page not found")));

  struct Row {
    std::string path;
    std::string body;
    std::string type;
    int status;
  };
  const std::string good = "/pages/" + stranger.to_string() + "/reorder-text-nodes";
  const Row rows[] = {
      {"/pages/not-a-uuid/reorder-text-nodes", R"("rtl")", "application/json", 400},
      {good, R"("RTL")", "application/json", 422},
      {good, R"({"order":"rtl"})", "application/json", 422},
      {good, R"("rtl)", "application/json", 400},
      {good, R"("rtl")", "text/plain", 415},
  };
  for (const Row& row : rows) {
    Reply reply = post(row.path, row.body, row.type);
    EXPECT_EQ(reply.status, row.status) << row.path << " " << row.body << " -> " << reply.body;
    EXPECT_TRUE(reply.content_type.starts_with("text/plain")) << row.body;
  }
  EXPECT_TRUE(post("/pages/not-a-uuid/reorder-text-nodes", R"("rtl")").body.starts_with("Invalid URL: "));
}

}  // namespace
}  // namespace velumi::rpc
