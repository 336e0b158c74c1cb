// POST "/pages" and POST "/pages/from-paths" over a real loopback
// connection: pages in natural order with their sizes and stored bytes, the
// replace flag in its encodings, the refusals of malformed forms, damaged
// images and files that are not regular, and the scene left as it was when
// an import fails.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/store/blob_ref_check.h"
#include "base/json/value.h"
#include "rpc/routes/page_import_files.h"
#include "rpc/routes/page_import_natural_order.h"
#include "rpc/tests/routes_page_fixture.h"

namespace velumi::rpc {
namespace {

using testing::file_part;
using testing::FormPart;
using testing::PilImages;
using testing::replace_part;

TEST(NaturalOrder, ComparesLikeStrnatcmp) {
  struct Row {
    std::string a;
    std::string b;
    int expected;
  };
  const Row rows[] = {
      {"page2.png", "page10.png", -1},
      {"page10.png", "page2.png", 1},
      {"01.png", "1.png", -1},
      {"001", "01", -1},    // left-aligned: the run that ends first is smaller
      {"1.05", "1.5", -1},  // a leading zero: digit by digit from the left
      {"1.5", "1.45", -1},  // otherwise as whole numbers
      {"a 1", "a1", 0},     // white space is skipped
      {"page 10", "page  10", 0},
      {"Zebra", "apple", -1},  // code point: upper case first
      {"img12b", "img12a", 1},
      {"x99", "x100", -1},
      {"abc", "abcd", -1},
      {"", "", 0},
      {"9", "", 1},
  };
  for (const auto& row : rows) {
    int got = natural_compare(row.a, row.b);
    EXPECT_EQ((got > 0) - (got < 0), row.expected) << row.a << " vs " << row.b;
  }
}

TEST(PageImportBatch, BoundsTheFilesInWorkAndKeepsSubmissionOrder) {
  sync::WorkerPool pool(sync::WorkerPool::Options{.workers = 6});
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> started{0};
  auto step = [&](std::string name) {
    return [&, name]() -> ImportStepResult {
      ++started;
      int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::yield();
      --running;
      if (name == "bad") return std::unexpected(ApiError::bad_request("decode `bad`: no"));
      if (name == "throws") throw std::runtime_error("boom");
      return ImportedPageImage{name, 1, 1, core::BlobRef(name)};
    };
  };
  {
    PageImportBatch batch(pool, 2);
    for (int i = 0; i < 50; ++i) batch.submit(step(std::to_string(i)));
    auto images = batch.finish();
    ASSERT_TRUE(images);
    ASSERT_EQ(images->size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ((*images)[i].name, std::to_string(i));
    EXPECT_LE(most.load(), 2);
  }
  struct Row {
    std::vector<std::string> names;
    ApiError expected;
    int started;  // the entries after the failure are skipped
  };
  const Row rows[] = {
      {{"a", "bad", "b", "c"}, ApiError{400, "decode `bad`: no"}, 2},
      {{"a", "throws"}, ApiError{500, "import task panicked: boom"}, 2},
  };
  for (const auto& row : rows) {
    PageImportBatch batch(pool, 1);
    started = 0;
    for (const auto& name : row.names) batch.submit(step(name));
    // One at a time: this waits for the failure, and is skipped too.
    batch.submit(step("late"));
    EXPECT_TRUE(batch.failed());
    auto images = batch.finish();
    EXPECT_EQ(started.load(), row.started);
    ASSERT_FALSE(images);
    EXPECT_EQ(images.error(), row.expected);
  }
}

class PageImport : public testing::PageRoutesTest {
 protected:
  const PilImages& images = PilImages::get();

  std::vector<std::string> page_names() {
    std::vector<std::string> names;
    for (const auto& entry : project()->scene().pages) names.push_back(entry.value.name);
    return names;
  }

  Reply post_paths(const std::string& json) {
    auto c = client();
    return reply_of(c.Post("/api/v1/pages/from-paths", json, "application/json"));
  }
};

TEST_F(PageImport, FilesBecomePagesInNaturalOrderWithTheirSizesAndBytes) {
  open_project();
  // Five formats; the decoder recognises each by its bytes, whatever the name says.
  struct File {
    std::string name;
    std::string source;
    std::uint32_t width, height;
  };
  const File files[] = {{"page10.png", "red.png", 3, 2},
                        {"page2.jpg", "photo.jpg", 5, 4},
                        {"page1.bin", "pic.webp", 4, 6},
                        {"page3.gif", "anim.gif", 7, 3},
                        {"Page4.png", "pic.bmp", 2, 9}};
  std::vector<FormPart> parts;
  for (const auto& f : files) parts.push_back(file_part(f.name, images.bytes(f.source)));
  auto reply = post_form("/api/v1/pages", parts);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "application/json");

  // "Page4" sorts first: upper case before lower case.
  const std::vector<std::string> order = {"Page4.png", "page1.bin", "page2.jpg", "page3.gif", "page10.png"};
  EXPECT_EQ(page_names(), order);
  core::Scene scene = project()->scene();
  std::string expected_reply = "{\"pages\":[";
  for (std::size_t i = 0; i < scene.pages.size(); ++i) {
    const auto& page = scene.pages.value_at(i);
    expected_reply += (i ? ",\"" : "\"") + page.id.to_string() + "\"";
    const File& file = *std::ranges::find(files, page.name, &File::name);
    EXPECT_EQ(page.width, file.width) << page.name;
    EXPECT_EQ(page.height, file.height) << page.name;
    ASSERT_EQ(page.nodes.size(), 1u);
    const core::Node& node = page.nodes.value_at(0);
    EXPECT_EQ(node.transform, core::Transform{});
    EXPECT_TRUE(node.visible);
    const auto& data = std::get<core::ImageData>(node.kind);
    EXPECT_EQ(data.role, core::ImageRole::source);
    EXPECT_EQ(data.opacity, 1.0f);
    EXPECT_EQ(data.natural_width, file.width);
    EXPECT_EQ(data.natural_height, file.height);
    EXPECT_EQ(data.name, page.name);
    // The page keeps the file's own bytes.
    auto c = client();
    auto blob = c.Get("/api/v1/blobs/" + data.blob.str());
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->body, images.bytes(file.source)) << page.name;
  }
  EXPECT_EQ(reply.body, expected_reply + "]}");
}

TEST_F(PageImport, ReplaceFlagInItsEncodings) {
  using namespace std::string_literals;
  struct Row {
    std::vector<FormPart> flags;
    bool replaces;
  };
  const Row rows[] = {
      {{}, false},
      {{replace_part("true")}, true},
      {{replace_part("1")}, true},
      {{replace_part("True")}, false},
      {{replace_part("yes")}, false},
      {{replace_part("on")}, false},
      {{replace_part("true"), replace_part("0")}, false},  // the last one decides
      {{replace_part("0"), replace_part("1")}, true},
      {{replace_part("\xEF\xBB\xBFtrue")}, true},
      {{replace_part("\xFE\xFF\0t\0r\0u\0e"s)}, true},
      {{replace_part("t\0r\0u\0e\0"s, "text/plain; charset=utf-16le")}, true},
      {{replace_part("1", "text/plain; charset=no-such-charset")}, true},
  };
  open_project();
  for (const auto& row : rows) {
    // One page before; the import adds one.
    ASSERT_EQ(post_form("/api/v1/pages", {file_part("old.png", images.bytes("red.png"))}).status, 200);
    std::size_t before = project()->scene().pages.size();
    std::vector<FormPart> parts = row.flags;
    parts.insert(parts.begin() + (parts.empty() ? 0 : 1), file_part("new.png", images.bytes("red.png")));
    auto reply = post_form("/api/v1/pages", parts);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(project()->scene().pages.size(), row.replaces ? 1 : before + 1) << parts.front().bytes;
  }
  // The name is case-sensitive: "Replace" is an image part like any other.
  auto reply = post_form("/api/v1/pages", {FormPart{"Replace", std::nullopt, std::nullopt, "true"}});
  EXPECT_TRUE(reply.body.starts_with(R"({"status":400,"message":"decode `page-1.bin`: )")) << reply.body;
}

TEST_F(PageImport, NamesOrderAndPositions) {
  open_project();
  const std::string png = images.bytes("red.png");
  // Without file names: page-1.bin, page-2.bin (replace parts not counted).
  auto reply = post_form("/api/v1/pages", {FormPart{"a", std::nullopt, std::nullopt, png}, replace_part("0"),
                                           FormPart{std::nullopt, std::nullopt, std::nullopt, png}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(page_names(), (std::vector<std::string>{"page-1.bin", "page-2.bin"}));
  // Names equal but for white space keep their arrival order, after the
  // existing pages; the same bytes twice share one blob.
  reply = post_form("/api/v1/pages", {file_part("b 1.png", png), file_part("a.png", png), file_part("b1.png", png)});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(page_names(), (std::vector<std::string>{"page-1.bin", "page-2.bin", "a.png", "b 1.png", "b1.png"}));
  core::Scene scene = project()->scene();
  EXPECT_EQ(std::get<core::ImageData>(scene.pages.value_at(2).nodes.value_at(0).kind).blob,
            std::get<core::ImageData>(scene.pages.value_at(4).nodes.value_at(0).kind).blob);
  // A form without images applies an empty batch (the epoch moves) and,
  // with replace, clears the project first.
  std::uint64_t epoch = project()->epoch();
  reply = post_form("/api/v1/pages", {});
  EXPECT_EQ(reply.body, R"({"pages":[]})");
  EXPECT_EQ(project()->epoch(), epoch + 1);
  reply = post_form("/api/v1/pages", {replace_part("true")});
  EXPECT_EQ(reply.body, R"({"pages":[]})");
  EXPECT_TRUE(project()->scene().pages.empty());
  EXPECT_EQ(project()->epoch(), epoch + 3);
  // The clear is its own undo step.
  ASSERT_TRUE(app().undo());
  ASSERT_TRUE(app().undo());
  EXPECT_EQ(project()->scene().pages.size(), 5u);
}

TEST_F(PageImport, RefusalsLeaveTheSceneAsItWas) {
  using Reply = std::pair<int, std::string>;
  auto error = [](int status, std::string message) {
    return Reply(status, R"({"status":)" + std::to_string(status) + R"(,"message":")" + message + "\"}");
  };
  const std::string png = images.bytes("red.png");
  const std::string boundary = "--" + std::string(testing::form_boundary);
  const std::string invalid = "Invalid `boundary` for `multipart/form-data` request";
  // No project: after the boundary check, before anything else.
  auto c = client();
  auto res = c.Post("/api/v1/pages", "x", "text/plain");
  EXPECT_EQ(reply_of(res).body, error(400, invalid).second);
  EXPECT_EQ(post_form("/api/v1/pages", {file_part("a.png", png)}).body, error(400, "no project open").second);

  open_project();
  ASSERT_EQ(post_form("/api/v1/pages", {file_part("kept.png", png)}).status, 200);
  const std::uint64_t epoch = project()->epoch();
  struct Row {
    std::string type;
    std::string body;
    Reply expected;
  };
  const auto decode_error = [&](const std::string& name) {
    auto c = client();
    auto r = reply_of(c.Post("/api/v1/pages",
                             testing::form_body({file_part("ok.png", png), file_part(name, images.bytes(name))}),
                             testing::form_type()));
    return std::make_pair(r.status, r.body);
  };
  const Row rows[] = {
      {"multipart/form-data", "", error(400, invalid)},
      {"application/json", "{}", error(400, invalid)},
      {testing::form_type(), "no boundary in here", error(400, "multipart: the body holds no boundary")},
      {testing::form_type(),
       boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.png\"\r\n\r\n" + png,
       error(400, "read file: the body ended inside a part")},
      {testing::form_type(), boundary + "\r\nContent-Disposition: form-data; name=\"replace\"\r\n\r\ntru",
       error(400, "the body ended inside a part")},
      {testing::form_type(), boundary + "\r\nbroken header\r\n\r\nx\r\n" + boundary + "--",
       error(400, "multipart: malformed part header")},
      {testing::form_type(),
       testing::form_body({file_part("empty.png", "")}),
       {400, ""}},  // the decoder's reason follows the name
  };
  for (const auto& row : rows) {
    auto c = client();
    Reply got = [&] {
      auto r = reply_of(c.Post("/api/v1/pages", row.body, row.type));
      return Reply(r.status, r.body);
    }();
    if (row.expected.second.empty()) {
      EXPECT_EQ(got.first, 400);
      EXPECT_TRUE(got.second.starts_with(R"({"status":400,"message":"decode `empty.png`: )")) << got.second;
    } else {
      EXPECT_EQ(got, row.expected) << row.body.substr(0, 80);
    }
  }
  // Damaged files, a decompression bomb (refused before its pixels are
  // allocated) and text among images: the decoder's reason after the name.
  for (std::string name : {"cut.png", "bomb.png", "notes.txt"}) {
    Reply got = decode_error(name);
    EXPECT_EQ(got.first, 400) << name;
    EXPECT_TRUE(got.second.starts_with(R"({"status":400,"message":"decode `)" + name + "`: ")) << got.second;
  }
  EXPECT_EQ(project()->epoch(), epoch);
  EXPECT_EQ(page_names(), std::vector<std::string>{"kept.png"});
  // With replace on, every file is decoded before a page goes: one that
  // fails leaves the pages and the history as they were.
  auto replaced = post_form("/api/v1/pages", {replace_part("1"), file_part("ok.png", png),
                                              file_part("notes.txt", images.bytes("notes.txt"))});
  EXPECT_EQ(replaced.status, 400);
  EXPECT_EQ(page_names(), std::vector<std::string>{"kept.png"});
  EXPECT_EQ(project()->epoch(), epoch);
}

TEST_F(PageImport, ChunkedUploadOfManyFiles) {
  open_project();
  const std::string body = testing::form_body([&] {
    std::vector<FormPart> parts;
    for (int i = 40; i > 0; --i)
      parts.push_back(file_part("p" + std::to_string(i) + ".png", images.bytes(i % 2 ? "red.png" : "photo.jpg")));
    return parts;
  }());
  auto c = client();
  // Sent in small chunks with no declared length.
  auto res = c.Post(
      "/api/v1/pages",
      [&](std::size_t offset, httplib::DataSink& sink) {
        std::size_t n = std::min<std::size_t>(777, body.size() - offset);
        sink.write(body.data() + offset, n);
        if (offset + n == body.size()) sink.done();
        return true;
      },
      testing::form_type());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto names = page_names();
  ASSERT_EQ(names.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(names[i], "p" + std::to_string(i + 1) + ".png");
}

TEST_F(PageImport, FromPathsReadsRegularFilesOnly) {
  open_project();
  const auto dir = scratch_.path() / "in";
  std::filesystem::create_directories(dir / "folder.png");
  std::filesystem::copy_file(images.path("red.png"), dir / "page10.png");
  std::filesystem::copy_file(images.path("photo.jpg"), dir / "page2.jpg");
  std::filesystem::create_symlink(dir / "page2.jpg", dir / "link.jpg");
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  const std::string d = dir.string();

  auto reply = post_paths(R"({"paths":[")" + d + R"(/page10.png",")" + d + R"(/page2.jpg",")" + d + R"(/link.jpg"]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(page_names(), (std::vector<std::string>{"link.jpg", "page2.jpg", "page10.png"}));
  EXPECT_EQ(project()->scene().pages.value_at(2).width, 3u);

  const std::uint64_t epoch = project()->epoch();
  struct Row {
    std::string path;
    std::string message;
  };
  const Row rows[] = {
      {d + "/missing.png", "read `missing.png`: No such file or directory"},
      {d + "/folder.png", "read `folder.png`: Is a directory"},
      {d + "/pipe.png", "read `pipe.png`: not a regular file"},
      {"/", "read `page.bin`: Is a directory"},
      {"/dev/zero", "read `zero`: not a regular file"},
  };
  for (const auto& row : rows) {
    reply = post_paths(R"({"paths":[")" + d + R"(/page10.png",")" + row.path + R"("]})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"status":400,"message":")" + row.message + "\"}");
  }
  for (std::string_view replace : {"false", "true"}) {
    reply = post_paths(R"({"paths":[")" + d + R"(/page2.jpg",")" + images.path("notes.txt").string() +
                       R"("],"replace":)" + std::string(replace) + "}");
    EXPECT_TRUE(reply.body.starts_with(R"({"status":400,"message":"decode `notes.txt`: )")) << reply.body;
  }
  EXPECT_EQ(project()->epoch(), epoch);
  EXPECT_EQ(page_names(), (std::vector<std::string>{"link.jpg", "page2.jpg", "page10.png"}));
  // With replace, the clear goes first: the new page stands alone.
  reply = post_paths(R"({"paths":[")" + d + R"(/page2.jpg"],"replace":true})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(page_names(), std::vector<std::string>{"page2.jpg"});
  // Body rejections come before the project check.
  reply = post_paths(R"({"paths":"no"})");
  EXPECT_EQ(reply.status, 422);
}

}  // namespace
}  // namespace velumi::rpc

namespace velumi::rpc {
namespace {

// The API's body limit holds for a streamed upload too: a declared length
// beyond it is refused before the handler runs, a chunked body while it is
// being read.
TEST(PageImportLimit, UploadsBeyondTheBodyLimitAreRefused) {
  testing::RunningServer running = testing::start_server({}, 4096);
  auto app = app::App::create(app::config::AppConfig{}, nullptr, false, running.state->clone_bootstrap_handles(),
                              "0.0.0-test");
  ASSERT_TRUE(app);
  ASSERT_EQ(running.state->publish_app(*app), nullptr);
  ScratchDir scratch;
  ASSERT_TRUE(running.state->app().open_project(scratch.path() / "limit.vlmproj", "Limit"));

  const std::string body = testing::form_body({file_part("big.png", PilImages::get().bytes("big.png"))});
  ASSERT_GT(body.size(), 4096u);
  auto client = running.client();
  auto declared = client.Post("/api/v1/pages", body, testing::form_type());
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);

  auto chunked = running.client().Post(
      "/api/v1/pages",
      [&](std::size_t offset, httplib::DataSink& sink) {
        std::size_t n = std::min<std::size_t>(1000, body.size() - offset);
        sink.write(body.data() + offset, n);
        if (offset + n == body.size()) sink.done();
        return true;
      },
      testing::form_type());
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 400);
  EXPECT_EQ(chunked->body, R"({"status":400,"message":"read file: length limit exceeded"})");
  EXPECT_TRUE(running.state->app().current_project()->scene().pages.empty());
  (void)running.state->app().close_project();
}

}  // namespace
}  // namespace velumi::rpc
