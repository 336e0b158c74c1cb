/*
 * Tests the font service from name parsing to files on disk, with a temporary cache folder and a
 * local HTTP server in place of the public font host. A fetch looks the family up in the
 * catalogue, picks a variant and returns the cached file if there is one; otherwise it asks the
 * licence folders ofl, apache and ufl in turn and stores the first good answer. The service scans
 * its cache when created, so files put there before service() are listed, while later ones are
 * found by a fetch but not listed.
 */
#include "app/google_fonts/google_fonts_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <thread>

#include "app/google_fonts/embedded_catalog.h"
#include "ml/common/config/google_font_catalog_reader.h"
#include "renderer/testing/test_fonts.h"
#include "runtime/http/http_client.h"
#include "runtime/testing/fake_http_server.h"

namespace velumi::app {
namespace {

namespace fs = std::filesystem;

// A small catalogue: static and variable families, one without variants.
constexpr std::string_view kGoogleCatalog = R"({"fonts": [
  {"family": "Abel", "category": "sans-serif", "subsets": ["latin"],
   "variants": [{"style": "normal", "weight": 400, "filename": "Abel-Regular.ttf"}]},
  {"family": "Bangers", "category": "display", "subsets": ["latin"],
   "variants": [{"style": "normal", "weight": 400, "filename": "Bangers-Regular.ttf"},
                {"style": "italic", "weight": 700, "filename": "Bangers-BoldItalic.ttf"}]},
  {"family": "Nunito", "category": "sans-serif", "subsets": ["latin"],
   "variants": [{"style": "normal", "weight": 200, "filename": "Nunito[wght].ttf"},
                {"style": "normal", "weight": 400, "filename": "Nunito[wght].ttf"},
                {"style": "normal", "weight": 700, "filename": "Nunito[wght].ttf"},
                {"style": "normal", "weight": 1000, "filename": "Nunito[wght].ttf"}]},
  {"family": "Open Sans", "category": "sans-serif", "subsets": ["latin"],
   "variants": [{"style": "normal", "weight": 300, "filename": "OpenSans[wdth,wght].ttf"},
                {"style": "normal", "weight": 400, "filename": "OpenSans[wdth,wght].ttf"},
                {"style": "italic", "weight": 400, "filename": "OpenSans-Italic[wdth,wght].ttf"}]},
  {"family": "Only Italic", "category": "serif", "subsets": ["latin"],
   "variants": [{"style": "italic", "weight": 300, "filename": "OnlyItalic-LightItalic.ttf"}]},
  {"family": "Hollow", "category": "serif", "subsets": ["latin"], "variants": []}
]})";

class GoogleFonts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time apart.
    // Process ids get reused, so a folder left by an earlier run is removed first.
    root_ = fs::temp_directory_path() /
            ("velumi-google-fonts-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Each call builds a new service on the same root, which scans the cache afresh, so calling it
  // again after put() acts like a restart. Downloads go to the fake server.
  std::shared_ptr<GoogleFontsService> service() {
    auto made = GoogleFontsService::create(root_, {.catalog_json = kGoogleCatalog, .font_files_origin = server_.url()});
    EXPECT_TRUE(made) << made.error().to_string();
    return *made;
  }
  fs::path cache() const { return root_ / "fonts" / "google"; }
  void put(const fs::path& relative, std::string_view content) {
    fs::create_directories((cache() / relative).parent_path());
    std::ofstream(cache() / relative, std::ios::binary) << content;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The key is the family's folder name in the form normalize_family_name gives: "Open Sans" under
  // ofl leads to /google/fonts/main/ofl/opensans/ and then the file name.
  static std::string font_path(std::string_view licence, std::string_view key, std::string_view file) {
    return fmt::format("/google/fonts/main/{}/{}/{}", licence, key, file);
  }
  // A real font file with `tag` after its tables (FreeType still opens it),
  // so that each served file is both a font and told apart by its bytes.
  static std::string font_body(std::string_view tag) {
    const auto bytes = testing::test_font_bytes("abc.ttf");
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) + std::string(tag);
  }
  void serve(const std::string& path, std::string body) {
    // The handler runs later, during a fetch, so it holds its own copy of the body.
    server_.on("GET", path, [body](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) { r.send(200, body); });
  }
  // No retries: a 503 is an answer the routine must see at once.
  std::shared_ptr<runtime::HttpClient> client() {
    return *runtime::build_http_client(runtime::HttpSettings{std::chrono::seconds(5), std::chrono::seconds(5), 0});
  }

  fs::path root_;
  velumi::testing::FakeHttpServer server_;
};

// The family ends at the first colon. In the rest, digits are gathered and other characters
// skipped, so "7x0" gives 70; a lower-case i anywhere means italic, which is why "light" is italic
// and "I700" is not. No digits, or a number too large such as 99999, gives weight 400, while 0 and
// 65535 are kept.
TEST(GoogleFontNames, VariantSpecs) {
  struct Case {
    const char* spec;
    FontVariantSpec parsed;
  } cases[] = {
      {"Bangers:700i", {"Bangers", 700, "italic"}},   {"Abel:400", {"Abel", 400, "normal"}},
      {"Abel:italic", {"Abel", 400, "italic"}},       {"Open Sans", {"Open Sans", 400, "normal"}},
      {"Abel:99999", {"Abel", 400, "normal"}},        {"Abel:light", {"Abel", 400, "italic"}},
      {"A:b:300i", {"A", 300, "italic"}},             {"Abel:65535", {"Abel", 65535, "normal"}},
      {"Abel:", {"Abel", 400, "normal"}},             {" Abel :7x0", {" Abel ", 70, "normal"}},
      {"Abel:0", {"Abel", 0, "normal"}},              {"Abel:I700", {"Abel", 700, "normal"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_font_variant_spec(c.spec), c.parsed) << c.spec;

  const std::pair<const char*, const char*> keys[] = {
      {"Abhaya Libre", "abhayalibre"}, {"DM Sans", "dmsans"}, {"ABeeZee", "abeezee"},
      {"Ünïcode Fámily", "ünïcodefámily"}, {"Tab\tKept", "tab\tkept"}, {"İstanbul", "i̇stanbul"},
  };
  // Spaces are dropped but a tab stays, and lower-casing reaches beyond ASCII. İ becomes two code
  // points, i and a combining dot, so a key can be longer than its name.
  for (const auto& [family, key] : keys) EXPECT_EQ(normalize_family_name(family), key) << family;

  // The reverse of parsing: italic adds an i, and the weight is written even when it is the
  // default 400.
  EXPECT_EQ(font_variant_spec("Bangers", {"italic", 700, "x.ttf"}), "Bangers:700i");
  EXPECT_EQ(font_variant_spec("Abel", {"normal", 400, "x.ttf"}), "Abel:400");
}

TEST(GoogleFontCatalog, EmbeddedCatalogueReads) {
  auto catalog = ml::parse_google_font_catalog(embedded_google_fonts_catalog());
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  // A lower bound, so families can be added without changing this line, but the first and last
  // families are pinned by name below.
  ASSERT_GT(catalog->fonts.size(), 1800u);
  const core::GoogleFontEntry& first = catalog->fonts.front();
  EXPECT_EQ(first.family, "ABeeZee");
  EXPECT_EQ(first.variants, (std::vector<core::GoogleFontVariant>{{"normal", 400, "ABeeZee-Regular.ttf"},
                                                                  {"italic", 400, "ABeeZee-Italic.ttf"}}));
  EXPECT_EQ(catalog->fonts.back().family, "Zilla Slab Highlight");
  // Families are listed by name without regard to case: "Abel" before "AR One Sans".
  const auto folded = [](std::string name) {
    // tolower is undefined for negative values other than EOF, so bytes above 127 have to come in
    // as unsigned char.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
  };
  // The comparison is strict, so two names that differ only in case fail too. Raw bytes would put
  // "AR One Sans" before "Abel", because R sorts before b.
  for (std::size_t i = 1; i < catalog->fonts.size(); ++i)
    EXPECT_LT(folded(catalog->fonts[i - 1].family), folded(catalog->fonts[i].family))
        << catalog->fonts[i - 1].family << " before " << catalog->fonts[i].family;
  // A closed list: a catalogue update that brings in a new category fails here until it is added.
  const std::set<std::string> categories = {"sans-serif", "serif", "display", "handwriting", "monospace"};
  std::set<std::string> families;
  for (const core::GoogleFontEntry& entry : catalog->fonts) {
    EXPECT_TRUE(families.insert(entry.family).second) << "listed twice: " << entry.family;
    EXPECT_TRUE(categories.contains(entry.category)) << entry.family;
    EXPECT_FALSE(entry.variants.empty()) << entry.family;
    std::set<std::pair<std::string, int>> seen;
    for (const core::GoogleFontVariant& v : entry.variants) {
      EXPECT_TRUE(v.filename.ends_with(".ttf")) << v.filename;
      EXPECT_TRUE(v.style == "normal" || v.style == "italic");
      // Style and weight together must pick one variant, since fonts are requested by that pair.
      EXPECT_TRUE(seen.insert({v.style, v.weight}).second) << entry.family << " " << v.weight;
    }
  }
  const auto nunito = std::find_if(catalog->fonts.begin(), catalog->fonts.end(),
                                   [](const auto& e) { return e.family == "Nunito"; });
  ASSERT_NE(nunito, catalog->fonts.end());
  EXPECT_EQ(nunito->variants.front(), (core::GoogleFontVariant{"normal", 200, "Nunito[wght].ttf"}));
}

TEST_F(GoogleFonts, StartUpMakesTheCacheAndListsWhatIsThere) {
  {
    auto fresh = service();
    EXPECT_TRUE(fs::is_directory(cache()));
    EXPECT_TRUE(fresh->cached_files().empty());
    for (const auto& entry : fresh->catalog())
      for (const auto& variant : entry.variants) EXPECT_FALSE(fresh->is_cached(entry.family, variant));
  }
  put("nunito/Nunito[wght].ttf", "variable");
  put("bangers/Bangers-Regular.ttf", "regular");
  auto scanned = service();
  const auto files = scanned->cached_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("Nunito"), std::vector<fs::path>(4, cache() / "nunito" / "Nunito[wght].ttf"))
      << "a file shared by four variants is listed once per variant";
  EXPECT_EQ(files.at("Bangers"), std::vector<fs::path>{cache() / "bangers" / "Bangers-Regular.ttf"});
  // Index 2 is Nunito in the order of kGoogleCatalog, so a family inserted before it would shift
  // this.
  for (const auto& variant : scanned->catalog()[2].variants) EXPECT_TRUE(scanned->is_cached("Nunito", variant));
}

TEST_F(GoogleFonts, ReadsCachedFiles) {
  put("bangers/Bangers-BoldItalic.ttf", "bold italic bytes");
  put("abel/Abel-Regular.ttf/", "");  // a folder where the file should be: there, but unreadable
  fs::remove(cache() / "abel" / "Abel-Regular.ttf");
  fs::create_directories(cache() / "abel" / "Abel-Regular.ttf");
  auto fonts = service();

  auto bytes = fonts->read_cached_font("Bangers", 700, "italic");
  // Two layers: the outer one says whether reading worked, the inner one whether there was a file
  // to read.
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()), "bold italic bytes");
  const std::tuple<const char*, int, const char*> absent[] = {
      {"bangers", 700, "italic"},  // families compare byte for byte
      {"Bangers", 400, "normal"},  // in the catalogue, not downloaded
      {"Bangers", 700, "normal"},  // no such variant
      {"Nobody", 400, "normal"},
      {"Hollow", 400, "normal"},
  };
  // Nothing cached is a success without a value, even for an unknown family or one without
  // variants. The error further down is for a path that exists and cannot be read.
  for (const auto& [family, weight, style] : absent) {
    auto none = fonts->read_cached_font(family, static_cast<std::uint16_t>(weight), style);
    ASSERT_TRUE(none) << family;
    EXPECT_FALSE(none->has_value()) << family;
  }
  auto unreadable = fonts->read_cached_font("Abel", 400, "normal");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "failed to read cached font");
}

TEST_F(GoogleFonts, StartUpErrors) {
  auto broken =
      GoogleFontsService::create(root_, {.catalog_json = R"({"fonts": [{"family": 1}]})", .font_files_origin = {}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "failed to parse Google Fonts catalog");

  // This relies on the failed create above having made no folder, as the catalogue is read first.
  // Had "fonts" been a folder already, this file could not be written and the next create would
  // succeed.
  std::ofstream(root_ / "fonts") << "a file where the folder goes";
  auto blocked = GoogleFontsService::create(root_, {.catalog_json = kGoogleCatalog, .font_files_origin = {}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "failed to create Google Fonts cache dir");
}

TEST_F(GoogleFonts, FetchDownloadsIntoTheCache) {
  auto fonts = service();
  auto http = client();
  // Each file is served from one folder only. The server answers 404 for the others, which makes
  // the fetch move on.
  serve(font_path("ofl", "opensans", "OpenSans[wdth,wght].ttf"), font_body("open sans bytes"));
  serve(font_path("apache", "bangers", "Bangers-BoldItalic.ttf"), font_body("apache bytes"));
  serve(font_path("ofl", "nunito", "Nunito[wght].ttf"), font_body("nunito bytes"));

  // A weight the family lacks: its 400 normal file.
  auto open_sans = fonts->fetch_font(*http, "Open Sans", 950, "normal");
  ASSERT_TRUE(open_sans) << open_sans.error().to_string();
  EXPECT_EQ(*open_sans, cache() / "opensans" / "OpenSans[wdth,wght].ttf");
  EXPECT_EQ(read(*open_sans), font_body("open sans bytes"));
  EXPECT_EQ(server_.count("GET", font_path("ofl", "opensans", "OpenSans[wdth,wght].ttf")), 1u);

  // Kept under "apache": "ofl" answers 404, "ufl" is never asked.
  auto bangers = fonts->fetch_font(*http, "Bangers", 700, "italic");
  ASSERT_TRUE(bangers) << bangers.error().to_string();
  EXPECT_EQ(read(*bangers), font_body("apache bytes"));
  EXPECT_EQ(server_.count("GET", font_path("ofl", "bangers", "Bangers-BoldItalic.ttf")), 1u);
  EXPECT_EQ(server_.count("GET", font_path("ufl", "bangers", "Bangers-BoldItalic.ttf")), 0u);

  // No normal 400 either: the first variant.
  serve(font_path("ofl", "onlyitalic", "OnlyItalic-LightItalic.ttf"), font_body("italic only"));
  auto only = fonts->fetch_font(*http, "Only Italic", 400, "normal");
  ASSERT_TRUE(only) << only.error().to_string();
  EXPECT_EQ(only->filename(), "OnlyItalic-LightItalic.ttf");

  // Cached files cost no request, whatever their content; so does another
  // variant of the same variable file.
  ASSERT_TRUE(fonts->fetch_font(*http, "Nunito", 200, "normal"));
  // Cleared after the Nunito download, so that the empty log checked below covers cached lookups
  // only.
  server_.clear_log();
  // Put in after start-up: existence alone makes it cached, so even an empty file is returned as
  // it is.
  put("abel/Abel-Regular.ttf", "");
  EXPECT_EQ(fonts->fetch_font(*http, "Abel", 400, "normal").value(), cache() / "abel" / "Abel-Regular.ttf");
  EXPECT_EQ(fonts->fetch_font(*http, "Nunito", 1000, "normal").value(), cache() / "nunito" / "Nunito[wght].ttf");
  EXPECT_TRUE(server_.requests().empty());

  const auto files = fonts->cached_files();
  // One entry, although the 300 and 400 variants share this file: a fetch registers the path once,
  // whereas the scan at start-up lists it per variant.
  EXPECT_EQ(files.at("Open Sans"), std::vector<fs::path>{cache() / "opensans" / "OpenSans[wdth,wght].ttf"});
  EXPECT_EQ(files.at("Bangers"), std::vector<fs::path>{cache() / "bangers" / "Bangers-BoldItalic.ttf"});
  EXPECT_FALSE(files.contains("Abel")) << "a file found in the cache is not registered again by a fetch";
}

TEST_F(GoogleFonts, FetchFailures) {
  auto fonts = service();
  auto http = client();
  // A bad status moves the fetch on to the next folder, and the last answer gives the error: 503,
  // 404, 404 reports the file missing in ufl, while 404, 404, 503 reports the 503.
  struct Case {
    const char* family;
    std::vector<int> ofl_apache_ufl;  // statuses; empty: no request expected
    std::string message;
  } cases[] = {
      {"open sans", {}, "font family not found in catalog: open sans"},
      {"Hollow", {}, "font has no variants"},
      {"Abel", {404, 404, 404}, "Font file Abel-Regular.ttf not found in ufl"},
      {"Abel", {503, 404, 404}, "Font file Abel-Regular.ttf not found in ufl"},
      {"Abel", {404, 404, 503}, "CDN returned 503 Service Unavailable"},
      {"Abel", {404, 404, 418}, "CDN returned 418 I'm a teapot"},
      {"Abel", {404, 404, 599}, "CDN returned 599 <unknown status code>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    server_.clear_log();
    const char* licences[] = {"ofl", "apache", "ufl"};
    for (std::size_t i = 0; i < c.ofl_apache_ufl.size(); ++i)
      server_.script(font_path(licences[i], "abel", "Abel-Regular.ttf"), {c.ofl_apache_ufl[i]});
    auto fetched = fonts->fetch_font(*http, c.family, 400, "normal");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().to_string(), c.message);
    // No request for an unknown family or one without variants, three otherwise: a 503 neither
    // stops the search nor is asked again.
    EXPECT_EQ(server_.requests().size(), c.ofl_apache_ufl.size());
  }
  // The rows above depend on this too: a file left by one failure would count as cached and turn
  // the next fetch of Abel into a success.
  EXPECT_FALSE(fs::exists(cache() / "abel" / "Abel-Regular.ttf"));
  EXPECT_TRUE(fonts->cached_files().empty());

  // A connection refused: the client's error is the last one.
  fs::path nothing;
  {
    // The address is taken while this server runs; stopping it then leaves a port that refuses
    // connections. The cache holds no Abel file, so the fetch has to go to the network.
    velumi::testing::FakeHttpServer closed;
    auto elsewhere =
        GoogleFontsService::create(root_, {.catalog_json = kGoogleCatalog, .font_files_origin = closed.url()}).value();
    closed.stop();
    auto refused = elsewhere->fetch_font(*http, "Abel", 400, "normal");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().to_string().empty());
  }
}

TEST_F(GoogleFonts, BrokenBodyStopsAndLeavesNoFile) {
  auto fonts = service();
  // A short read time-out, so that a body that stops coming fails soon.
  auto http = *runtime::build_http_client(
      runtime::HttpSettings{std::chrono::seconds(5), std::chrono::milliseconds(300), 0});
  // Both rounds fetch the same file, so the second reaches the server only if the first left
  // nothing in the cache.
  for (const bool stalls : {false, true}) {
    SCOPED_TRACE(stalls ? "the body stops coming" : "the connection closes mid-body");
    server_.clear_log();
    server_.on("GET", font_path("ofl", "abel", "Abel-Regular.ttf"),
               [stalls](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
                 // The head promises 100000 bytes and 25 follow, so the client can tell that the
                 // body is cut short.
                 r.send_head(200, {{"Content-Length", "100000"}});
                 r.write("the first bytes of a font");
                 if (stalls)
                   r.stall();
                 else
                   r.close();
               });
    auto fetched = fonts->fetch_font(*http, "Abel", 400, "normal");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "failed to read font bytes");
    // A good status settles the folder: unlike a 503, a body that breaks off ends the fetch with
    // an error instead of moving on to apache.
    EXPECT_EQ(server_.requests().size(), 1u) << "the other folders are not tried";
    EXPECT_FALSE(fs::exists(cache() / "abel" / "Abel-Regular.ttf")) << "no partial file counts as cached";
    EXPECT_FALSE(fonts->is_cached("Abel", fonts->catalog()[0].variants[0]));
  }
}

TEST_F(GoogleFonts, ConcurrentFetchesRegisterOnce) {
  auto fonts = service();
  auto http = client();
  // The handler refers to this string without copying it, so it has to live until the threads are
  // joined.
  const std::string body = font_body(std::string(200000, 'x'));
  server_.on("GET", font_path("ofl", "nunito", "Nunito[wght].ttf"),
             [&](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) { r.send(200, body); });
  std::vector<std::thread> threads;
  // One slot per thread, so no lock is needed. The starting error shows up if a thread never
  // stores its result.
  std::vector<Result<fs::path>> results(4, fail("not run"));
  // The threads ask for 700, 400, 700 and 400, two variants kept in one file, so all four race for
  // the same path. i is copied because the loop goes on changing it.
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = fonts->fetch_font(*http, "Nunito", i % 2 ? 400 : 700, "normal"); });
  for (auto& t : threads) t.join();
  for (const auto& result : results) ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(read(cache() / "nunito" / "Nunito[wght].ttf"), body);
  // The number of requests is not checked: what must hold is one registered path and one whole
  // file, whichever thread finishes first.
  EXPECT_EQ(fonts->cached_files().at("Nunito").size(), 1u);
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(cache() / "nunito")) entries += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1u) << "no temporary file stays behind";
}

}  // namespace
}  // namespace velumi::app
