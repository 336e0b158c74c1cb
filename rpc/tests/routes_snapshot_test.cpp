// The snapshot, blob and thumbnail routes over a real loopback connection:
// "/scene.bin" decodes with the snapshot codec into the scene "/scene.json"
// shows, with the epoch in its header; blob hashes that are not exactly 64
// lower-case hex digits never reach the disk; thumbnails have the sizes of
// the worked examples and are served from the cache once written.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <span>
#include <string>

#include "app/store/scene_codec.h"
#include "base/image/decode.h"
#include "core/protocol/scene_writers.h"
#include "rpc/routes/snapshot_thumbnail.h"
#include "rpc/tests/routes_page_fixture.h"

namespace velumi::rpc {
namespace {

using testing::file_part;
using testing::PilImages;

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ThumbnailSize, WorkedExamples) {
  struct Row {
    std::uint32_t width, height;
    image::ImageSize expected;
  };
  const Row rows[] = {
      {640, 480, {320, 240}}, {1000, 1500, {213, 320}}, {4000, 10, {320, 1}}, {320, 200, {320, 200}},
      {320, 320, {320, 320}}, {10, 4000, {1, 320}},     {1, 1, {1, 1}},       {321, 321, {320, 320}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(thumbnail_size(row.width, row.height), row.expected) << row.width << "x" << row.height;
}

class SnapshotRoutes : public testing::PageRoutesTest {
 protected:
  Reply get(const std::string& path) {
    auto c = client();
    return reply_of(c.Get("/api/v1" + path));
  }
};

TEST_F(SnapshotRoutes, BinarySnapshotMatchesTheJsonOneAndTheEpochHeader) {
  const std::string none = R"({"status":400,"message":"no project open"})";
  EXPECT_EQ(get("/scene.bin").body, none);
  EXPECT_EQ(get("/scene.json").body, none);
  EXPECT_EQ(get("/blobs/" + std::string(64, 'a')).body, none);
  open_project();

  for (int edits = 0; edits < 2; ++edits) {
    auto c = client();
    auto bin = c.Get("/api/v1/scene.bin");
    ASSERT_TRUE(bin);
    ASSERT_EQ(bin->status, 200);
    EXPECT_EQ(bin->get_header_value("Content-Type"), "application/octet-stream");
    auto decoded = app::store::decode_scene_file(as_bytes(bin->body));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(bin->get_header_value("x-velumi-epoch"), std::to_string(decoded->seq));
    EXPECT_EQ(decoded->seq, project()->epoch());
    // The body opens with the epoch as LEB128; small epochs take one byte.
    EXPECT_EQ(static_cast<std::uint8_t>(bin->body[0]), decoded->seq);

    auto json = get("/scene.json");
    ASSERT_EQ(json.status, 200);
    EXPECT_EQ(json.content_type, "application/json");
    std::string expected;
    core::protocol::serialize_scene_snapshot(expected, decoded->seq, decoded->scene);
    EXPECT_EQ(json.body, expected);
    EXPECT_EQ(decoded->scene, project()->scene());
    // Then a page with a node, so the second round covers real content.
    ASSERT_EQ(post_form("/api/v1/pages", {file_part("a.png", PilImages::get().bytes("red.png"))}).status, 200);
  }
}

TEST_F(SnapshotRoutes, BlobHashesMustBeSixtyFourLowerCaseHexDigits) {
  open_project();
  const std::string png = PilImages::get().bytes("red.png");
  ASSERT_EQ(post_form("/api/v1/pages", {file_part("a.png", png)}).status, 200);
  const std::string hash =
      std::get<core::ImageData>(project()->scene().pages.value_at(0).nodes.value_at(0).kind).blob.str();
  auto found = get("/blobs/" + hash);
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.content_type, "application/octet-stream");  // a PNG all the same
  EXPECT_EQ(found.body, png);

  std::string upper = hash;
  upper[0] = 'A';
  // The server decodes "%C3%A9" before routing: 62 + 2 bytes, not ASCII.
  const std::string refused[] = {
      hash.substr(0, 63),   hash + "0", upper, std::string(64, 'g'), "..", std::string(62, 'a') + "%C3%A9",
      std::string(64, '0'),  // well formed, but no such blob
  };
  for (const auto& bad : refused) {
    auto reply = get("/blobs/" + bad);
    EXPECT_EQ(reply.status, 404) << bad;
    EXPECT_EQ(reply.body, R"({"status":404,"message":"blob not found"})") << bad;
  }
  // An encoded slash stays in the hash, which the router refuses before
  // the route looks anything up.
  for (const std::string& bad : {std::string("..%2F..%2Fproject.toml"), std::string(60, 'a') + "%2F.."}) {
    auto reply = get("/blobs/" + bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.body, "Invalid URL: `hash` holds a control character or a path separator") << bad;
  }
}

TEST_F(SnapshotRoutes, ThumbnailIsScaledCachedAndServedFromTheCache) {
  EXPECT_EQ(get("/pages/123/thumbnail").status, 400);  // the path reader, before the project
  open_project();
  const std::string absent = "01890000-0000-7000-8000-000000000009";
  EXPECT_EQ(get("/pages/" + absent + "/thumbnail").body, R"({"status":404,"message":"page )" + absent + "\"}");

  ASSERT_EQ(post_form("/api/v1/pages", {file_part("big.png", PilImages::get().bytes("big.png")),
                                        file_part("small.png", PilImages::get().bytes("red.png"))})
                .status,
            200);
  core::Scene scene = project()->scene();
  const core::PageId big = scene.pages.key_at(0);
  const core::PageId small = scene.pages.key_at(1);

  auto first = get("/pages/" + big.to_string() + "/thumbnail");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.content_type, "image/webp");
  auto decoded = image::decode_image(as_bytes(first.body));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->width, 320u);
  EXPECT_EQ(decoded->height, 240u);
  const auto cached = project()->dir() / "cache" / "thumbs" / (big.to_string() + ".webp");
  ASSERT_TRUE(std::filesystem::is_regular_file(cached));
  EXPECT_EQ(std::filesystem::file_size(cached), first.body.size());
  // Nothing but the thumbnail is left in the cache folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cached.parent_path()), {}), 1);

  // Small images are not enlarged, and keep their pixels (lossless).
  auto tiny = get("/pages/" + small.to_string() + "/thumbnail");
  auto tiny_image = image::decode_image(as_bytes(tiny.body));
  ASSERT_TRUE(tiny_image);
  auto source = image::decode_image(as_bytes(PilImages::get().bytes("red.png")));
  EXPECT_EQ(image::to_rgba8(*tiny_image), image::to_rgba8(*source));

  // The cache answers even once the page is gone; so a changed cache file
  // shows it was the one served.
  core::Page page = *scene.page(big);
  ASSERT_TRUE(app().apply(core::Op::RemovePage{big, page, 0}));
  std::ofstream(cached, std::ios::binary | std::ios::trunc) << "cached-bytes";
  auto second = get("/pages/" + big.to_string() + "/thumbnail");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "cached-bytes");
}

TEST_F(SnapshotRoutes, ThumbnailNeedsASourceImage) {
  open_project();
  const std::string png = PilImages::get().bytes("red.png");
  auto blob = project()->blobs().put(std::string_view(png));
  ASSERT_TRUE(blob);
  core::Page page;
  page.id = core::PageId::generate();
  page.width = 3;
  page.height = 2;
  core::Node node;
  node.id = core::NodeId::generate();
  node.kind = core::ImageData{core::ImageRole::inpainted, *blob, 1.0f, 3, 2, std::nullopt};
  page.nodes.push_back(node.id, node);
  ASSERT_TRUE(app().apply(core::Op::AddPage{page, 0}));
  EXPECT_EQ(get("/pages/" + page.id.to_string() + "/thumbnail").body,
            R"({"status":404,"message":"page has no source image"})");
}

}  // namespace
}  // namespace velumi::rpc
