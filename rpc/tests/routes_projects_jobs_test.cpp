// Closing, reopening, switching and deleting a project while a pipeline job
// works on it, over a real loopback connection: a close waits for the job,
// whose result lands in the project before its last compaction, and the
// project opens again at once; a delete cancels the job and leaves nothing
// of the project on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "rpc/tests/gated_engine.h"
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

  // The texts of the text nodes of the project's only page.
  static std::vector<std::string> texts(const app::Project& project) {
    std::vector<std::string> out;
    const core::Scene scene = project.scene();
    for (const auto& node : scene.pages.begin()->value.nodes)
      if (const auto* text = std::get_if<core::TextData>(&node.value.kind)) out.push_back(text->text.value_or(""));
    return out;
  }

  // What the projects root holds besides the project "other": a deleted
  // project must leave nothing, hidden or not.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(projects_root()))
      if (entry.path().filename() != "other.vlmproj") out.push_back(entry.path().filename().string());
    return out;
  }
};

// The requests run on their own thread. The job is let go once the first
// of them has shut the project to new jobs (its close began and waits), or
// once they have all answered without waiting, which is the fault: every
// reply must come after the job's end.
TEST_F(ProjectsUnderJobs, ACloseWaitsForTheJobAndADeleteCancelsIt) {
  struct Row {
    const char* name;
    std::vector<Call> calls;
    app::JobStatus job_ends;
  };
  const Call reopen{"PUT", "/projects/current", R"({"id":"busy"})", 200};
  const std::vector<Row> rows = {
      {"close, then open again", {{"DELETE", "/projects/current", "", 204}, reopen}, app::JobStatus::completed},
      {"open it again in one request", {reopen}, app::JobStatus::completed},
      {"open another project", {{"POST", "/projects", R"({"name":"Other"})", 200}}, app::JobStatus::completed},
      {"delete it", {{"DELETE", "/projects/busy", "", 204}}, app::JobStatus::cancelled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(post("/projects", R"({"name":"Busy"})").status, 200);
    const core::PageId page = add_source_page(8, 8);
    // The project lives while its job holds it, which is past every use here.
    const app::ProjectJobs& busy_jobs = app().current_project()->jobs();
    auto held = testing::hold_engine(app(), "comic-text-detector");
    const std::string id = start(R"({"steps":["comic-text-detector"]})");
    ASSERT_EQ(held->entered.wait_for(60s), std::future_status::ready);

    struct Answer {
      Reply reply;
      app::JobStatus job_then;
    };
    auto answers = std::async(std::launch::async, [&] {
      std::vector<Answer> out;
      for (const Call& c : row.calls) {
        Reply reply = call(c);
        out.push_back({std::move(reply), running_.state->jobs()->get(id)->status});
      }
      return out;
    });
    wait_until_closing(busy_jobs, answers);
    held->release.set_value();
    const std::vector<Answer> got = answers.get();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].reply.status, row.calls[i].status) << got[i].reply.body;
      EXPECT_EQ(got[i].job_then, row.job_ends) << row.calls[i].method << " " << row.calls[i].path;
    }

    if (row.job_ends == app::JobStatus::completed) {
      Reply opened = call(reopen);
      ASSERT_EQ(opened.status, 200) << opened.body;
      auto project = app().current_project();
      EXPECT_EQ(texts(*project), std::vector<std::string>{"gated"});
      EXPECT_NE(project->scene().page(page), nullptr);
      project.reset();
      ASSERT_EQ(del("/projects/busy").status, 204);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(get("/projects").body.find(R"("id":"busy")"), std::string::npos);
    EXPECT_EQ(meta_status(), 200);
  }
}

}  // namespace
}  // namespace velumi::rpc
