// The project routes over a real loopback connection: the whole lifecycle
// (list, create, open, close, delete) with its error texts, and archive
// import with its refusals and the entries it must not unpack.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/archive/project_archive.h"
#include "app/project/project.h"
#include "rpc/tests/routes_project_fixture.h"

namespace velumi::rpc {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

class ProjectRoutes : public testing::ProjectRoutesFixture {
 protected:
  // The "id" member of a summary reply.
  static std::string id_of(const Reply& reply) {
    auto at = reply.body.find("\"id\":\"");
    if (at == std::string::npos) return "";
    at += 6;
    return reply.body.substr(at, reply.body.find('"', at) - at);
  }
  std::string summary(const std::string& id, const std::string& name) {
    fs::path dir = projects_root() / (id + ".vlmproj");
    return R"({"id":")" + id + R"(","name":")" + name + R"(","path":")" + dir.string() +
           R"(","updatedAtMs":)" + std::to_string(app::modified_at_ms(dir)) + "}";
  }
};

TEST_F(ProjectRoutes, Lifecycle) {
  // A fresh data directory: an empty list, and the root now exists.
  EXPECT_EQ(get("/projects").pair(), std::make_pair(200, std::string(R"({"projects":[]})")));
  EXPECT_TRUE(fs::is_directory(projects_root()));

  // Names are trimmed; the directory is the slug, then the next free one.
  Reply first = post("/projects", R"({"name":"  My Comic  "})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.content_type, "application/json");
  EXPECT_EQ(first.body, summary("my-comic", "My Comic"));
  EXPECT_EQ(app().current_project()->scene().project.name, "My Comic");
  EXPECT_EQ(id_of(post("/projects", R"({"name":"My Comic"})")), "my-comic-1");
  // No letter or digit: the directory is "untitled", the name stays.
  Reply odd = post("/projects", R"({"name":"¿?"})");
  EXPECT_EQ(id_of(odd), "untitled");
  EXPECT_NE(odd.body.find(R"("name":"¿?")"), std::string::npos) << odd.body;
  EXPECT_EQ(post("/projects", R"({"name":"  \u3000 "})").pair(),
            std::make_pair(400, api_error(400, "name must not be empty")));

  Reply list = get("/projects");
  ASSERT_EQ(list.status, 200);
  for (const char* id : {"my-comic", "my-comic-1", "untitled"}) {
    EXPECT_NE(list.body.find(std::string("\"id\":\"") + id + "\""), std::string::npos) << id;
  }

  // Opening: identifiers are slugged; the reply is the summary.
  Reply opened = put("/projects/current", R"({"id":"My Comic"})");
  EXPECT_EQ(opened.pair(), std::make_pair(200, summary("my-comic", "My Comic")));
  EXPECT_EQ(app().current_project()->dir(), projects_root() / "my-comic.vlmproj");
  // The same project again: closed, then opened anew.
  EXPECT_EQ(put("/projects/current", R"({"id":"my-comic"})").status, 200);

  struct Refusal {
    std::string body;
    int status;
    std::string message;
  };
  const Refusal refusals[] = {
      {R"({"id":"!!!"})", 400, api_error(400, "invalid project id: !!!")},
      {R"({"id":"../../etc"})", 404, api_error(404, "project ../../etc")},
      {R"({"id":"Nowhere"})", 404, api_error(404, "project Nowhere")},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(put("/projects/current", r.body).pair(), std::make_pair(r.status, r.message));
  }
  // Refused before the open: the open project stays.
  EXPECT_EQ(app().current_project()->dir(), projects_root() / "my-comic.vlmproj");
  EXPECT_EQ(put("/projects/current", R"({"id":"x"})", "text/plain").status, 415);
  EXPECT_EQ(put("/projects/current", R"({"name":"x"})").status, 422);

  // Closing, also with nothing open.
  EXPECT_EQ(del("/projects/current").status, 204);
  EXPECT_EQ(app().current_project(), nullptr);
  EXPECT_EQ(del("/projects/current").status, 204);

  // Deleting: a closed project, then the open one (closed first).
  EXPECT_EQ(del("/projects/my-comic-1").status, 204);
  EXPECT_FALSE(fs::exists(projects_root() / "my-comic-1.vlmproj"));
  ASSERT_EQ(put("/projects/current", R"({"id":"untitled"})").status, 200);
  EXPECT_EQ(del("/projects/untitled").status, 204);
  EXPECT_EQ(app().current_project(), nullptr);
  EXPECT_FALSE(fs::exists(projects_root() / "untitled.vlmproj"));
  EXPECT_EQ(del("/projects/untitled").pair(), std::make_pair(404, api_error(404, "project untitled")));
  EXPECT_EQ(del("/projects/%21%21").pair(), std::make_pair(400, api_error(400, "invalid project id: !!")));
  EXPECT_TRUE(fs::is_directory(projects_root() / "my-comic.vlmproj"));
  EXPECT_EQ(get("/projects").body.find("untitled"), std::string::npos);
}

// Creates of one name at once each claim a directory of their own.
TEST_F(ProjectRoutes, ConcurrentCreatesGetDistinctDirectories) {
  constexpr int kCreates = 8;
  std::vector<std::string> ids(kCreates);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreates; ++i) {
    threads.emplace_back([this, &ids, i] {
      Reply reply = post("/projects", R"({"name":"Same"})");
      EXPECT_EQ(reply.status, 200) << reply.body;
      ids[static_cast<std::size_t>(i)] = id_of(reply);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kCreates));
  EXPECT_TRUE(distinct.contains("same"));
  EXPECT_TRUE(distinct.contains("same-7"));
}

TEST_F(ProjectRoutes, OpenFailuresLeaveNoProjectOpen) {
  ASSERT_EQ(post("/projects", R"({"name":"Held"})").status, 200);
  ASSERT_EQ(post("/projects", R"({"name":"Other"})").status, 200);
  // "Held" was closed by the second create; someone else takes its lock.
  auto holder = app::Project::open(projects_root() / "held.vlmproj");
  ASSERT_TRUE(holder) << holder.error().to_string();
  Reply refused = put("/projects/current", R"({"id":"held"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("project is already open elsewhere"), std::string::npos) << refused.body;
  // "Other" was closed before the failed open.
  EXPECT_EQ(app().current_project(), nullptr);
}

TEST_F(ProjectRoutes, ImportRefusals) {
  EXPECT_EQ(post("/projects/import", "", "application/zip").pair(),
            std::make_pair(400, api_error(400, "empty archive body")));
  Reply not_zip = post("/projects/import", "this is not a zip archive", "application/zip");
  EXPECT_EQ(not_zip.status, 500);
  EXPECT_NE(not_zip.body.find("open zip archive"), std::string::npos) << not_zip.body;

  // No project inside: the open fails and the unpacked directory stays.
  auto empty = app::archive::zip_files({{"notes.txt", {'h', 'i'}}});
  ASSERT_TRUE(empty);
  Reply no_project = post("/projects/import", std::string(empty->begin(), empty->end()), "application/zip");
  EXPECT_EQ(no_project.status, 500) << no_project.body;
  EXPECT_TRUE(fs::exists(projects_root() / "imported-1.vlmproj" / "notes.txt") ||
              fs::exists(projects_root() / "imported.vlmproj" / "notes.txt"));
  EXPECT_EQ(app().current_project(), nullptr);
}

TEST_F(ProjectRoutes, ImportKeepsEveryEntryInsideTheNewDirectory) {
  const std::string manifest = "name = \"Travelled\"\ncreated_at = \"2026-01-02T03:04:05Z\"\n"
                               "updated_at = \"2026-01-02T03:04:05Z\"\n";
  auto zip = app::archive::zip_files({
      {"../escaped.txt", {'x'}},
      {"../../escaped-too.txt", {'x'}},
      {"/abs.txt", {'x'}},
      {"project.toml", std::vector<std::uint8_t>(manifest.begin(), manifest.end())},
  });
  ASSERT_TRUE(zip);
  Reply imported = post("/projects/import", std::string(zip->begin(), zip->end()), "application/octet-stream");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_NE(imported.body.find(R"("id":"imported","name":"Travelled")"), std::string::npos) << imported.body;
  EXPECT_FALSE(fs::exists(projects_root() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(scratch_.path() / "escaped-too.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  for (const auto& entry : fs::recursive_directory_iterator(scratch_.path())) {
    EXPECT_TRUE(entry.path().string().starts_with((projects_root() / "imported.vlmproj").string()) ||
                entry.path() == projects_root() || entry.path() == projects_root() / "imported.vlmproj")
        << entry.path();
  }
}

TEST_F(ProjectRoutes, ImportRefusesSymbolicLinks) {
  ScratchDir tmp;
  const fs::path zip_path = tmp.path() / "link.zip";
  const std::string script =
      "import sys, zipfile, stat\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "z.writestr('project.toml', 'name = \"L\"\\ncreated_at = \"2026-01-02T03:04:05Z\"\\n"
      "updated_at = \"2026-01-02T03:04:05Z\"\\n')\n"
      "info = zipfile.ZipInfo('scene.bin')\n"
      "info.create_system = 3\n"
      "info.external_attr = (stat.S_IFLNK | 0o777) << 16\n"
      "z.writestr(info, '/etc/passwd')\n"
      "z.close()\n";
  std::ofstream(tmp.path() / "make.py") << script;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + (tmp.path() / "make.py").string() + " " + zip_path.string()).c_str()),
            0);
  std::ifstream in(zip_path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Reply refused = post("/projects/import", bytes, "application/zip");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("archive entry is a symbolic link: scene.bin"), std::string::npos)
      << refused.body;
  EXPECT_FALSE(fs::is_symlink(projects_root() / "imported.vlmproj" / "scene.bin"));
  EXPECT_EQ(app().current_project(), nullptr);
}

}  // namespace
}  // namespace velumi::rpc
