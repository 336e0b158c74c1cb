// The font routes over a loopback connection: the sorted face list with its member counts, the
// catalogue, a cached file by its variant spec, the 404 and 500 texts, and a fetch from a fake
// font repository that the list then shows as cached.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "app/app.h"
#include "app/renderer/font_book.h"
#include "base/json/value.h"
#include "base/tests/scratch_dir.h"
#include "renderer/testing/test_fonts.h"
#include "rpc/api/api_router.h"
#include "rpc/tests/dripping_service.h"
#include "rpc/tests/server_test_support.h"
#include "runtime/packages/package_registry.h"
#include "runtime/runtime_manager.h"
#include "runtime/testing/fake_http_server.h"
#include "base/tests/peak_memory.h"

namespace velumi::rpc {
namespace {

namespace fs = std::filesystem;

// Open Sans at 400 and 700 names one file for both weights, while its italic has a file of its
// own. The tests lean on this: fetching weight 400 must also make 700 cached and leave the italic
// uncached. Zilla has a single variant and an empty subset list.
constexpr std::string_view kCatalog = R"({"fonts": [
  {"family": "Open Sans", "category": "sans-serif", "subsets": ["latin", "greek"],
   "variants": [{"style": "normal", "weight": 400, "filename": "OpenSans[wdth,wght].ttf"},
                {"style": "normal", "weight": 700, "filename": "OpenSans[wdth,wght].ttf"},
                {"style": "italic", "weight": 700, "filename": "OpenSans-Italic[wdth,wght].ttf"}]},
  {"family": "Zilla", "category": "serif", "subsets": [],
   "variants": [{"style": "normal", "weight": 400, "filename": "Zilla-Regular.ttf"}]}
]})";

// Fixture that runs a real server on a loopback port next to a fake font repository. SetUp leaves
// the server without an app, the state in which the font routes answer 503; a test calls publish()
// when it needs working routes. Members are destroyed in reverse order, so the server goes first,
// while the state, the repository and the scratch folder it works with still exist.
class FontRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto downloads = runtime::Downloads::create(scratch_.path() / "downloads", scratch_.path() / "models",
                                                runtime::HttpSettings{std::chrono::seconds(5), std::chrono::seconds(5), 0});
    ASSERT_TRUE(downloads) << downloads.error().to_string();
    auto runtime = std::make_shared<runtime::RuntimeManager>(scratch_.path(), std::move(*downloads),
                                                             runtime::package_registry(), true);
    state_ = RpcState::create(runtime);
    ServerOptions options;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; client() asks the
    // server which one it got.
    options.port = 0;
    auto server = HttpServer::bind(options, state_, api_router(state_, ApiOptions{}), nullptr);
    ASSERT_TRUE(server) << server.error().to_string();
    server_ = std::move(*server);
    server_->start();
  }
  // Builds an app whose font book reads the given folder, caches under the scratch folder and
  // downloads from the fake repository, then hands it to the running server. A failed ASSERT in
  // here returns from this helper only, so the calling test goes on and fails at its next check.
  void publish(fs::path font_folder = velumi::testing::test_fonts_dir()) {
    app::AppSubsystems subsystems;
    const fs::path root = scratch_.path();
    const std::string origin = repository_.url();
    // The captures are copies because the factory is moved into the app's subsystems, and
    // references to these locals would dangle if it ran after publish() returned. The catalogue
    // needs no capture, being a constant with static storage.
    subsystems.make_fonts = [root, origin, font_folder]() {
      return app::FontBook::create({.font_folder = font_folder,
                                    .data_root = root,
                                    .google = {kCatalog, origin}});
    };
    auto app = app::App::create(app::config::AppConfig{}, nullptr, false, state_->clone_bootstrap_handles(),
                                "0.0.0-test", std::move(subsystems));
    ASSERT_TRUE(app) << app.error().to_string();
    ASSERT_EQ(state_->publish_app(*app), nullptr);
  }
  // Makes a new client for every call, so requests do not share a connection. The longer read
  // timeout keeps a slow fetch from looking like a failed request.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(sync::testing::kPatience);
    return c;
  }
  // Must match the place the font book derives from data_root, since tests both plant files here
  // and look for leftovers. Below it comes one folder per family, in lower case without spaces:
  // "Open Sans" becomes "opensans".
  fs::path cache() const { return scratch_.path() / "fonts" / "google"; }

  ScratchDir scratch_;
  velumi::testing::FakeHttpServer repository_;
  std::shared_ptr<RpcState> state_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(FontRoutes, RefusedUntilTheAppIsReady) {
  for (const auto& [method, path] : {std::pair{"GET", "/api/v1/fonts"}, std::pair{"GET", "/api/v1/google-fonts"},
                                     std::pair{"POST", "/api/v1/google-fonts/Zilla/fetch"},
                                     std::pair{"GET", "/api/v1/google-fonts/Zilla/file"}}) {
    auto c = client();
    // The method is a plain C string, so it is turned into a std::string first; a bare == would
    // compare pointers instead of text.
    auto res = std::string(method) == "GET" ? c.Get(path) : c.Post(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503) << path;
    EXPECT_EQ(res->body, R"({"status":503,"message":"app is still bootstrapping"})");
  }
}

TEST_F(FontRoutes, ListsSortedFacesAndTheCatalogue) {
  publish();
  auto res = client().Get("/api/v1/fonts");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto list = json::parse(res->body);
  ASSERT_TRUE(list) << res->body;
  std::vector<std::pair<std::string, std::string>> order;
  for (const json::Value& face : list->as_array()) {
    const auto& object = face.as_object();
    const std::string source = face.find("source")->as_string();
    // A Google face carries one member more than a system face, "cached". The exact count catches
    // a member that is added, or written for the wrong source.
    EXPECT_EQ(object.size(), source == "google" ? 5u : 4u) << res->body;
    order.emplace_back(face.find("familyName")->as_string(), face.find("postScriptName")->as_string());
    if (source == "google") {
      // Nothing has been fetched into this test's own scratch folder, so no Google face may claim
      // to be cached.
      EXPECT_FALSE(face.find("cached")->as_bool());
    }
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // Within one family the name decides before the source: "Open Sans:400" before "OpenSans-Regular".
  const auto google = std::ranges::find(order, std::pair<std::string, std::string>{"Open Sans", "Open Sans:400"});
  const auto system = std::ranges::find(order, std::pair<std::string, std::string>{"Open Sans", "OpenSans-Regular"});
  ASSERT_NE(google, order.end());
  // Both lookups must succeed before the iterators are compared: a missing system face would be
  // end(), which lies after every hit and would let the order check pass.
  ASSERT_NE(system, order.end());
  // The names first differ at their fifth character, where a space (0x20) sorts below "S" (0x53).
  EXPECT_LT(google, system);
  // Upper case first: "Zilla" before "abc".
  EXPECT_LT(std::ranges::find(order, std::string("Zilla"), &std::pair<std::string, std::string>::first),
            std::ranges::find(order, std::string("abc"), &std::pair<std::string, std::string>::first));

  auto catalogue = client().Get("/api/v1/google-fonts");
  ASSERT_TRUE(catalogue);
  EXPECT_EQ(catalogue->status, 200);
  EXPECT_TRUE(catalogue->body.starts_with(
      R"({"fonts":[{"family":"Open Sans","category":"sans-serif","subsets":["latin","greek"],"variants":[{"style":"normal","weight":400,"filename":"OpenSans[wdth,wght].ttf"},)"))
      << catalogue->body;
  // The closing brackets belong to the pattern, so this also checks that Zilla ends the list, as
  // in the catalogue, and that an empty subset list is written as [] and not dropped.
  EXPECT_NE(catalogue->body.find(R"({"family":"Zilla","category":"serif","subsets":[],"variants":[{"style":"normal","weight":400,"filename":"Zilla-Regular.ttf"}]}]})"),
            std::string::npos);
}

// The face a block is set in when nothing names one, by its text's
// scripts: here only the first Latin default (Comic Neue) is installed, and
// the Chinese default is not.
TEST_F(FontRoutes, TheDefaultFaceOfATextIsTheOneTheRendererPicks) {
  const fs::path folder = scratch_.path() / "installed";
  fs::create_directories(folder);
  // The copy throws if the system lacks this font, which fails the test instead of skipping it. It
  // is done before publish() so that the folder is complete whenever the font book reads it.
  fs::copy_file("/usr/share/fonts/opentype/comic-neue/ComicNeue-Regular.otf", folder / "ComicNeue-Regular.otf");
  publish(folder);
  struct Row {
    std::string query;
    int status;
    std::string body;  // the start of it
  };
  // Leaving out the text gives the same face as Latin text, not an error. The 404 is compared by
  // its start only, as the candidate names follow it.
  const Row rows[] = {
      {"?text=Hello", 200, R"({"familyName":"Comic Neue","postScriptName":"ComicNeue-Regular"})"},
      {"", 200, R"({"familyName":"Comic Neue","postScriptName":"ComicNeue-Regular"})"},
      {"?text=%E6%97%A5%E6%9C%AC", 404, R"({"status":404,"message":"no font found for candidates: )"},
  };
  for (const Row& row : rows) {
    auto res = client().Get("/api/v1/fonts/default-face" + row.query);
    ASSERT_TRUE(res) << row.query;
    EXPECT_EQ(res->status, row.status) << row.query;
    EXPECT_TRUE(res->body.starts_with(row.body)) << row.query << ": " << res->body;
  }
}

TEST_F(FontRoutes, ServesCachedFilesByVariantSpec) {
  publish();
  fs::create_directories(cache() / "opensans");
  // The file is planted by hand and the repository has no handler, so a 200 can only come from the
  // disk. Its content is no font, which shows that this route returns cached bytes without parsing
  // them.
  std::ofstream(cache() / "opensans" / "OpenSans-Italic[wdth,wght].ttf", std::ios::binary) << "italic bytes";
  // %20 is a space and %3A a colon, so the first path asks for "Open Sans:700i". The spellings
  // 700i, 700italic and i700 reach the same italic file, and the last path segment may be any
  // name. Family names match by case, although the cache folder is in lower case. %FF, a byte that
  // valid UTF-8 never contains, gives 400 before any lookup.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/api/v1/google-fonts/Open%20Sans%3A700i/file", 200, "italic bytes"},
      {"/api/v1/google-fonts/Open%20Sans%3A700italic/anything", 200, "italic bytes"},
      {"/api/v1/google-fonts/Open%20Sans%3Ai700/file", 200, "italic bytes"},
      {"/api/v1/google-fonts/open%20sans%3A700i/file", 404, R"({"status":404,"message":"font open sans:700i not cached"})"},
      {"/api/v1/google-fonts/Open%20Sans%3A950/file", 404, R"({"status":404,"message":"font Open Sans:950 not cached"})"},
      {"/api/v1/google-fonts/Open%20Sans/file", 404, R"({"status":404,"message":"font Open Sans not cached"})"},
      {"/api/v1/google-fonts/%FF/file", 400, ""},
  };
  for (const Case& c : cases) {
    auto res = client().Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    // A row without an expected body is checked by its status alone.
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body) << c.path;
    }
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "font/ttf");
    }
  }
  // A directory where the file goes cannot be read.
  fs::create_directories(cache() / "zilla" / "Zilla-Regular.ttf");
  // The path exists, so the route gets past its "not cached" answer and fails in the read itself:
  // 500, not 404.
  auto unreadable = client().Get("/api/v1/google-fonts/Zilla%3A400/file");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 500);
  EXPECT_NE(unreadable->body.find(R"("message":"failed to read cached font: )"), std::string::npos) << unreadable->body;
}

// Returns a test font as a string for use as a reply body. The length is passed explicitly because
// font data contains zero bytes, at which a C string would end.
std::string font_file(const char* name) {
  const auto bytes = velumi::testing::test_font_bytes(name);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST_F(FontRoutes, FetchDownloadsThenListsAsCached) {
  const std::string font = font_file("opensans.ttf");
  // The font is captured by value because the handler is kept by the fixture's repository, which
  // outlives this test's locals.
  repository_.on("GET", "/google/fonts/main/ofl/opensans/OpenSans[wdth,wght].ttf",
                 [font](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) { r.send(200, font); });
  publish();
  auto fetched = client().Post("/api/v1/google-fonts/Open%20Sans%3A400/fetch");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 204) << fetched->body;
  EXPECT_TRUE(fetched->body.empty());
  auto file = client().Get("/api/v1/google-fonts/Open%20Sans%3A700/file");  // shares the file
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, font);

  auto list = json::parse(client().Get("/api/v1/fonts")->body);
  ASSERT_TRUE(list);
  for (const json::Value& face : list->as_array()) {
    if (face.find("source")->as_string() != "google") continue;
    const std::string spec = face.find("postScriptName")->as_string();
    // One download turns two entries to cached, since weights 400 and 700 name the same file; the
    // italic and Zilla must stay uncached.
    EXPECT_EQ(face.find("cached")->as_bool(), spec == "Open Sans:400" || spec == "Open Sans:700") << spec;
  }

  // Two different failures with the same status: "Nope" is not in the catalogue, whereas Zilla is,
  // but the repository has no file for it. A spec without a weight resolves to the regular file,
  // as the second message shows.
  auto unknown = client().Post("/api/v1/google-fonts/Nope%3A400/fetch");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 500);
  EXPECT_EQ(unknown->body, R"({"status":500,"message":"font family not found in catalog: Nope"})");
  auto missing = client().Post("/api/v1/google-fonts/Zilla/fetch");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  EXPECT_EQ(missing->body, R"({"status":500,"message":"Font file Zilla-Regular.ttf not found in ufl"})");
}

// A repository that drips the file: each client that hangs up while it
// waits lets go of its connection and of the repository's at once.
TEST_F(FontRoutes, AbandonedFetchesLetGoOfTheirConnections) {
  constexpr std::size_t kCalls = 4;
  // Shared ownership lets the repository's handler and the test count on the same object,
  // whichever of them ends last.
  auto calls = std::make_shared<testing::ServiceCalls>();
  repository_.on("GET", "/google/fonts/main/ofl/opensans/OpenSans[wdth,wght].ttf",
                 testing::dripping(calls, "font/ttf"));
  publish();
  // The request is written as raw text so that the caller can drop the connection while the reply
  // is pending. Content-Length 0 makes it complete, so the server starts the fetch instead of
  // waiting for a body.
  ASSERT_TRUE(testing::send_and_hang_up(server_->port(),
                                        "POST /api/v1/google-fonts/Open%20Sans%3A400/fetch HTTP/1.1\r\n"
                                        "Host: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
                                        *calls, kCalls));
  // First the repository must see all four downloads dropped, then the server's own connections
  // must be gone, and then it must still answer. Not even the family's folder may exist
  // afterwards.
  EXPECT_TRUE(calls->wait(&testing::ServiceCalls::abandoned, kCalls));
  EXPECT_TRUE(testing::wait_no_connections(*server_));
  EXPECT_EQ(testing::meta_status(server_->port()), 200);
  EXPECT_FALSE(fs::exists(cache() / "opensans"));
}

// What the repository sends is outside input: only a font face within the
// size cap reaches the cache; anything else fails the fetch and leaves nothing.
TEST_F(FontRoutes, FetchKeepsOnlyFontFacesWithinTheCap) {
  const std::string path = "/google/fonts/main/ofl/zilla/Zilla-Regular.ttf";
  using Respond = std::function<void(velumi::testing::FakeResponse&)>;
  // Sends chunks of 64 KiB for as long as the connection is open. The cap of 33554432 bytes is 512
  // such chunks, so the fetch has to hang up soon after that for this loop to end.
  const Respond endless = [](velumi::testing::FakeResponse& r) {
    r.send_head(200, {{"Transfer-Encoding", "chunked"}});
    const std::string chunk(1 << 16, 'f');
    while (!r.closed()) r.write_chunk(chunk);  // until the client hangs up
  };
  struct Case {
    const char* what;
    Respond respond;
    std::string message_start;
  } cases[] = {
      {"a text that is no font", [](auto& r) { r.send(200, "hello"); },
       "failed to read font bytes: the bytes are not a font face: "},
      {"an empty body", [](auto& r) { r.send(200, ""); }, "failed to read font bytes: the file is empty"},
      {"a body that never ends", endless, "failed to read font bytes: the file is larger than 33554432 bytes"},
      {"a declared length above the cap",
       [](auto& r) {
         // Declares 10 TiB and then sends no body, so the "larger than" message can only come from
         // the header, before a byte of the body has arrived.
         r.send_head(200, {{"Content-Length", std::to_string(std::uint64_t{10} << 40)}});
         r.stall();
       },
       "failed to read font bytes: the file is larger than 33554432 bytes"},
      {"a font cut short by its declared length", [](auto& r) { r.send(200, font_file("zilla.ttf").substr(0, 40)); },
       "failed to read font bytes: the bytes are not a font face: "},
  };
  publish();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the request count below would include the earlier rows and already be 2 in the
    // second one.
    repository_.clear_log();
    // Registering the path again gives each row its own reply. Capturing by reference works here
    // because the row lives in the array until the test ends.
    repository_.on("GET", path, [&](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
      c.respond(r);
    });
    velumi::testing::PeakMemory peak;
    auto fetched = client().Post("/api/v1/google-fonts/Zilla%3A400/fetch");
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->status, 500);
    auto body = json::parse(fetched->body);
    ASSERT_TRUE(body) << fetched->body;
    EXPECT_TRUE(body->find("message")->as_string().starts_with(c.message_start)) << fetched->body;
    // 128 MiB is four times the cap of 32 MiB, which leaves room for the fake repository's
    // buffers, as it runs in this process too.
    EXPECT_LT(peak.growth_bytes(), std::uint64_t{128} << 20) << "the body is held only up to the cap";
    EXPECT_EQ(repository_.count("GET", path), 1u) << "a refused body ends the fetch";
    EXPECT_FALSE(fs::exists(cache() / "zilla" / "Zilla-Regular.ttf"));
    // The route must agree with the disk: a refused fetch leaves the variant uncached, so asking
    // for the file gives 404.
    auto file = client().Get("/api/v1/google-fonts/Zilla%3A400/file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 404) << file->body;
  }
  // Nothing but the family's folder is left: no temporary file either.
  std::error_code ec;
  // With the error code, a cache folder that was never created gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::recursive_directory_iterator(cache(), ec))
    EXPECT_TRUE(entry.is_directory()) << entry.path();

  // The same variant from a repository that sends a font is kept.
  const std::string font = font_file("zilla.ttf");
  // Uses the same path and server as the refused rows, so it also shows that earlier failures do
  // not block a later fetch. The handler owns its copy of the font.
  repository_.on("GET", path, [font](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    r.send(200, font);
  });
  auto fetched = client().Post("/api/v1/google-fonts/Zilla%3A400/fetch");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 204) << fetched->body;
  EXPECT_EQ(client().Get("/api/v1/google-fonts/Zilla%3A400/file")->body, font);
}

}  // namespace
}  // namespace velumi::rpc
