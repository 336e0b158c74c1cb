// The interface as the executable carries it: its script hash list and its
// typefaces.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/tests/missing_environment.h"
#include "base/tests/scratch_dir.h"
#include "rpc/server/embedded_ui_assets.h"
#include "shell/ui_bundle.h"

namespace velumi::shell {
namespace {

// Every script file has its "'sha256-…'" source in the list, and nothing
// else is in it; the digests are worked out here by Python's hashlib.
TEST(UiBundle, ListsTheHashSourceOfEveryScript) {
  const rpc::PackedUiBundle bundle = packed_ui_bundle();
  if (bundle.files.empty()) VELUMI_SKIP_MISSING_ENVIRONMENT() << "built without the interface";
  const rpc::EmbeddedUiAssets assets(bundle);
  ScratchDir dir;
  std::ofstream(dir.path() / "hash.py") << "import base64, hashlib, sys\n"
                                           "for p in sys.argv[1:]:\n"
                                           "    digest = hashlib.sha256(open(p, 'rb').read()).digest()\n"
                                           "    print(\"'sha256-\" + base64.b64encode(digest).decode() + \"'\")\n";
  std::string command = "/usr/bin/python3 '" + (dir.path() / "hash.py").string() + "'";
  int count = 0;
  for (const rpc::PackedUiFile& file : bundle.files) {
    if (!file.key.ends_with(".js")) continue;
    auto asset = assets.get(file.key.substr(1));
    ASSERT_TRUE(asset) << file.key;
    const auto path = dir.path() / (std::to_string(count++) + ".js");
    std::ofstream(path, std::ios::binary).write(asset->bytes.data(), static_cast<std::streamsize>(asset->bytes.size()));
    command += " '" + path.string() + "'";
  }
  ASSERT_GT(count, 0);
  std::multiset<std::string> expected;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) expected.insert(std::string(line, std::strcspn(line, "\n")));
    pclose(pipe);
  }
  const std::multiset<std::string> listed(bundle.script_hashes.begin(), bundle.script_hashes.end());
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(listed, expected);
}

// The page links the faces' style sheet; every face it declares names a
// WOFF2 file of the set, served as a font, and the four families of the
// interface's font stack are there.
TEST(UiBundle, CarriesTheTypefacesAsSubsetsByUnicodeRange) {
  const rpc::PackedUiBundle bundle = packed_ui_bundle();
  if (bundle.files.empty()) VELUMI_SKIP_MISSING_ENVIRONMENT() << "built without the interface";
  const rpc::EmbeddedUiAssets assets(bundle);
  auto css = assets.get("fonts/faces.css");
  if (!css)
    VELUMI_SKIP_MISSING_ENVIRONMENT() << "built without fonttools or the Debian fonts: the interface uses the "
                                         "system's fonts";
  auto index = assets.get("index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->bytes.find(R"(href="/fonts/faces.css")"), std::string::npos);

  const std::regex face(R"re(font-family: "([^"]+)";[^}]*src: url\("(/fonts/[^"]+\.woff2)"\)[^}]*unicode-range: ([^;]+);)re");
  std::set<std::string> families;
  int faces = 0;
  for (std::sregex_iterator it(css->bytes.begin(), css->bytes.end(), face), end; it != end; ++it, ++faces) {
    families.insert((*it)[1]);
    const std::string file = (*it)[2];
    auto font = assets.get(file.substr(1));
    ASSERT_TRUE(font) << file;
    EXPECT_EQ(font->content_type, "application/font-woff") << file;
    EXPECT_TRUE(font->bytes.starts_with("wOF2")) << file;
  }
  EXPECT_EQ(families, (std::set<std::string>{"Inter", "Noto Sans SC", "Noto Sans TC", "Noto Sans JP"}));
  // Many subsets each: a page with a few characters loads a few files.
  EXPECT_GT(faces, 60);
}

}  // namespace
}  // namespace velumi::shell
