/*
 * Starts a fresh loopback server for each test, publishes an application on it and sends test
 * pictures to it as multipart uploads. SetUp leaves the project closed, so a test opens one before
 * it reads through project(). Opening one with a page goes through the real import route, by way
 * of form_body, client and reply_of, so such tests also depend on that route. The pictures are
 * shared by the whole process and must be treated as read-only.
 */
#pragma once
// What the page, snapshot, mask and image-layer route tests share: a real
// server on loopback with a published application and an open project,
// image files made once per suite by Python's PIL (an encoder independent
// of ours), and a builder of multipart/form-data bodies.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/tests/scratch_dir.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc::testing {

// Image files written by PIL into one directory, once per process.
class PilImages {
 public:
  // The first call runs the Python script; a test program that asks for no picture never starts
  // Python.
  static const PilImages& get() {
    static PilImages images;
    return images;
  }

  // A missing file marks the test as failed but still returns an empty string, so the test runs on
  // with no bytes.
  std::string bytes(const std::string& name) const {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    EXPECT_TRUE(in) << "missing test image " << name;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }

 private:
  PilImages() {
    // Gradient pixels follow from their position: in RGB, x=2, y=1 gives (85, 10, 7). The bomb's
    // chunks carry correct checksums, and its header promises 100000 x 100000 x 4 = 40,000,000,000
    // bytes while the data inflates to 1024.
    const std::string script = R"PY(
import io, struct, sys, zlib
from PIL import Image
out = sys.argv[1]
def gradient(w, h, mode="RGB"):
    img = Image.new(mode, (w, h))
    img.putdata([((x * 37 + y * 11) % 256, (x * 5) % 256, (y * 7) % 256)[:len(mode)] if mode != "L" else (x + y) % 256
                 for y in range(h) for x in range(w)])
    return img
gradient(3, 2).save(f"{out}/red.png")
gradient(5, 4).save(f"{out}/photo.jpg", quality=90)
gradient(7, 3).convert("P").save(f"{out}/anim.gif")
gradient(4, 6).save(f"{out}/pic.webp", lossless=True)
gradient(2, 9).save(f"{out}/pic.bmp")
gradient(640, 480).save(f"{out}/big.png")
gradient(100, 50).save(f"{out}/layer.png")
gradient(8, 8, "L").save(f"{out}/mask.png")
# A picture cut in half: its pixel data ends early.
buf = io.BytesIO()
Image.effect_noise((200, 200), 64).convert("RGB").save(buf, "PNG")
open(f"{out}/cut.png", "wb").write(buf.getvalue()[: len(buf.getvalue()) // 2])
# A decompression bomb: the header declares 100000 x 100000 RGBA pixels.
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 100000, 100000, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"\0" * 1024)) + chunk(b"IEND", b"")
open(f"{out}/bomb.png", "wb").write(png)
open(f"{out}/notes.txt", "w").write("not an image\n")
)PY";
    // The stream is a temporary, closed at the end of this statement, so the script is completely
    // on disk before Python reads it.
    std::ofstream(dir_.path() / "make.py") << script;
    const std::string command =
        "/usr/bin/python3 '" + (dir_.path() / "make.py").string() + "' '" + dir_.path().string() + "'";
    // ASSERT macros cannot be used in a constructor. The failure lands on the test that asked
    // first, and the script is not run again.
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "PIL could not write the test images";
  }

  ScratchDir dir_;
};

// One part of a multipart/form-data body.
struct FormPart {
  // An absent value leaves out its attribute or header line; an empty string is still written, as
  // in name="".
  std::optional<std::string> name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string bytes;
};

// No part's bytes may contain this text after a line break and two dashes, or the body would split
// there.
inline constexpr const char* form_boundary = "velumi-test-boundary-3f9a";

inline std::string form_type() { return std::string("multipart/form-data; boundary=") + form_boundary; }

// The line break after a part's bytes belongs to the next delimiter, so the bytes arrive
// unchanged. Without parts, only the closing delimiter is sent.
inline std::string form_body(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body += std::string("--") + form_boundary + "\r\n";
    std::string disposition = "Content-Disposition: form-data";
    if (part.name) disposition += "; name=\"" + *part.name + "\"";
    if (part.file_name) disposition += "; filename=\"" + *part.file_name + "\"";
    body += disposition + "\r\n";
    if (part.content_type) body += "Content-Type: " + *part.content_type + "\r\n";
    body += "\r\n" + part.bytes + "\r\n";
  }
  body += std::string("--") + form_boundary + "--\r\n";
  return body;
}

// Pictures too are declared as octet-stream, so the header says nothing about their format.
inline FormPart file_part(std::string file_name, std::string bytes) {
  return FormPart{"file", std::move(file_name), "application/octet-stream", std::move(bytes)};
}

inline FormPart replace_part(std::string text, std::optional<std::string> content_type = std::nullopt) {
  return FormPart{"replace", std::nullopt, std::move(content_type), std::move(text)};
}

// A server with a published application and, after `open_project`, an open
// project in a scratch directory.
class PageRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    running_ = start_server({}, std::size_t{64} << 20);
    auto app = app::App::create(app::config::AppConfig{}, nullptr, false, running_.state->clone_bootstrap_handles(),
                                "0.0.0-test");
    ASSERT_TRUE(app) << app.error().to_string();
    // A null result means the application was published.
    ASSERT_EQ(running_.state->publish_app(*app), nullptr);
  }
  // The result is dropped because a test may have closed the project itself or never opened one.
  void TearDown() override { (void)running_.state->app().close_project(); }

  app::App& app() { return running_.state->app(); }
  std::shared_ptr<app::Project> project() { return app().current_project(); }

  void open_project() {
    auto opened = app().open_project(scratch_.path() / "pages.vlmproj", "Pages");
    ASSERT_TRUE(opened) << opened.error().to_string();
  }
  // Opens the project with one small imported page; the page's id.
  std::string open_project_with_page() {
    open_project();
    // EXPECT, because ASSERT needs a function that returns void.
    EXPECT_EQ(post_form("/api/v1/pages", {file_part("p.png", PilImages::get().bytes("red.png"))}).status, 200);
    return project()->scene().pages.key_at(0).to_string();
  }

  httplib::Client client() {
    auto c = running_.client();
    c.set_read_timeout(30, 0);
    return c;
  }

  struct Reply {
    int status = 0;
    std::string body;
    std::string content_type;
  };
  // Without a response the status is 0, which no HTTP reply carries, so a status check fails
  // instead of dereferencing an empty result.
  static Reply reply_of(const httplib::Result& res) {
    if (!res) return {0, "no reply", ""};
    return {res->status, res->body, res->get_header_value("Content-Type")};
  }

  Reply post_form(const std::string& path, const std::vector<FormPart>& parts) {
    auto c = client();
    return reply_of(c.Post(path, form_body(parts), form_type()));
  }

  // Declared before the server and therefore destroyed after it.
  ScratchDir scratch_;
  RunningServer running_;
};

}  // namespace velumi::rpc::testing
