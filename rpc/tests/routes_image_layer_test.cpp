// POST "/pages/{id}/image-layers" over a real loopback connection: the
// first file of the form becomes a centred custom image on top of the page,
// never at a negative offset; the refusals, and an unknown page storing
// nothing.

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "base/hash/blake3.h"
#include "rpc/tests/routes_page_fixture.h"

namespace velumi::rpc {
namespace {

using testing::file_part;
using testing::FormPart;
using testing::PilImages;

// Uploads images to one small page and checks both the resulting scene nodes and the refusals.
// SetUp adds an empty page of known size to a freshly opened project, and both tests build their
// request path from that page's id. The first test uploads forms one after another onto the same
// page and compares each new node with its row. The second sends bad requests and then checks that
// neither the scene's epoch nor the blob store shows a trace of them.
class ImageLayerRoute : public testing::PageRoutesTest {
 protected:
  // A 300 × 200 page (the size the scene records, whatever its image).
  void SetUp() override {
    // Order matters: the base fixture comes first, and the project must be open before an
    // operation can be applied to it.
    PageRoutesTest::SetUp();
    open_project();
    core::Page page;
    page.id = core::PageId::generate();
    page.width = 300;
    page.height = 200;
    ASSERT_TRUE(app().apply(core::Op::AddPage{page, 0}));
    page_ = page.id;
  }
  std::string path() { return "/api/v1/pages/" + page_.to_string() + "/image-layers"; }
  // Returns a copy, so a page read before an upload doesn't change with it; call again to see the
  // new state.
  core::Page page() { return *project()->scene().page(page_); }

  core::PageId page_;
};

TEST_F(ImageLayerRoute, FirstFileBecomesACentredLayerOnTop) {
  const std::string layer = PilImages::get().bytes("layer.png");  // 100 × 50
  const std::string big = PilImages::get().bytes("big.png");      // 640 × 480
  struct Row {
    std::vector<FormPart> parts;
    core::Transform transform;
    std::string name;
  };
  // Offsets are half the space left over: (300 - 100) / 2 = 100 and (200 - 50) / 2 = 75. The big
  // image would give -170 and -140, so both become 0, and it keeps its full size.
  const Row rows[] = {
      {{file_part("stamp.png", layer)}, {100, 75, 100, 50, 0}, "stamp.png"},
      // No file name, any field name, and later parts ignored.
      {{FormPart{"whatever", std::nullopt, std::nullopt, layer}, file_part("x.png", "junk")},
       {100, 75, 100, 50, 0},
       "layer.png"},
      {{file_part("big.png", big)}, {0, 0, 640, 480, 0}, "big.png"},
  };
  for (const auto& row : rows) {
    // Layers pile up across the rows, so the old count is also the index of the new top node.
    std::size_t at = page().nodes.size();
    auto reply = post_form(path(), row.parts);
    ASSERT_EQ(reply.status, 200) << reply.body;
    core::Page now = page();
    ASSERT_EQ(now.nodes.size(), at + 1);
    const core::Node& node = now.nodes.value_at(at);
    EXPECT_EQ(reply.body, R"({"node":")" + node.id.to_string() + "\"}");
    EXPECT_EQ(node.transform, row.transform) << row.name;
    EXPECT_TRUE(node.visible);
    const auto& data = std::get<core::ImageData>(node.kind);
    EXPECT_EQ(data.role, core::ImageRole::custom);
    EXPECT_EQ(data.opacity, 1.0f);
    EXPECT_EQ(data.natural_width, static_cast<std::uint32_t>(row.transform.width));
    EXPECT_EQ(data.natural_height, static_cast<std::uint32_t>(row.transform.height));
    EXPECT_EQ(data.name, row.name);
    // The blob is named by the hash of the uploaded bytes, so the file is kept as sent, not
    // re-encoded.
    EXPECT_EQ(data.blob.str(), to_hex(blake3(row.parts.front().bytes)));
  }
  // One undo takes the last layer away.
  ASSERT_TRUE(app().undo());
  // Three uploads less one undo leaves two, so each upload is its own undo step.
  EXPECT_EQ(page().nodes.size(), 2u);
}

TEST_F(ImageLayerRoute, Refusals) {
  const std::string layer = PilImages::get().bytes("layer.png");
  const std::string absent = "01890000-0000-7000-8000-000000000009";
  // Opens a part; with "--" appended it ends the form, which gives a valid form without parts.
  const std::string b = "--" + std::string(testing::form_boundary);
  struct Row {
    std::string path;
    std::string type;
    std::string body;
    int status;
    std::string message;  // the start of the reply
  };
  const Row rows[] = {
      {path(), "image/png", layer, 400,
       R"({"status":400,"message":"Invalid `boundary` for `multipart/form-data` request"})"},
      {"/api/v1/pages/" + absent + "/image-layers", testing::form_type(),
       testing::form_body({file_part("a.png", layer)}), 404, R"({"status":404,"message":"page )" + absent + "\"}"},
      {path(), testing::form_type(), b + "--\r\n", 400, R"({"status":400,"message":"no file uploaded"})"},
      {path(), testing::form_type(), "garbage", 400, R"({"status":400,"message":"multipart: )"},
      {path(), testing::form_type(), b + "\r\n\r\n" + layer, 400,
       R"({"status":400,"message":"read file: the body ended inside a part"})"},
      {path(), testing::form_type(), testing::form_body({file_part("notes.txt", "plain text")}), 400,
       R"({"status":400,"message":"decode: )"},
  };
  // Applied operations raise the epoch, so an equal value afterwards means no row changed the
  // scene.
  const std::uint64_t epoch = project()->epoch();
  for (const auto& row : rows) {
    auto c = client();
    auto reply = reply_of(c.Post(row.path, row.body, row.type));
    EXPECT_EQ(reply.status, row.status) << row.body.substr(0, 40);
    EXPECT_TRUE(reply.body.starts_with(row.message)) << reply.body;
  }
  EXPECT_EQ(project()->epoch(), epoch);
  // The unknown page and the undecodable part stored nothing.
  EXPECT_FALSE(std::filesystem::exists(project()->blobs().blob_path(to_hex(blake3(layer)))));
  EXPECT_FALSE(std::filesystem::exists(project()->blobs().blob_path(to_hex(blake3(std::string("plain text"))))));
}

}  // namespace
}  // namespace velumi::rpc
