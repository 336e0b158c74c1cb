// The project routes over a real loopback connection: the whole lifecycle
// (list, create, open, close, delete) with its error texts, identifiers
// refused before any lookup, and archive import with its refusals and the
// entries it must not unpack.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/archive/project_archive.h"
#include "app/project/project.h"
#include "app/project/project_folders.h"
#include "base/hash/blake3.h"
#include "base/image/encode.h"
#include "base/tests/scratch_dir.h"
#include "base/zip/zip_writer.h"
#include "rpc/tests/routes_page_fixture.h"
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
      {R"({"id":"../../etc"})", 422,
       "Failed to deserialize the JSON body into the target type: id: invalid value: an identifier with a control "
       "character or a path separator at line 1 column 17"},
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

// Every entry of the projects folder, hidden ones included.
std::set<std::string> folder_entries(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename().string());
  return names;
}

std::string symlink_archive() {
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
  EXPECT_EQ(std::system(("/usr/bin/python3 " + (tmp.path() / "make.py").string() + " " + zip_path.string()).c_str()),
            0);
  std::ifstream in(zip_path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string zip_text(std::vector<std::pair<std::string, std::string>> files) {
  std::vector<std::pair<std::string, app::archive::Bytes>> entries;
  for (auto& [name, text] : files) entries.emplace_back(name, app::archive::Bytes(text.begin(), text.end()));
  auto zip = app::archive::zip_files(entries);
  EXPECT_TRUE(zip);
  return std::string(zip->begin(), zip->end());
}

// A refused archive leaves the projects folder as it was (nothing listed,
// nothing hidden left over) and the open project open.
TEST_F(ProjectRoutes, ImportRefusalsLeaveTheFolderAndTheOpenProject) {
  ASSERT_EQ(post("/projects", R"({"name":"Kept"})").status, 200);
  const auto open_before = app().current_project();
  const auto folder_before = folder_entries(projects_root());
  const std::string list_before = get("/projects").body;

  EXPECT_EQ(post("/projects/import", "", "application/zip").pair(),
            std::make_pair(400, api_error(400, "empty archive body")));
  std::string zeros_bomb = [] {
    zip::ZipWriter bomb;
    EXPECT_TRUE(bomb.add_file("scene.bin", std::string(64 << 20, '\0'), zip::ZipMethod::deflated));
    auto bytes = *std::move(bomb).finish();
    return std::string(bytes.begin(), bytes.end());
  }();
  const std::string corrupt_snapshot = zip_text({{"project.toml", "name = \"C\"\ncreated_at = \"2026-01-02T03:04:05Z\"\n"
                                                                   "updated_at = \"2026-01-02T03:04:05Z\"\n"},
                                                  {"scene.bin", "garbage-garbage-garbage"},
                                                  {"history.log", ""}});
  struct Row {
    std::string what;
    std::string archive;
    std::string message;  // contained in the 400 reply
  };
  const Row rows[] = {
      {"not a zip", "this is not a zip archive", "open zip archive"},
      {"corrupt snapshot", corrupt_snapshot, "failed to open the imported project: decode scene.bin: "},
      {"no project", zip_text({{"notes.txt", "hi"}}), "failed to open the imported project"},
      {"only an escape", zip_text({{"../project.toml", "name = \"x\""}}), "missing project.toml"},
      {"symbolic link", symlink_archive(), "archive entry is a symbolic link: scene.bin"},
      {"damaged manifest", zip_text({{"project.toml", "name = "}}), "parse"},
      {"bomb", zeros_bomb, "refusing it as a zip bomb"},
  };
  for (const Row& row : rows) {
    // The archive is the client's: its faults are 400, and the message
    // names its entries, not where the server unpacked them.
    Reply refused = post("/projects/import", row.archive, "application/zip");
    EXPECT_EQ(refused.status, 400) << row.what;
    EXPECT_NE(refused.body.find(row.message), std::string::npos) << row.what << ": " << refused.body;
    EXPECT_EQ(refused.body.find(scratch_.path().string()), std::string::npos) << row.what << ": " << refused.body;
    EXPECT_EQ(refused.body.find(".staging"), std::string::npos) << row.what << ": " << refused.body;
    EXPECT_EQ(folder_entries(projects_root()), folder_before) << row.what;
    EXPECT_EQ(get("/projects").body, list_before) << row.what;
    EXPECT_EQ(app().current_project(), open_before) << row.what;
    EXPECT_EQ(testing::meta_status(running_.server->port()), 200) << row.what;
  }
}

// An archive carrying a blob under another image's hash is refused, and
// leaves nothing that a later upload of that image would meet: the upload
// shows its own bytes. A file among the blobs that no hash names is no
// blob: the archive imports without it.
TEST_F(ProjectRoutes, ImportRefusesABlobPlantedUnderAnotherImagesHash) {
  const auto png = [](std::uint8_t grey) {
    image::DecodedImage picture{4, 3, image::kRgba8, std::vector<std::uint8_t>(4 * 3 * 4, grey)};
    auto bytes = image::encode_png(picture);
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    return std::string(bytes->begin(), bytes->end());
  };
  const std::string genuine = png(200);
  const std::string planted = png(10);
  const std::string ref = to_hex(blake3(genuine));
  const std::string entry = "blobs/" + ref.substr(0, 2) + "/" + ref.substr(2);
  const std::string manifest = "name = \"Planted\"\ncreated_at = \"2026-01-02T03:04:05Z\"\n"
                               "updated_at = \"2026-01-02T03:04:05Z\"\n";
  struct Row {
    std::string what;
    std::string blob_entry;
    std::string blob;
    std::string message;  // in the 400 reply; empty: imported
  };
  const Row rows[] = {
      {"planted bytes", entry, planted,
       "archive entry `" + entry + "` does not hold the blob it names: its bytes hash to " + to_hex(blake3(planted))},
      {"a file no hash names, left out", "blobs/" + ref.substr(0, 2) + "/" + ref.substr(2, 20), genuine, ""},
      {"its own bytes", entry, genuine, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(post("/projects", R"({"name":"Kept"})").status, 200);
    const auto open_before = app().current_project();
    const auto folder_before = folder_entries(projects_root());
    Reply imported = post("/projects/import", zip_text({{"project.toml", manifest}, {row.blob_entry, row.blob}}),
                          "application/zip");
    if (row.message.empty()) {
      EXPECT_EQ(imported.status, 200) << imported.body;
      if (row.blob_entry == entry) {
        EXPECT_EQ(get("/blobs/" + ref).body, genuine);
      } else {
        EXPECT_EQ(get("/blobs/" + ref).status, 404);
      }
      continue;
    }
    EXPECT_EQ(imported.pair(), std::make_pair(400, api_error(400, row.message)));
    EXPECT_EQ(folder_entries(projects_root()), folder_before);
    EXPECT_EQ(app().current_project(), open_before);

    // The image itself, uploaded afterwards, is what its page shows.
    Reply uploaded = reply_of(running_.client().Post("/api/v1/pages", testing::form_body({testing::file_part("page.png", genuine)}),
                                                     testing::form_type()));
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    const std::string page = uploaded.body.substr(uploaded.body.find("[\"") + 2, 36);
    EXPECT_EQ(get("/blobs/" + ref).body, genuine);
    EXPECT_EQ(get("/pages/" + page + "/thumbnail").status, 200);
  }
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

core::Op rename_op(std::string name) {
  core::ProjectMetaPatch patch;
  patch.name = std::move(name);
  return core::Op::UpdateProjectMeta{.patch = std::move(patch), .prev = {}};
}

// A delete and an open of one project at once (the UI and an agent): the
// project ends up deleted and closed, or open on a directory that exists,
// never open on a deleted one; an edit applied after the round survives a
// close and a reopen.
TEST_F(ProjectRoutes, DeleteRacingOpenLosesNoEdit) {
  for (int round = 0; round < 25; ++round) {
    ASSERT_EQ(post("/projects", R"({"name":"Race"})").status, 200) << round;
    std::thread deleting([&] {
      int status = del("/projects/race").status;
      EXPECT_TRUE(status == 204 || status == 404) << status;
    });
    std::thread opening([&] { (void)put("/projects/current", R"({"id":"race"})"); });
    deleting.join();
    opening.join();

    auto open = app().current_project();
    if (!open) {
      EXPECT_EQ(app().apply(rename_op("lost")).error().to_string(), "no project open");
      continue;
    }
    ASSERT_TRUE(fs::is_directory(open->dir())) << round;
    const std::string name = "round " + std::to_string(round);
    ASSERT_TRUE(app().apply(rename_op(name))) << round;
    open.reset();
    ASSERT_EQ(del("/projects/current").status, 204) << round;
    Reply reopened = put("/projects/current", R"({"id":"race"})");
    ASSERT_EQ(reopened.status, 200) << round << ": " << reopened.body;
    EXPECT_EQ(app().current_project()->scene().project.name, name) << round;
    ASSERT_EQ(del("/projects/race").status, 204) << round;
  }
}

// Creates and deletes of one name at once leave only projects that open.
TEST_F(ProjectRoutes, ConcurrentCreatesAndDeletesListOnlyOpenableProjects) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if ((t + i) % 2 == 0) {
          (void)post("/projects", R"({"name":"Twin"})");
        } else {
          (void)del("/projects/twin");
          (void)del("/projects/twin-1");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(del("/projects/current").status, 204);
  Reply list = get("/projects");
  ASSERT_EQ(list.status, 200);
  std::size_t listed = 0;
  for (const auto& entry : fs::directory_iterator(projects_root())) {
    const std::string file = entry.path().filename().string();
    EXPECT_TRUE(file.ends_with(".vlmproj")) << "left over: " << file;
    ++listed;
    const std::string id = file.substr(0, file.size() - 8);
    Reply opened = put("/projects/current", R"({"id":")" + id + R"("})");
    EXPECT_EQ(opened.status, 200) << id << ": " << opened.body;
  }
  EXPECT_EQ(std::count(list.body.begin(), list.body.end(), '{') - 1, static_cast<std::ptrdiff_t>(listed));
}

// An identifier with a control character or a path separator names no
// project: it is refused before anything looks it up, in a path or a body,
// rather than reduced to the name of another project.
TEST_F(ProjectRoutes, IdsWithControlCharactersOrSeparatorsAreRefusedBeforeAnyLookup) {
  for (const char* name : {"alpha", "gamma", "trav"}) ASSERT_EQ(post("/projects", R"({"name":")" + std::string(name) + R"("})").status, 200);
  ASSERT_EQ(del("/projects/current").status, 204);
  const std::string list_before = get("/projects").body;
  const std::string in_path = "Invalid URL: `id` holds a control character or a path separator";
  const std::string in_body =
      "Failed to deserialize the JSON body into the target type: id: invalid value: an identifier with a control "
      "character or a path separator at line 1 column ";

  struct Row {
    std::string what;
    std::function<Reply()> send;
    int status;
    std::string text;  // the start of the plain-text refusal
  };
  const std::vector<Row> rows = {
      {"a NUL in the path", [&] { return del("/projects/alpha%00"); }, 400, in_path},
      {"an encoded slash in the path", [&] { return del("/projects/gamma%2F"); }, 400, in_path},
      {"an encoded backslash in the path", [&] { return del("/projects/gamma%5C"); }, 400, in_path},
      {"a line feed in the path", [&] { return del("/projects/gamma%0A"); }, 400, in_path},
      {"a NUL in the body", [&] { return put("/projects/current", R"({"id":"trav\u0000"})"); }, 422, in_body},
      {"a slash in the body", [&] { return put("/projects/current", R"({"id":"trav/"})"); }, 422, in_body},
      {"a NUL in a provider id", [&] { return del("/config/providers/openai%00/secret"); }, 400, in_path},
  };
  for (const auto& row : rows) {
    Reply reply = row.send();
    EXPECT_EQ(reply.status, row.status) << row.what << ": " << reply.body;
    EXPECT_TRUE(reply.body.starts_with(row.text)) << row.what << ": " << reply.body;
    EXPECT_EQ(get("/projects").body, list_before) << row.what;
    EXPECT_EQ(app().current_project(), nullptr) << row.what;
    EXPECT_EQ(testing::meta_status(running_.server->port()), 200) << row.what;
  }
  // The plain identifiers still name them.
  EXPECT_EQ(put("/projects/current", R"({"id":"trav"})").status, 200);
  EXPECT_EQ(del("/projects/gamma").status, 204);
}

// Names and inputs beyond what a file name or a reply may hold.
TEST_F(ProjectRoutes, OversizedNamesAndIds) {
  const std::string long_name(300, 'n');
  Reply created = post("/projects", R"({"name":")" + long_name + R"("})");
  ASSERT_EQ(created.status, 200) << created.body.substr(0, 200);
  const std::string id = id_of(created);
  EXPECT_EQ(id, std::string(app::projects::kMaxSlugBytes, 'n'));
  EXPECT_NE(created.body.find(R"("name":")" + long_name + "\""), std::string::npos);
  EXPECT_EQ(put("/projects/current", R"({"id":")" + long_name + R"("})").status, 200);
  EXPECT_EQ(id_of(post("/projects", R"({"name":")" + long_name + R"("})")), id + "-1");

  // A 10 MB identifier is quoted in the 404, cut short.
  const std::string huge(10 << 20, 'x');
  Reply missing = put("/projects/current", R"({"id":")" + huge + R"(y"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_LE(missing.body.size(), 64u * 1024);
  EXPECT_TRUE(missing.body.starts_with(R"({"status":404,"message":"project xxxx)")) << missing.body.substr(0, 80);
}

}  // namespace
}  // namespace velumi::rpc
