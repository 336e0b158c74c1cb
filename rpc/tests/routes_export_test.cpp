// The export route over a real loopback connection: the project archive
// that imports back into the same scene, PNG exports of the rendered and
// inpainted layers (file names, ordinals, one file or a zip), the page
// selection's refusals, and a blob reference that must never become a path.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/image/decode.h"
#include "base/image/encode.h"
#include "base/zip/zip_reader.h"
#include "core/op/op.h"
#include "rpc/routes/export_routes.h"
#include "rpc/tests/routes_project_fixture.h"

namespace velumi::rpc {
namespace {

using testing::Reply;
using Bytes = std::vector<std::uint8_t>;

// A w × h RGBA image filled with one colour.
image::DecodedImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  image::DecodedImage img{w, h, image::kRgba8, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b, 255});
  return img;
}

core::Node image_node(core::ImageRole role, core::BlobRef blob, std::uint32_t w, std::uint32_t h) {
  return core::Node{core::NodeId::generate(), core::Transform{}, true,
                    core::ImageData{role, std::move(blob), 1.0f, w, h, std::nullopt}};
}

std::map<std::string, Bytes> zip_entries(const std::string& body) {
  std::map<std::string, Bytes> entries;
  Bytes bytes(body.begin(), body.end());
  auto zip = zip::ZipReader::open(bytes);
  EXPECT_TRUE(zip) << zip.error().to_string();
  if (!zip) return entries;
  for (;;) {
    auto entry = zip->next();
    if (!entry || !*entry) break;
    Bytes content;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = zip->read(buf);
      if (!n || *n == 0) break;
      content.insert(content.end(), buf, buf + *n);
    }
    entries[(*entry)->name] = std::move(content);
  }
  return entries;
}

image::DecodedImage decoded(const std::string& png) {
  auto img = image::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  EXPECT_TRUE(img) << img.error().to_string();
  return img ? image::to_rgba8(*img) : image::DecodedImage{};
}

class ExportRoute : public testing::ProjectRoutesFixture {
 protected:
  // A page of `w` × `h` with a source image and, when asked, a rendered one.
  core::PageId add_page(std::uint32_t w, std::uint32_t h, std::optional<image::DecodedImage> rendered) {
    auto project = app().current_project();
    core::Page page{core::PageId::generate(), "page", w, h, {}};
    auto source = project->blobs().put(*image::encode_png(solid(w, h, 200, 200, 200)));
    core::Node src = image_node(core::ImageRole::source, *source, w, h);
    page.nodes.push_back(src.id, src);
    if (rendered) {
      auto blob = project->blobs().put(*image::encode_png(*rendered));
      core::Node node = image_node(core::ImageRole::rendered, *blob, w, h);
      page.nodes.push_back(node.id, node);
    }
    const core::PageId id = page.id;
    auto at = project->scene().pages.size();
    auto applied = app().apply(core::Op::AddPage{std::move(page), at});
    EXPECT_TRUE(applied) << applied.error().to_string();
    return id;
  }
  Reply export_body(const std::string& body) { return post("/projects/current/export", body); }
  static std::string pages_json(const std::vector<core::PageId>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i].to_string() + "\"";
    return out + "]";
  }
};

TEST_F(ExportRoute, ArchiveImportsBackIntoTheSameScene) {
  open_new("My Comic #1");
  add_page(4, 3, solid(4, 3, 10, 20, 30));
  core::PageId second = add_page(2, 5, std::nullopt);
  // An edit that only the operation log holds: the export compacts first.
  core::PagePatch rename;
  rename.name = "renamed";
  ASSERT_TRUE(app().apply(core::Op::UpdatePage{second, rename, {}}));
  const core::Scene before = app().current_project()->scene();

  Reply archive = export_body(R"({"format":"vlm"})");
  ASSERT_EQ(archive.status, 200) << archive.body;
  EXPECT_EQ(archive.content_type, "application/octet-stream");
  EXPECT_EQ(archive.disposition, "attachment; filename=\"MyComic1.vlm\"");
  auto entries = zip_entries(archive.body);
  EXPECT_TRUE(entries.contains("scene.bin"));
  EXPECT_TRUE(entries.contains("project.toml"));
  // Compacted first: the snapshot holds every edit, the log nothing.
  EXPECT_TRUE(!entries.contains("history.log") || entries["history.log"].empty());
  for (const auto& [name, bytes] : entries) {
    EXPECT_FALSE(name.starts_with("cache") || name == ".lock") << name;
  }

  ASSERT_EQ(del("/projects/current").status, 204);
  Reply imported = post("/projects/import", archive.body, "application/zip");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_NE(imported.body.find(R"("id":"imported","name":"My Comic #1")"), std::string::npos) << imported.body;
  auto project = app().current_project();
  ASSERT_NE(project, nullptr);
  EXPECT_EQ(project->dir(), projects_root() / "imported.vlmproj");
  EXPECT_EQ(project->scene(), before);
  // The blobs came along: the rendered layer exports from the copy.
  Reply png = export_body(R"({"format":"rendered"})");
  ASSERT_EQ(png.status, 200) << png.body;
  EXPECT_EQ(decoded(png.body), solid(4, 3, 10, 20, 30));
}

TEST_F(ExportRoute, ImageLayers) {
  open_new("My Comic #1");
  const auto red = solid(3, 2, 255, 0, 0);
  const auto blue = solid(5, 4, 0, 0, 255);
  core::PageId p1 = add_page(3, 2, red);
  core::PageId p2 = add_page(6, 6, std::nullopt);
  core::PageId p3 = add_page(5, 4, blue);

  // Nothing has an inpainted layer.
  EXPECT_EQ(export_body(R"({"format":"inpainted"})").pair(),
            std::make_pair(400, api_error(400, "no pages have the requested layer populated")));

  // Three pages, the second without a rendered layer: ordinals 001 and 003,
  // and the page left out is named.
  Reply zip = export_body(R"({"format":"rendered"})");
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.pages_left_out, "2");
  EXPECT_EQ(zip.content_type, "application/zip");
  EXPECT_EQ(zip.disposition, "attachment; filename=\"MyComic1-png.zip\"");
  auto entries = zip_entries(zip.body);
  const std::string name1 = "page-001-" + p1.to_string() + ".png";
  const std::string name3 = "page-003-" + p3.to_string() + ".png";
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(entries.contains(name1) && entries.contains(name3));
  EXPECT_EQ(decoded(std::string(entries[name1].begin(), entries[name1].end())), red);
  EXPECT_EQ(decoded(std::string(entries[name3].begin(), entries[name3].end())), blue);

  // One page: the PNG itself, named by its place in the selection.
  Reply one = export_body(R"({"format":"rendered","pages":)" + pages_json({p3}) + "}");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.content_type, "image/png");
  EXPECT_EQ(one.disposition, "attachment; filename=\"page-001-" + p3.to_string() + ".png\"");
  EXPECT_EQ(one.pages_left_out, "") << "nothing left out, nothing named";
  EXPECT_EQ(decoded(one.body), blue);
  // Left out of one file as of a zip; by their places in the selection.
  Reply alone = export_body(R"({"format":"rendered","pages":)" + pages_json({p2, p3, p2}) + "}");
  ASSERT_EQ(alone.status, 200) << alone.body;
  EXPECT_EQ(alone.content_type, "image/png");
  EXPECT_EQ(alone.pages_left_out, "1");

  // A page named twice is exported once, where it is first named.
  Reply twice = export_body(R"({"format":"rendered","pages":)" + pages_json({p3, p1, p3}) + "}");
  auto twice_entries = zip_entries(twice.body);
  EXPECT_EQ(twice_entries.size(), 2u);
  EXPECT_TRUE(twice_entries.contains("page-001-" + p3.to_string() + ".png"));
  EXPECT_TRUE(twice_entries.contains("page-002-" + p1.to_string() + ".png"));

  const core::PageId stranger = core::PageId::generate();
  struct Row {
    std::string body;
    int status;
    std::string message;
  };
  const Row rows[] = {
      {R"({"format":"rendered","pages":[]})", 400, "no pages in selection"},
      {R"({"format":"psd","pages":[]})", 400, "no pages in selection"},
      {R"({"format":"rendered","pages":)" + pages_json({p1, stranger, core::PageId::generate()}) + "}", 404,
       "page " + stranger.to_string()},
      {R"({"format":"rendered","pages":)" + pages_json({p2}) + "}", 400,
       "no pages have the requested layer populated"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(export_body(row.body).pair(), std::make_pair(row.status, api_error(row.status, row.message)))
        << row.body;
  }
  EXPECT_EQ(export_body(R"({"format":"tiff"})").status, 422);
  EXPECT_EQ(post("/projects/current/export", R"({"format":"vlm"})", "text/plain").status, 415);
}

TEST_F(ExportRoute, FallbackStemsAndEmptyProjects) {
  EXPECT_EQ(export_body(R"({"format":"vlm"})").pair(), std::make_pair(400, api_error(400, "no project open")));
  open_new("¿?");
  // No pages: the archive still exports, the page formats have nothing.
  Reply archive = export_body(R"({"format":"vlm"})");
  EXPECT_EQ(archive.status, 200);
  EXPECT_EQ(archive.disposition, "attachment; filename=\"project.vlm\"");
  EXPECT_EQ(export_body(R"({"format":"psd"})").pair(), std::make_pair(400, api_error(400, "no pages in selection")));
  add_page(2, 2, solid(2, 2, 1, 2, 3));
  add_page(2, 2, solid(2, 2, 4, 5, 6));
  Reply zip = export_body(R"({"format":"rendered"})");
  EXPECT_EQ(zip.disposition, "attachment; filename=\"export-png.zip\"");

  const auto page = core::PageId::generate();
  EXPECT_EQ(export_page_file_name(1000, page, "png"), "page-1000-" + page.to_string() + ".png");
  EXPECT_EQ(export_page_file_name(42, page, "psd"), "page-042-" + page.to_string() + ".psd");
}

// A scene may come from an imported archive: a blob reference in it is
// checked before it can name a file.
core::Node text_node(std::string translation, core::Transform box, std::optional<core::BlobRef> sprite) {
  core::TextData text;
  text.translation = std::move(translation);
  text.sprite = std::move(sprite);
  return core::Node{core::NodeId::generate(), box, true, std::move(text)};
}

// The layered export read back by an independent reader (psd-tools):
// image layers below the text layers, the first text node on top, pixels
// of the source layer and of a sprite, the rendered image as composite,
// and every text node as editable type with its translation and the
// page's font set.
TEST_F(ExportRoute, LayeredFilesReadBackWithAnIndependentReader) {
  open_new("Layers");
  core::PageId p1 = add_page(6, 5, solid(6, 5, 10, 20, 30));
  core::PageId p2 = add_page(3, 3, std::nullopt);
  auto project = app().current_project();
  auto sprite = project->blobs().put(*image::encode_png(solid(2, 2, 1, 2, 3)));
  core::Node a = text_node("first", {1, 1, 2, 2, 0}, *sprite);
  core::Node b = text_node("second", {2, 2, 3, 1, 0}, std::nullopt);
  core::Node c = text_node("third", {0, 3, 1, 1, 0}, std::nullopt);
  core::Node blank = text_node("  ", {0, 0, 1, 1, 0}, std::nullopt);
  std::uint64_t at = 2;  // above the source and rendered images
  for (const core::Node* node : {&a, &b, &blank, &c}) ASSERT_TRUE(app().apply(core::Op::AddNode{p1, *node, at++}));

  Reply one = export_body(R"({"format":"psd","pages":)" + pages_json({p1}) + "}");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.content_type, "image/vnd.adobe.photoshop");
  EXPECT_EQ(one.disposition, "attachment; filename=\"page-001-" + p1.to_string() + ".psd\"");
  const auto dir = projects_root() / "psd-check";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "page.psd", std::ios::binary) << one.body;
  std::ofstream(dir / "check.py") << R"PY(
import sys
from psd_tools import PSDImage
psd = PSDImage.open(sys.argv[1])
for layer in reversed(list(psd)):
    print(layer.name, layer.visible, layer.left, layer.top, layer.width, layer.height)
layers = list(psd)
print([round(float(v) * 255) for v in layers[0].numpy()[4, 5]])
print([round(float(v) * 255) for v in layers[-1].numpy()[1, 1]])
print([round(float(v) * 255) for v in psd.numpy()[0, 0][:3]])
for layer in reversed(layers[1:]):
    engine = layer.engine_dict
    fonts = [f['Name'].value for f in layer.resource_dict['FontSet']]
    font = engine['StyleRun']['RunArray'][0]['StyleSheet']['StyleSheetData']['Font']
    print(layer.kind, layer.text, ascii(engine['Editor']['Text'].value), list(engine['ParagraphRun']['RunLengthArray']),
          fonts[0], 0 < font < len(fonts), len(set(fonts)) == len(fonts))
)PY";
  std::string out;
  if (FILE* pipe = ::popen(("/usr/bin/python3 " + (dir / "check.py").string() + " " + (dir / "page.psd").string() + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
  }
  EXPECT_EQ(out, "TL 001 " + a.id.to_string() + " True 1 1 2 2\n" +
                 "TL 002 " + b.id.to_string() + " True 2 2 3 1\n" +
                 "TL 003 " + c.id.to_string() + " True 0 3 1 1\n" +
                 "Original Image True 0 0 6 5\n"
                 "[200, 200, 200, 255]\n"
                 "[1, 2, 3, 255]\n"
                 "[10, 20, 30]\n"
                 "type first 'first\\r' [6] AdobeInvisFont True True\n"
                 "type second 'second\\r' [7] AdobeInvisFont True True\n"
                 "type third 'third\\r' [6] AdobeInvisFont True True\n") << out;

  // Several pages: a zip of one file each.
  Reply zip = export_body(R"({"format":"psd","defaultFont":"Noto Sans"})");
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.disposition, "attachment; filename=\"Layers-psd.zip\"");
  auto entries = zip_entries(zip.body);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries.contains("page-002-" + p2.to_string() + ".psd"));
  EXPECT_EQ(std::string(one.body), std::string(entries["page-001-" + p1.to_string() + ".psd"].begin(),
                                               entries["page-001-" + p1.to_string() + ".psd"].end()));

  // A page without a source image fails the whole export, named.
  core::Page bare{core::PageId::generate(), "bare", 2, 2, {}};
  ASSERT_TRUE(app().apply(core::Op::AddPage{bare, 2}));
  Reply failed = export_body(R"({"format":"psd"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("page " + bare.id.to_string() + ": page has no source image"), std::string::npos)
      << failed.body;
}

TEST_F(ExportRoute, BlobReferenceOutsideTheStoreIsRefused) {
  open_new("Hostile");
  core::Page page{core::PageId::generate(), "p", 2, 2, {}};
  core::Node node = image_node(core::ImageRole::rendered, core::BlobRef("../../../../../../etc/passwd"), 2, 2);
  page.nodes.push_back(node.id, node);
  ASSERT_TRUE(app().apply(core::Op::AddPage{page, 0}));
  Reply refused = export_body(R"({"format":"rendered"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("invalid blob reference"), std::string::npos) << refused.body;
}

}  // namespace
}  // namespace velumi::rpc
