// The embedded interface over HTTP: lookup rules, content types, refusals,
// served from a packed set that the test builds itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <map>
#include <string>
#include <vector>

#include "base/tests/sync_test_support.h"
#include "rpc/api/api_router.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/embedded_ui_assets.h"
#include "rpc/server/http_server.h"

namespace velumi::rpc {
namespace {

using namespace std::string_literals;

// Packs files the way the build's packer does: one zstd frame each, sorted keys.
class PackedSet {
 public:
  // The map hands over its keys in ascending order, so entries_ and blob_ end up in that same
  // order. keys_ and entries_ grow together, index for index, which the loop that sets the keys
  // relies on.
  explicit PackedSet(const std::map<std::string, std::string>& files) {
    for (const auto& [key, bytes] : files) {
      // Sized for zstd's worst case so that compression can't run out of room; only the first n
      // bytes, the frame itself, go into the blob.
      std::string frame(ZSTD_compressBound(bytes.size()), '\0');
      std::size_t n = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3);
      keys_.push_back(key);
      // Must come before the insert below: blob_.size() is at this moment the offset where this
      // frame will start. The key stays empty until keys_ is complete.
      entries_.push_back({{}, blob_.size(), n, bytes.size()});
      blob_.insert(blob_.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Set only after keys_ has stopped growing: a growing vector moves its strings, and a view of
    // a short string, whose characters lie inside the object, would then dangle.
    for (std::size_t i = 0; i < keys_.size(); ++i) entries_[i].key = keys_[i];
  }
  // The tests declare the set before whatever uses its bundle, so it is destroyed last and
  // anything referring to entries_ or blob_ stays valid.
  PackedUiBundle bundle() const { return {entries_, blob_}; }
  // Writable, so that a test can damage a frame before it takes the bundle.
  std::vector<unsigned char>& blob() { return blob_; }

 private:
  std::vector<std::string> keys_;
  std::vector<PackedUiFile> entries_;
  std::vector<unsigned char> blob_;
};

// The s suffix keeps the embedded NUL bytes: this is 16 bytes long, where a plain literal would
// end at the first NUL, after 8.
const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
const std::string woff2 = "wOF2\0\1\0\0"s;
const std::string index_html = "<!doctype html>\n<html lang=\"en-US\"><head><title>Velumi</title></head></html>\n";

std::map<std::string, std::string> sample_files() {
  return {
      {"/index.html", index_html},
      {"/icon.png", png},
      {"/assets/index-abc.js", "console.log(1)"},
      {"/assets/index-abc.css", ":root{}"},
      {"/assets/inter-latin.woff2", woff2},
      {"/locales/en-US/translation.json", "{\"common\":{}}"},
      {"/index.txt", "route payload"},
      {"/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
      {"/noext", "plain"},
      {"/page.html", "<p>fragment</p>"},
  };
}

// Sends one request and collects the reply until the peer closes. There is no receive timeout, so
// the request has to ask for "Connection: close", or the read could wait on a connection that is
// kept open.
std::string send_raw_request(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // An empty reply fails the caller's check of the status line.
    return {};
  }
  ::send(fd, request.data(), request.size(), 0);
  std::string reply;
  char buf[4096];
  // recv gives 0 when the peer has closed and -1 on an error; either ends the loop with what has
  // arrived so far.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// Members are destroyed in reverse order, so the server goes before this reference to the state it
// was bound with.
struct Served {
  std::shared_ptr<RpcState> state;
  std::unique_ptr<HttpServer> server;
};

Served serve(std::shared_ptr<const UiAssetSource> assets) {
  Served served;
  served.state = RpcState::create(nullptr);
  ServerOptions options;
  // Port 0 lets the system pick a free port; the tests ask the server which one it got.
  options.port = 0;
  auto server = HttpServer::bind(options, served.state, api_router(served.state), std::move(assets));
  // A gtest ASSERT can't be used in a function that returns a value; an exception fails the
  // calling test instead.
  if (!server) throw std::runtime_error(server.error().to_string());
  served.server = std::move(*server);
  served.server->start();
  return served;
}

TEST(EmbeddedUiAssets, LookupFollowsTheKeyRules) {
  PackedSet set(sample_files());
  EmbeddedUiAssets assets(set.bundle());
  struct Case {
    std::string relative_path;
    bool found;
    std::string bytes;
  };
  // An empty path means the index, and doubled or trailing slashes are ignored. Otherwise the
  // match is exact: letter case counts, "%2D" is not decoded to "-", and an unknown path such as
  // "app" does not fall back to the index.
  const Case cases[] = {
      {"", true, index_html},
      {"index.html", true, index_html},
      {"assets//index-abc.js", true, "console.log(1)"},
      {"assets/index-abc.js/", true, "console.log(1)"},
      {"locales/en-us/translation.json", false, ""},
      {"Index.html", false, ""},
      {"assets/index%2Dabc.js", false, ""},
      {"app", false, ""},
      {"app/index.html", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative_path);
    auto asset = assets.get(c.relative_path);
    // Has to stop the test on a mismatch, since the body check below dereferences the asset.
    ASSERT_EQ(asset.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(asset->bytes, c.bytes);
    }
  }
  // The total counts the files' original sizes, not their compressed frames.
  EXPECT_EQ(assets.unpacked_bytes(), [] {
    std::size_t total = 0;
    for (const auto& [key, bytes] : sample_files()) total += bytes.size();
    return total;
  }());
}

TEST(EmbeddedUiAssets, AFrameThatDoesNotDecodeIsMissing) {
  PackedSet set({{"/index.html", index_html}, {"/icon.png", png}});
  // Damage the first frame (the sorted keys put "/icon.png" first).
  set.blob()[4] ^= 0xff;
  // Offsets 4 and 5 lie just past zstd's four-byte magic number, so the frame still starts like
  // zstd but its header is no longer valid.
  set.blob()[5] ^= 0xff;
  EmbeddedUiAssets assets(set.bundle());
  EXPECT_FALSE(assets.get("icon.png").has_value());
  // Each file is a frame of its own, so damage to one leaves its neighbour readable.
  EXPECT_TRUE(assets.get("index.html").has_value());
}

TEST(EmbeddedUiAssets, ContentTypeBySignatureThenExtension) {
  struct Case {
    std::string key, bytes, type;
  };
  // Recognised bytes win over the name: PNG data under ".js" is image/png, and HTML after leading
  // spaces under ".txt" is text/html. ".svg" is the exception and keeps its type even with HTML
  // inside. The content "x" matches no signature, which leaves the extension to decide; an unknown
  // or absent one gives text/html, and the dot in "/dir.d/noext" belongs to the directory, not to
  // an extension.
  const Case cases[] = {
      {"/icon.png", png, "image/png"},
      {"/wrongly-named.js", png, "image/png"},
      {"/f.woff2", woff2, "application/font-woff"},
      {"/f.woff", "wOFF\0\1\0\0"s, "application/font-woff"},
      {"/p.jpg", "\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"/p.webp", "RIFF\0\0\0\0WEBPVP8L"s, "image/webp"},
      {"/index.html", index_html, "text/html"},
      {"/page.txt", "  <html><body></body></html>", "text/html"},
      {"/logo.svg", "<svg></svg>", "image/svg+xml"},
      {"/logo.svg", "<html><body>", "image/svg+xml"},
      {"/a.css", "x", "text/css"},
      {"/a.less", "x", "text/css"},
      {"/a.sass", "x", "text/css"},
      {"/a.styl", "x", "text/css"},
      {"/a.csv", "x", "text/csv"},
      {"/a.html", "<p>", "text/html"},
      {"/a.ico", "x", "image/vnd.microsoft.icon"},
      {"/a.js", "x", "text/javascript"},
      {"/a.mjs", "x", "text/javascript"},
      {"/a.json", "{}", "application/json"},
      {"/a.jsonld", "{}", "application/ld+json"},
      {"/a.mp4", "x", "video/mp4"},
      {"/a.bin", "x", "application/octet-stream"},
      {"/a.rtf", "x", "application/rtf"},
      {"/a.txt", "x", "text/plain"},
      {"/a.unknown", "x", "text/html"},
      {"/noext", "x", "text/html"},
      {"/dir.d/noext", "x", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ui_content_type(c.key, c.bytes), c.type);
  }
}

TEST(EmbeddedUiAssets, ServedOverHttp) {
  PackedSet set(sample_files());
  auto served = serve(std::make_shared<EmbeddedUiAssets>(set.bundle()));
  httplib::Client client("127.0.0.1", served.server->port());
  client.set_read_timeout(sync::testing::kPatience);
  struct Case {
    std::string path;
    int status;
    std::string type, body;
  };
  // The query takes no part in the lookup or the type: "/index.html?icon.22t3762m3pth-.png" is
  // still text/html. A path without a file gets a plain 404, even one like "/workspace" that looks
  // like a page of the interface.
  const Case cases[] = {
      {"/", 200, "text/html", index_html},
      {"//", 200, "text/html", index_html},
      {"/index.html?icon.22t3762m3pth-.png", 200, "text/html", index_html},
      {"/?lng=ja-JP", 200, "text/html", index_html},
      {"/icon.png?v=2", 200, "image/png", png},
      {"/assets/index-abc.js", 200, "text/javascript", "console.log(1)"},
      {"/assets/index-abc.css", 200, "text/css", ":root{}"},
      {"/assets/inter-latin.woff2", 200, "application/font-woff", woff2},
      {"/locales/en-US/translation.json", 200, "application/json", "{\"common\":{}}"},
      {"/index.txt", 200, "text/plain", "route payload"},
      {"/locales/en-us/translation.json", 404, "text/plain; charset=utf-8", "not found"},
      {"/workspace", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/missing.js", 404, "text/plain; charset=utf-8", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Offers zstd although the files are packed with it: the reply must still carry the unpacked
    // bytes and no Content-Encoding.
    auto reply = client.Get(c.path.c_str(), {{"Accept-Encoding", "gzip, br, zstd"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_FALSE(reply->has_header("Content-Encoding"));
    EXPECT_FALSE(reply->has_header("Cache-Control"));
    // Pages may not be framed by another site; nothing else is said of them.
    if (c.type.starts_with("text/html")) {
      EXPECT_EQ(reply->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
      EXPECT_EQ(reply->get_header_value("X-Frame-Options"), "DENY");
    } else {
      EXPECT_FALSE(reply->has_header("Content-Security-Policy"));
      EXPECT_FALSE(reply->has_header("X-Frame-Options"));
    }
  }
  // "/" exists for GET, so the refusal is about the method: 405, not 404.
  auto post = client.Post("/", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "method not allowed");
  // HEAD is refused just as POST is, not answered as a GET without its body.
  std::string head = send_raw_request(served.server->port(),
                                  "HEAD /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 405")) << head;
}

}  // namespace
}  // namespace velumi::rpc
