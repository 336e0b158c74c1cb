// Closing, reopening, switching and deleting a project while a job works on
// it (a pipeline run, or the engine run of a repair stroke), over a real
// loopback connection: each of them stops the job and answers once it has
// ended, whatever the job held never lands in the project opened next, the
// project opens again at once, and a delete leaves nothing of it on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/image/encode.h"
#include "rpc/tests/gated_engine.h"
#include "base/time/uuid.h"
#include "rpc/tests/routes_pipeline_fixture.h"

namespace velumi::rpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;

struct Call {
  std::string method;
  std::string path;
  std::string body;
  int status = 0;
};

class ProjectsUnderJobs : public testing::PipelineRoutesFixture {
 protected:
  Reply call(const Call& c) {
    if (c.method == "PUT") return put(c.path, c.body);
    if (c.method == "POST") return post(c.path, c.body);
    return del(c.path);
  }

  // The texts of the text nodes and the count of masks on the project's pages.
  struct Contents {
    std::vector<std::string> texts;
    std::size_t masks = 0;
    bool operator==(const Contents&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Contents& c) {
      out << c.masks << " masks, texts:";
      for (const std::string& text : c.texts) out << " \"" << text << "\"";
      return out;
    }
  };
  static Contents contents(const app::Project& project) {
    Contents out;
    const core::Scene scene = project.scene();
    for (const auto& page : scene.pages)
      for (const auto& node : page.value.nodes) {
        if (const auto* text = std::get_if<core::TextData>(&node.value.kind))
          out.texts.push_back(text->text.value_or(""));
        out.masks += std::holds_alternative<core::MaskData>(node.value.kind);
      }
    return out;
  }

  // Starts the job on `page` of the open project and gives its operation
  // id: a pipeline run, or a repair stroke (whose request answers once the
  // job has ended, into `stroke`).
  std::string start_job(bool stroke_job, const core::PageId& page, std::future<Reply>& stroke) {
    if (!stroke_job) return start(R"({"steps":["comic-text-detector"]})");
    const std::string id = Uuid::random_v4().to_string();
    auto mask = image::encode_png(image::DecodedImage{8, 8, image::kGrey8, std::vector<std::uint8_t>(64, 255)});
    EXPECT_TRUE(mask);
    const std::string path = "/pages/" + page.to_string() +
                             "/masks/segment?pipeline=comic-text-detector&x=0&y=0&width=8&height=8&operation=" + id;
    stroke = std::async(std::launch::async, [this, path, body = std::string(mask->begin(), mask->end())] {
      // It answers once the job has ended, which on a loaded machine can take a while.
      httplib::Client client = running_.client();
      client.set_read_timeout(120, 0);
      return reply_of(client.Put("/api/v1" + path, body, "image/png"));
    });
    return id;
  }

  // What the projects root holds: a deleted project must leave nothing,
  // hidden or not.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(projects_root())) out.push_back(entry.path().filename().string());
    return out;
  }
};

// The requests run on their own thread. The engine, which does not look at
// the job's cancel flag, is let go once the first of them has shut the
// project to new jobs (its close began and waits), or once they have all
// answered without waiting, which is the fault: every reply must come after
// the job's end.
TEST_F(ProjectsUnderJobs, ACloseOrADeleteStopsTheJobAndAnswersOnceItEnded) {
  struct Row {
    const char* name;
    std::vector<Call> calls;
    // The project open after the calls is another one, which holds nothing of the job.
    bool another_opens = false;
    bool deletes = false;
  };
  const Call reopen{"PUT", "/projects/current", R"({"id":"busy"})", 200};
  // A copy of the busy project, pages and all, made before the job starts.
  const Call import_copy{"POST", "/projects/import", "", 200};
  const std::vector<Row> rows = {
      {"close, then open again", {{"DELETE", "/projects/current", "", 204}, reopen}},
      {"open it again in one request", {reopen}},
      {"open another project", {{"POST", "/projects", R"({"name":"Other"})", 200}}, true},
      {"import a copy of it", {import_copy}, true},
      {"delete it", {{"DELETE", "/projects/busy", "", 204}}, false, true},
  };
  for (const bool stroke_job : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(stroke_job ? "repair stroke: " : "pipeline: ") + row.name);
      ASSERT_EQ(post("/projects", R"({"name":"Busy"})").status, 200);
      const core::PageId page = add_source_page(8, 8);
      std::vector<Call> calls = row.calls;
      for (Call& c : calls) {
        if (c.path != import_copy.path) continue;
        Reply archive = post("/projects/current/export", R"({"format":"vlm"})");
        ASSERT_EQ(archive.status, 200) << archive.body;
        c.body = archive.body;
      }
      // The project lives while its job holds it, which is past every use here.
      const app::ProjectJobs& busy_jobs = app().current_project()->jobs();
      auto held = testing::hold_engine(app(), "comic-text-detector");
      std::future<Reply> stroke;
      const std::string id = start_job(stroke_job, page, stroke);
      ASSERT_EQ(held->entered.wait_for(60s), std::future_status::ready);

      struct Answer {
        Reply reply;
        app::JobStatus job_then;
      };
      auto answers = std::async(std::launch::async, [&] {
        std::vector<Answer> out;
        for (const Call& c : calls) {
          Reply reply = c.path == import_copy.path ? post(c.path, c.body, "application/zip") : call(c);
          out.push_back({std::move(reply), running_.state->jobs()->get(id)->status});
        }
        return out;
      });
      wait_until_closing(busy_jobs, answers);
      held->release.set_value();
      const std::vector<Answer> got = answers.get();
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].reply.status, calls[i].status) << got[i].reply.body;
        EXPECT_EQ(got[i].job_then, app::JobStatus::cancelled) << calls[i].method << " " << calls[i].path;
      }
      if (stroke_job) {
        const Reply answered = stroke.get();
        EXPECT_EQ(answered.status, 409) << answered.body;
        EXPECT_EQ(answered.body, api_error(409, "cancelled"));
      }
      if (row.another_opens) {
        EXPECT_EQ(contents(*app().current_project()), Contents{}) << "nothing lands in the other project";
      }

      if (!row.deletes) {
        Reply opened = call(reopen);
        ASSERT_EQ(opened.status, 200) << opened.body;
        auto project = app().current_project();
        EXPECT_NE(project->scene().page(page), nullptr);
        project.reset();
        ASSERT_EQ(del("/projects/busy").status, 204);
      }
      if (row.another_opens) {
        (void)del("/projects/other");
        (void)del("/projects/imported");
      }
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      EXPECT_EQ(get("/projects").body.find(R"("id":"busy")"), std::string::npos);
      EXPECT_EQ(meta_status(), 200);
    }
  }
}

}  // namespace
}  // namespace velumi::rpc
