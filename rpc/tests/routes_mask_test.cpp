// PUT "/pages/{id}/masks/{role}" over a real loopback connection: the first
// upload of a role adds a mask node on top (visible only for the brush), the
// next one updates that node; the refusals in their order; and the engine
// run, which fails cleanly while the engines are not part of the build,
// applying nothing.

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "base/hash/blake3.h"
#include "rpc/tests/routes_page_fixture.h"

namespace velumi::rpc {
namespace {

using testing::file_part;
using testing::PilImages;

class MaskRoute : public testing::PageRoutesTest {
 protected:
  void SetUp() override {
    PageRoutesTest::SetUp();
    page_ = open_project_with_page();
  }

  Reply put(const std::string& path, const std::string& body, const std::string& type = "image/png") {
    auto c = client();
    return reply_of(c.Put("/api/v1/pages/" + path, body, type));
  }

  const core::Page& page() {
    scene_ = project()->scene();
    return scene_.pages.value_at(0);
  }

  std::string page_;
  core::Scene scene_;
};

TEST_F(MaskRoute, FirstUploadAddsTheNodeOnTopAndTheNextUpdatesIt) {
  const std::string mask = PilImages::get().bytes("mask.png");
  const std::string jpeg = PilImages::get().bytes("photo.jpg");
  struct Row {
    std::string role;
    core::MaskRole parsed;
    bool visible;
  };
  const Row rows[] = {{"brushInpaint", core::MaskRole::brush_inpaint, true},
                      {"segment", core::MaskRole::segment, false},
                      {"bubble", core::MaskRole::bubble, false}};
  for (const auto& row : rows) {
    std::size_t nodes = page().nodes.size();
    auto added = put(page_ + "/masks/" + row.role, mask);
    ASSERT_EQ(added.status, 200) << added.body;
    ASSERT_EQ(page().nodes.size(), nodes + 1);
    const core::Node top = page().nodes.value_at(nodes);  // on top of the stacking order
    EXPECT_EQ(top.visible, row.visible) << row.role;
    const auto& data = std::get<core::MaskData>(top.kind);
    EXPECT_EQ(data.role, row.parsed);
    EXPECT_EQ(added.body, R"({"node":")" + top.id.to_string() + R"(","blob":")" + data.blob.str() + "\"}");

    // A JPEG is stored as sent; the same node gets the new blob and keeps
    // its visibility and transform. The content type is not examined, a
    // multipart one included.
    auto updated = put(page_ + "/masks/" + row.role, jpeg, "multipart/form-data; boundary=zz");
    ASSERT_EQ(updated.status, 200) << updated.body;
    ASSERT_EQ(page().nodes.size(), nodes + 1);
    const core::Node& same = page().nodes.value_at(nodes);
    EXPECT_EQ(same.id, top.id);
    EXPECT_EQ(same.visible, row.visible);
    auto stored = project()->blobs().read(std::get<core::MaskData>(same.kind).blob);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::string(stored->begin(), stored->end()), jpeg);
  }
}

TEST_F(MaskRoute, RefusalsInTheirOrder) {
  const std::string mask = PilImages::get().bytes("mask.png");
  const std::string absent = "01890000-0000-7000-8000-000000000009";
  const std::uint64_t epoch = project()->epoch();
  struct Row {
    std::string path;
    std::string body;
    int status;
    std::string message;  // the start of the body
  };
  const Row rows[] = {
      {page_ + "/masks/other", mask, 400, "Invalid URL: "},
      {"nope/masks/segment", mask, 400, "Invalid URL: "},
      {page_ + "/masks/segment?x=abc", mask, 400, "Failed to deserialize query string"},
      {absent + "/masks/segment", "", 400, R"({"status":400,"message":"empty body"})"},
      {page_ + "/masks/segment", "not an image", 400, R"({"status":400,"message":"decode mask: )"},
      {absent + "/masks/segment", mask, 404, R"({"status":404,"message":"page )" + absent + "\"}"},
      {page_ + "/masks/segment?pipeline=", mask, 400, R"({"status":400,"message":"unknown engine: "})"},
      {page_ + "/masks/segment?pipeline=no-such-engine&x=1.5", mask, 400,
       R"({"status":400,"message":"unknown engine: no-such-engine"})"},
      // An inpainter on a page without the masks it needs: said before it loads.
      {page_ + "/masks/brushInpaint?pipeline=lama-manga&x=-3&width=9.7", mask, 409,
       R"({"status":409,"message":"no Segment mask on page: run detection on this page first"})"},
      // An engine whose model files are not in the model cache.
      {page_ + "/masks/brushInpaint?pipeline=comic-text-detector&x=-3&width=9.7", mask, 500,
       R"({"status":500,"message":"load engine: )"},
  };
  for (const auto& row : rows) {
    auto reply = put(row.path, row.body);
    EXPECT_EQ(reply.status, row.status) << row.path;
    EXPECT_TRUE(reply.body.starts_with(row.message)) << row.path << ": " << reply.body;
  }
  // Nothing was applied, not even the mask of a failed engine run.
  EXPECT_EQ(project()->epoch(), epoch);
  EXPECT_EQ(page().nodes.size(), 1u);
  // The blob was stored before the page was looked up, and stays.
  EXPECT_TRUE(std::filesystem::exists(project()->blobs().blob_path(to_hex(blake3(mask)))));
}

TEST_F(MaskRoute, NoProjectOpen) {
  ASSERT_TRUE(app().close_project());
  auto reply = put(page_ + "/masks/segment", PilImages::get().bytes("mask.png"));
  EXPECT_EQ(reply.body, R"({"status":400,"message":"no project open"})");
}

}  // namespace
}  // namespace velumi::rpc
