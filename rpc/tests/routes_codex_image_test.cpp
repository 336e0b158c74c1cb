// POST "/ai/codex/images" and its job over HTTP, against a loopback stand-in
// for the image-generation service: what the job sends, where the picture
// lands and how one undo reverts it, how failures and cancels end the job,
// the project the result belongs to, one refresh for jobs refused together,
// the bound on a project's jobs and a close that ends their requests at
// once, and that no account token reaches an error text or a log record.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <iostream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ai/testing/image_stream_answer.h"
#include "base/tests/peak_memory.h"
#include "app/ai/codex_image_result.h"
#include "base/image/decode.h"
#include "base/log/log.h"
#include "base/tests/sync_test_support.h"
#include "rpc/operations/job_places.h"
#include "rpc/routes/codex_image_job.h"
#include "rpc/tests/routes_codex_fixture.h"

namespace velumi::rpc::testing {
namespace {

using namespace std::chrono_literals;
using velumi::testing::FakeRequest;
using velumi::testing::FakeResponse;

using ai::testing::answer_image;

// Every byte of the picture is 90, alpha included, so two pictures differ only in size; tests tell
// results apart by width and height. A 16 by 24 picture holds 16 * 24 * 4 = 1536 bytes. The
// product starts as size_t, so it is not worked out in 32 bits.
std::string png_data_url(std::uint32_t w, std::uint32_t h) {
  image::DecodedImage picture{w, h, image::kRgba8, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 90)};
  return *app::image_to_png_data_url(picture);
}

// A gate the service's handler waits at until the test opens it.
struct Gate {
  // Guards `arrived` and `open`, which the service's handler and the test touch from different
  // threads.
  std::mutex mutex;
  std::condition_variable changed;
  // Only ever grows, so a wait for one arrival still succeeds when it starts after the arrival
  // happened.
  std::size_t arrived = 0;
  // Stays true once set. A gate released before its first use therefore holds nobody and serves as
  // a plain arrival counter.
  bool open = false;

  // Counts the arrival and wakes the test before it blocks, since the test opens the gate only
  // after seeing that arrival. The 60 seconds keep a test that never releases from holding the
  // handler for good; when they run out the handler simply goes on.
  void wait_here() {
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return open; });
  }
  // Returns false when fewer than `count` callers arrived within 60 seconds. The handler and the
  // test share one condition variable, which is why both sides notify all waiters: waking a single
  // one could pick the wrong side.
  bool wait_arrivals(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return arrived >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Each test begins with the project "book" open and an account stored. A test sets what the fake
// service answers, starts a job over HTTP, then waits either for the job's event with run() or for
// its summary by id, and at last compares the scene and the requests the service logged.
class CodexImageRoutes : public CodexRoutesFixture {
 protected:
  // The base set-up has to come first: both lines after it work on the running application.
  void SetUp() override {
    CodexRoutesFixture::SetUp();
    project_ = open_new("book");
    // "access-1" is what requests carry as their bearer until a refresh replaces it; tests compare
    // the Authorization header with it.
    store_tokens(ai::CodexTokens{std::nullopt, "access-1", "refresh-1", "Bearer", 3600, std::nullopt});
  }

  // The handler keeps its own copy of `result`, because it runs long after this call has returned.
  // A later call for the same path takes the place of the earlier answer, which lets one test
  // serve two pictures in turn.
  void serve_result(std::string result) {
    service_.on("POST", std::string(kCodexResponsesPath),
                [result](const FakeRequest&, FakeResponse& r) { answer_image(r, result); });
  }
  // `prompt` and `extra` are pasted in as raw JSON text without escaping, so a caller writes JSON
  // escapes itself and starts `extra` with a comma. The prompt "again" with the extra
  // `,"quality":"low"` gives {"pageId":"...","prompt":"again","quality":"low"}.
  std::string body(const core::PageId& page, std::string_view prompt = "redraw", std::string_view extra = "") {
    return R"({"pageId":")" + page.to_string() + R"(","prompt":")" + std::string(prompt) + "\"" +
           std::string(extra) + "}";
  }
  // Starts a job and waits for its jobFinished event.
  app::events::JobFinished run(const std::string& request) {
    // Subscribing comes before the start: a job that fails at once could otherwise send its event
    // before anyone listens, and the loop would wait in vain.
    auto events = running_.state->bus()->subscribe();
    const std::string id = start_image(request);
    for (;;) {
      // The 60 seconds apply to each event, not to the whole job. Whatever arrives that is not a
      // bus item, a time-out included, ends the wait with a test failure and an empty event.
      auto received = events.recv_for(60s);
      auto* item = std::get_if<app::BusItem>(&received);
      if (!item) {
        ADD_FAILURE() << "no jobFinished for " << id;
        return {};
      }
      // Other kinds of event, and the end of any other job, are passed over; the loop goes on
      // until the id matches.
      auto* finished = std::get_if<app::events::JobFinished>(&item->second);
      if (finished && finished->id == id) return *finished;
    }
  }
  // Returns the job's operation id, or "" when the reply has none. The check is an EXPECT because
  // the ASSERT macros return without a value and so cannot stand in a function that returns a
  // string.
  std::string start_image(const std::string& request) {
    auto reply = post("/ai/codex/images", request);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto value = json::parse(reply.body);
    if (!value || !value->find("operationId")) return "";
    return value->find("operationId")->as_string();
  }
  // The reference points into `scene` and is good only while that scene lives. With a temporary
  // scene it holds to the end of the full expression, so such a call must use the result right
  // there.
  const core::Page& page_of(const core::Scene& scene, const core::PageId& id) {
    const core::Page* page = scene.page(id);
    EXPECT_NE(page, nullptr);
    return *page;
  }
  // Gives the first image node whose role is `rendered`, in the page's node order, or null when
  // the page has none. Tests use null as proof that no picture landed. The pointer is into `page`
  // and must not outlive it.
  const core::Node* rendered(const core::Page& page) {
    for (const auto& entry : page.nodes) {
      const auto* image = std::get_if<core::ImageData>(&entry.value.kind);
      if (image && image->role == core::ImageRole::rendered) return &entry.value;
    }
    return nullptr;
  }
  // Starts a job on `page` whose service request waits at `gate`, then
  // answers with a picture; returns once the request has arrived.
  std::string start_held_at(Gate& gate, const core::PageId& page) {
    // The handler holds the gate by reference, so the gate must live until the handler has passed
    // it. The picture is encoded once here, before the job starts, and copied into the handler.
    service_.on("POST", std::string(kCodexResponsesPath),
                [&gate, result = png_data_url(4, 4)](const FakeRequest&, FakeResponse& r) {
                  gate.wait_here();
                  answer_image(r, result);
                });
    const std::string id = start_image(body(page));
    // Once the arrival is seen, the job is surely in the middle of its service request. What the
    // caller does next, a cancel or a close, then meets a request under way and not a job that has
    // yet to start or has already ended.
    EXPECT_TRUE(gate.wait_arrivals(1));
    return id;
  }
  // The same fake server also answers token refreshes and picture downloads. Filtering by path
  // keeps those out, so the size of the list is the number of image requests alone.
  std::vector<FakeRequest> image_requests() const {
    std::vector<FakeRequest> out;
    for (FakeRequest& r : service_.requests())
      if (r.path == kCodexResponsesPath) out.push_back(std::move(r));
    return out;
  }

  // Kept by the test so that a project can still be looked at after the application has closed it,
  // as when its scene or job count is read after a switch or a close.
  std::shared_ptr<app::Project> project_;
};

TEST_F(CodexImageRoutes, WithoutAnOpenProjectNothingStarts) {
  // SetUp opened a project, so it has to be closed again before the refusal can be seen.
  ASSERT_TRUE(app().close_project());
  auto reply = post("/ai/codex/images", body(core::PageId::generate()));
  EXPECT_EQ(reply.pair(), std::pair(400, api_error(400, "no project open")));
  // The refusal comes before a job is recorded: the operations list stays empty, and the service
  // has seen no request of any kind.
  EXPECT_EQ(get("/operations").body, R"({"operations":[]})");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(CodexImageRoutes, TheResultBecomesTheRenderedLayerAndOneUndoRevertsIt) {
  const core::PageId page = add_source_page(800, 1200);
  serve_result(png_data_url(1024, 1536));
  // The blanks and the null each fall back to a default: the model to "gpt-5.5", the size to
  // "auto", the quality to "high". The prompt loses its outer white space; the `\\n` in the source
  // is a JSON escape, so the server reads a real line break there and trims that too.
  auto first = run(body(page, "  make it blue \\n", R"(,"model":"   ","size":" ","quality":null)"));
  ASSERT_EQ(first.status, app::JobStatus::completed) << first.error.value_or("");

  auto sent = image_requests();
  ASSERT_EQ(sent.size(), 1u);
  // Only the start of the body is compared, since the encoded source picture comes later in it.
  // The prompt and the picture are looked for separately below.
  EXPECT_TRUE(sent[0].body.starts_with(R"({"model":"gpt-5.5","instructions":"Generate or edit the requested image.",)"
                                       R"("tools":[{"type":"image_generation","quality":"high","size":"auto",)"
                                       R"("action":"edit"}])"))
      << sent[0].body.substr(0, 300);
  EXPECT_NE(sent[0].body.find(R"("text":"make it blue")"), std::string::npos) << sent[0].body.substr(0, 600);
  EXPECT_NE(sent[0].body.find(R"("image_url":"data:image/png;base64,)"), std::string::npos);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-1");

  core::Scene scene = project_->scene();
  const core::Page& shown = page_of(scene, page);
  // The picture is 1024 by 1536 but the page stays 800 by 1200: a result does not resize its page.
  // The picture's own size is kept in the node's natural width and height.
  EXPECT_EQ(std::pair(shown.width, shown.height), std::pair(800u, 1200u));
  // Two nodes are the page's source image and the new layer. The new one is last in the order, and
  // it is added hidden, with the default transform and full opacity.
  ASSERT_EQ(shown.nodes.size(), 2u);
  const core::Node& added = std::prev(shown.nodes.end())->value;
  ASSERT_EQ(rendered(shown), &added);
  EXPECT_FALSE(added.visible);
  EXPECT_EQ(added.transform, core::Transform{});
  const auto& data = std::get<core::ImageData>(added.kind);
  EXPECT_EQ(std::pair(data.natural_width, data.natural_height), std::pair(1024u, 1536u));
  EXPECT_EQ(data.opacity, 1.0f);
  // Loading the blob again shows that the picture itself was stored and can be decoded, not just
  // that the node states a size.
  auto stored = project_->blobs().load_image(data.blob);
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(std::pair(stored->width, stored->height), std::pair(1024u, 1536u));

  // A shown Rendered layer stays shown when a new picture replaces its own.
  core::NodePatch show;
  show.visible = true;
  ASSERT_TRUE(app().apply(core::Op::UpdateNode{.page = page, .id = added.id, .patch = show, .prev = {}}));
  // A size unlike the first makes the natural width tell which of the two pictures the layer
  // holds: 1024 for the first job, 16 for the second.
  serve_result(png_data_url(16, 24));
  auto second = run(body(page, "again", R"(,"model":" m ","quality":"low")"));
  ASSERT_EQ(second.status, app::JobStatus::completed) << second.error.value_or("");
  sent = image_requests();
  // A model name that is not blank goes out untouched, spaces included; only an entirely blank one
  // gives way to the default.
  EXPECT_TRUE(sent.back().body.starts_with(R"({"model":" m ",)")) << sent.back().body.substr(0, 200);
  EXPECT_NE(sent.back().body.find(R"("quality":"low","size":"auto","action":"edit")"), std::string::npos);
  scene = project_->scene();
  const core::Node* replaced = rendered(page_of(scene, page));
  ASSERT_NE(replaced, nullptr);
  // The same id means the second job updated the existing layer and did not add another beside it.
  EXPECT_EQ(replaced->id, added.id);
  EXPECT_TRUE(replaced->visible);
  EXPECT_EQ(std::get<core::ImageData>(replaced->kind).natural_width, 16u);

  auto undone = project_->undo();
  // The outer test is for an undo that failed, the inner one for an undo that found nothing to
  // revert.
  ASSERT_TRUE(undone && *undone);
  const auto* batch = std::get_if<core::Op::Batch>(&(*undone)->op.value);
  ASSERT_NE(batch, nullptr);
  // The undo step names the batch it reverts.
  EXPECT_EQ(batch->label, "undo: codex-image: page " + page.to_string());
  scene = project_->scene();
  const core::Node* restored = rendered(page_of(scene, page));
  ASSERT_NE(restored, nullptr);
  // One undo takes back the whole second job and nothing more: the first picture returns, while
  // the layer stays visible because showing it was an edit of its own, made before that job.
  EXPECT_EQ(std::get<core::ImageData>(restored->kind).natural_width, 1024u);
  EXPECT_TRUE(restored->visible);
}

TEST_F(CodexImageRoutes, TheWorkflowsEventsCarryItsSpanWithThePage) {
  const core::PageId page = add_source_page(40, 60);
  serve_result(png_data_url(16, 24));
  // The sink is installed after the page is added, so the records begin with the job. The guard
  // has to stay in scope until the records have been read.
  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(capture);
  auto done = run(body(page, "make it blue", ""));
  ASSERT_EQ(done.status, app::JobStatus::completed) << done.error.value_or("");

  std::vector<std::string> events;
  for (const log::Record& r : capture->records())
    if (r.target == "velumi_app::ai") events.push_back(r.spans + ": " + r.format());
  const std::string span = "codex_image_generation_workflow{page_id=" + page.to_string() + "}";
  // An ASSERT, because the lines below index into the list and would read past its end if there
  // were fewer than five events.
  ASSERT_EQ(events.size(), 5u) << capture->all_text();
  // The two events that state a byte count are compared by their start, as the count depends on
  // how the PNG was encoded. The others are compared whole; the 16 and 24 come from the picture
  // served above.
  EXPECT_TRUE(events[0].starts_with(span + ": encoded Codex source image bytes=")) << events[0];
  EXPECT_EQ(events[1], span + ": Codex image request completed");
  EXPECT_TRUE(events[2].starts_with(span + ": loaded Codex generated image bytes bytes=")) << events[2];
  EXPECT_EQ(events[3], span + ": decoded and stored Codex generated image width=16 height=24");
  EXPECT_EQ(events[4], span + ": finished Codex image generation workflow");
}

TEST_F(CodexImageRoutes, AFailedJobReportsOneErrorTextAndLeavesTheSceneAlone) {
  const core::PageId page = add_source_page(8, 8);
  core::Page bare{core::PageId::generate(), "bare", 8, 8, {}};
  // The id is copied before `bare` is moved into the operation on the next line.
  const core::PageId no_source = bare.id;
  ASSERT_TRUE(app().apply(core::Op::AddPage{std::move(bare), 1}));
  const core::PageId missing = core::PageId::generate();
  service_.on("GET", "/result/gone.png", [](const FakeRequest&, FakeResponse& r) {
    r.send(404, {{"Content-Type", "text/plain"}}, "gone");
  });

  // Each row is one way to fail. The first three are turned down before the service is asked, so
  // their `sent` is 0 and their "x" is never used. The others fail on the service's answer after
  // exactly one request. Base64 text comes in groups of four characters, so the row with only
  // three of them fails in decoding, while the row with four decodes and fails later, as an image.
  const struct {
    std::string name;
    std::string request;
    std::string result;  // what the service answers; "" for an answer of 500
    std::string error;   // {url} stands for the fake service's address
    std::size_t sent;    // image requests
  } rows[] = {
      {"blank prompt", body(page, " \\t "), "x", "prompt is required", 0},
      {"unknown page", body(missing), "x", "page " + missing.to_string() + " not found", 0},
      {"page without a source image", body(no_source), "x", "page has no Source image node", 0},
      {"data URL without a comma", body(page), "data:image/png;base64", "invalid data image URL", 1},
      {"base64 without its padding", body(page), "data:image/png;base64,QUJ",
       "failed to decode data image URL: the data is not standard base64 with its \"=\" padding", 1},
      {"bytes that are no image", body(page), "data:image/png;base64,QUJD", "failed to decode Codex image result: ",
       1},
      {"a result that is not found", body(page), "{url}/result/gone.png",
       "failed to fetch Codex image result (404 Not Found): gone", 1},
      {"plain http to another host", body(page), "http://images.example/x.png",
       "refused to fetch Codex image result `http://images.example/x.png`: the address must use https", 1},
      {"the service answering 500 is asked once", body(page), "",
       "{url}/backend-api/codex/responses returned 500 Internal Server Error: boom", 1},
  };
  // Taken once and compared after the last row, so a change left behind by any of the failures
  // shows.
  const core::Scene before = project_->scene();
  for (const auto& row : rows) {
    // Empties the request log so that each row counts only its own requests; the handler for the
    // missing picture goes on answering.
    service_.clear_log();
    std::string result = row.result;
    // The fake server's address is known only at run time, so the table holds a five-character
    // mark that is replaced here and, in the expected text, after the run.
    if (auto at = result.find("{url}"); at != std::string::npos) result.replace(at, 5, service_.url());
    if (row.result.empty())
      service_.on("POST", std::string(kCodexResponsesPath),
                  [](const FakeRequest&, FakeResponse& r) { r.send(500, {{"Content-Type", "text/plain"}}, "boom"); });
    else
      serve_result(result);
    auto finished = run(row.request);
    std::string error = row.error;
    if (auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, service_.url());
    // The event and the operations list carry the same text.
    EXPECT_EQ(finished.status, app::JobStatus::failed) << row.name;
    ASSERT_TRUE(finished.error) << row.name;
    // A prefix is enough, since some errors go on with detail from a lower layer, such as the
    // image decoder's own words.
    EXPECT_TRUE(finished.error->starts_with(error)) << row.name << ": " << *finished.error;
    auto listed = json::parse(get("/operations").body);
    ASSERT_TRUE(listed);
    bool found = false;
    // The list can also hold the jobs of earlier rows, so the entry is picked by id. `found` makes
    // a missing entry fail; without it the loop would pass by comparing nothing.
    for (const json::Value& op : listed->find("operations")->as_array())
      if (op.find("id")->as_string() == finished.id) {
        found = true;
        EXPECT_EQ(op.find("status")->as_string(), "failed") << row.name;
        EXPECT_EQ(op.find("error")->as_string(), *finished.error) << row.name;
      }
    EXPECT_TRUE(found) << row.name;
    EXPECT_EQ(image_requests().size(), row.sent) << row.name;
  }
  EXPECT_EQ(project_->scene(), before);
}

TEST_F(CodexImageRoutes, ACancelDuringTheRequestEndsTheJobCancelledWithTheSceneUnchanged) {
  const core::PageId page = add_source_page(8, 8);
  const core::Scene before = project_->scene();
  Gate gate;
  const std::string id = start_held_at(gate, page);
  // The cancel goes in while the service still holds its answer. The gate opens only afterwards,
  // so the picture that follows reaches a job already cancelled and must not land.
  EXPECT_EQ(del("/operations/" + id).status, 204);
  gate.release();
  app::JobSummary summary = wait_finished(id);
  EXPECT_EQ(summary.status, app::JobStatus::cancelled);
  // A cancel is not a failure: the summary has no error text. The single request below shows that
  // the job did not ask again either.
  EXPECT_EQ(summary.error, std::nullopt);
  EXPECT_EQ(project_->scene(), before);
  EXPECT_EQ(image_requests().size(), 1u);
}

// Opening another project stops the job like a Stop: the picture the
// service sends lands in neither project.
TEST_F(CodexImageRoutes, OpeningAnotherProjectStopsTheJobAndNothingLandsInEither) {
  const core::PageId page = add_source_page(8, 8);
  // Copied now, because the project handle is dropped before the folder is opened again.
  const std::filesystem::path first_dir = project_->dir();
  Gate gate;
  const std::string id = start_held_at(gate, page);
  // The switch waits for the job: it goes on once the job has let go.
  auto switching = std::async(std::launch::async, [&] {
    std::shared_ptr<app::Project> opened = open_new("other");
    // The status is read as soon as the switch returns, on the same thread. Seeing `cancelled`
    // there shows the job had ended by then and not at some later moment.
    return std::make_pair(opened, running_.state->jobs()->get(id)->status);
  });
  // The gate must stay shut until the switch has begun to close the first project. Opened sooner,
  // it could let the job complete in the normal way, and its picture would rightly land.
  wait_until_closing(project_->jobs(), switching);
  gate.release();
  auto [second, job_then] = switching.get();
  EXPECT_EQ(job_then, app::JobStatus::cancelled);
  EXPECT_TRUE(second->scene().pages.empty());
  EXPECT_EQ(rendered(page_of(project_->scene(), page)), nullptr);

  // Both handles are let go before the folder is opened again, so the last check reads a newly
  // opened project and not an object this test kept alive.
  project_.reset();
  second.reset();
  auto reopened = app().open_project(first_dir);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(rendered(page_of((*reopened)->scene(), page)), nullptr);
}

// Deleting the project cancels its job: the picture the service sends is
// not written, and no folder of the project comes back.
TEST_F(CodexImageRoutes, DeletingTheProjectCancelsTheJobAndLeavesNothingOnDisk) {
  const core::PageId page = add_source_page(8, 8);
  const std::filesystem::path dir = project_->dir();
  Gate gate;
  const std::string id = start_held_at(gate, page);
  // The request runs on its own thread because it does not return until the job has let go, and
  // the job waits at a gate that this thread opens.
  auto deleting = std::async(std::launch::async, [&] {
    // The route names a project by its folder name without the extension, hence stem().
    const int status = del("/projects/" + dir.stem().string()).status;
    return std::make_pair(status, running_.state->jobs()->get(id)->status);
  });
  wait_until_closing(project_->jobs(), deleting);
  gate.release();
  EXPECT_EQ(deleting.get(), std::make_pair(204, app::JobStatus::cancelled));
  // The folder is looked for only after the delete has returned and the job has ended, when a late
  // write by the job would have brought it back.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(get("/projects").body, R"({"projects":[]})");
  EXPECT_EQ(meta_status(), 200);
}

TEST_F(CodexImageRoutes, TwoJobsRefusedTogetherMakeOneRefreshAndBothSucceed) {
  const core::PageId first = add_source_page(8, 8);
  const core::PageId second = add_source_page(8, 8);
  Gate refused;
  const std::string result = png_data_url(4, 4);
  service_.on("POST", std::string(kCodexResponsesPath), [&refused, result](const FakeRequest& req, FakeResponse& r) {
    // Only the old token is held and refused. A request repeated with the refreshed token passes
    // this branch and gets the picture.
    if (req.header("Authorization") == "Bearer access-1") {
      // Both requests meet the refusal before either is renewed.
      refused.wait_here();
      return r.send(401, {{"Content-Type", "application/json"}}, R"({"error":"expired"})");
    }
    answer_image(r, result);
  });
  service_.on("POST", "/oauth/token", [](const FakeRequest&, FakeResponse& r) {
    // The reply names no new refresh token, so the stored "refresh-1" has to survive the refresh;
    // the last line of the test checks that.
    r.send(200, {{"Content-Type", "application/json"}}, R"({"access_token":"access-2"})");
  });
  const std::string a = start_image(body(first));
  const std::string b = start_image(body(second));
  // Both requests must be waiting with the old token before either is refused. Otherwise the
  // second job might start after the refresh, already holding "access-2", and a single refresh
  // would prove nothing.
  ASSERT_TRUE(refused.wait_arrivals(2));
  refused.release();
  EXPECT_EQ(wait_finished(a).status, app::JobStatus::completed);
  EXPECT_EQ(wait_finished(b).status, app::JobStatus::completed);
  EXPECT_EQ(service_.count("POST", "/oauth/token"), 1u);
  auto stored = client().token_store().load();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->access_token, "access-2");
  EXPECT_EQ((*stored)->refresh_token, "refresh-1");
}

TEST_F(CodexImageRoutes, NoTokenEchoedByTheServiceReachesAnErrorOrTheLog) {
  const core::PageId page = add_source_page(8, 8);
  const std::string access = "SENTINEL-ACCESS-7f3a";
  const std::string refresh = "SENTINEL-REFRESH-91bc";
  store_tokens(ai::CodexTokens{std::nullopt, access, refresh, "Bearer", 3600, std::nullopt});
  // Both tokens stand in one error body, which the image endpoint and the token endpoint send
  // alike, so the refresh that a 401 leads to is covered as well.
  const std::string echo = R"({"error":"bad token )" + access + " " + refresh + R"("})";
  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(capture);
  for (int status : {400, 401, 500}) {
    service_.on("POST", std::string(kCodexResponsesPath), [status, echo](const FakeRequest&, FakeResponse& r) {
      r.send(status, {{"Content-Type", "application/json"}}, echo);
    });
    service_.on("POST", "/oauth/token", [echo](const FakeRequest&, FakeResponse& r) {
      r.send(401, {{"Content-Type", "application/json"}}, echo);
    });
    auto finished = run(body(page));
    ASSERT_EQ(finished.status, app::JobStatus::failed) << status;
    ASSERT_TRUE(finished.error);
    // The mark shows that the service's text did reach the error and was masked there. An error
    // that dropped the body would pass the searches below without testing the masking.
    EXPECT_NE(finished.error->find("[REDACTED]"), std::string::npos) << *finished.error;
    for (const std::string& secret : {access, refresh}) {
      EXPECT_EQ(finished.error->find(secret), std::string::npos) << status << ": " << *finished.error;
      EXPECT_EQ(get("/operations").body.find(secret), std::string::npos) << status;
      EXPECT_EQ(capture->all_text().find(secret), std::string::npos) << status;
    }
  }
  // Shows that the failures were logged at all; an empty log would also hold no token.
  EXPECT_TRUE(capture->all_text().find("Codex image generation failed: ") != std::string::npos);
}

// The service's stream, or the image it names, that never ends: the job
// fails with a clear error within its bounds (time, and the reply text it
// gathers), the service sees its connection closed, and the memory the job
// took stays small whatever the service sends.
class BoundedCodexImageRoutes : public CodexImageRoutes {
 protected:
  // Starts from the usual settings and changes only the two bounds: two seconds for the image
  // request, and 4 << 20 = 4194304 bytes of reply text, the number the first row's error states.
  ai::CodexConfig config() override {
    ai::CodexConfig config = CodexImageRoutes::config();
    config.image_timeout = 2s;
    config.max_reply_text_bytes = std::size_t{4} << 20;
    return config;
  }
};

TEST_F(BoundedCodexImageRoutes, AServiceThatNeverStopsFailsTheJobWithinItsBounds) {
  const core::PageId page = add_source_page(8, 8);
  // Each event carries 1 MiB of text, so four fill the 4 MiB bound exactly and the fifth goes past
  // it.
  const std::string delta =
      R"({"type":"response.output_text.delta","delta":")" + std::string(std::size_t{1} << 20, 'w') + "\"}";
  const auto stream_head = [](FakeResponse& r) {
    r.send_head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
  };
  const struct {
    std::string name;
    std::function<void(FakeResponse&)> stream;  // what the responses endpoint sends until the client goes
    std::string error;                          // the start of the job's error; {url} is the service
  } rows[] = {
      {"text deltas of 1 MiB without end",
       [&](FakeResponse& r) {
         stream_head(r);
         // Stops as soon as the client goes. The cap of 128 events, 128 MiB in all, keeps the
         // handler from sending for ever if it never does.
         for (int n = 0; n < 128 && !r.closed(); ++n) r.write_event(delta);
         r.stall();
       },
       "failed to read the image stream: its reply text is larger than 4194304 bytes"},
      {"keep-alive comments without end",
       [&](FakeResponse& r) {
         stream_head(r);
         // Comments carry no reply text, so the size bound is never reached here and only the
         // time-out can end the job, however busy the connection looks.
         while (!r.closed()) {
           r.write_chunk(": ping\n\n");
           r.pause(20ms);
         }
       },
       "middleware request failed: the request to `{url}/backend-api/codex/responses` took too long"},
      {"an image address that drips its bytes",
       [&](FakeResponse& r) { answer_image(r, service_.url() + "/result/drip.png"); },
       "the request to `{url}/result/drip.png` took too long"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Gate gone;
    // Opened in advance: this gate holds nobody and only counts the handler that saw its
    // connection closed.
    gone.release();
    service_.on("POST", std::string(kCodexResponsesPath), [&](const FakeRequest&, FakeResponse& r) {
      row.stream(r);
      // Counted only when the client closed the connection. A handler that ended for another
      // reason leaves the count at 0, and the wait after the job fails.
      if (r.closed()) gone.wait_here();
    });
    service_.on("GET", "/result/drip.png", [&](const FakeRequest&, FakeResponse& r) {
      r.send_head(200, {{"Content-Type", "image/png"}, {"Content-Length", "1000000"}});
      r.drip(std::string(1'000'000, 'p'), 20ms);
      if (r.closed()) gone.wait_here();
    });
    // A new measurement for each row, begun just before the job, so growth from earlier rows is
    // not charged to this one.
    velumi::testing::PeakMemory peak;
    auto finished = run(body(page));
    EXPECT_EQ(finished.status, app::JobStatus::failed);
    std::string error = row.error;
    if (auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, service_.url());
    EXPECT_TRUE(finished.error && finished.error->starts_with(error)) << finished.error.value_or("");
    EXPECT_TRUE(gone.wait_arrivals(1));
    // 48 MiB leaves room for ordinary work but is far below the 128 MiB the first row could send,
    // so a job that gathered the whole stream would be caught.
    EXPECT_LT(peak.growth_bytes(), std::uint64_t{48} << 20);
    EXPECT_EQ(meta_status(), 200);
  }
}

// A cancel ends the request under way at once, however long the service
// would keep it open, and nothing lands in the scene. The service streams
// pings until its client goes, so only the cancel can end the job.
TEST_F(CodexImageRoutes, ACancelEndsTheStreamUnderWayAtOnce) {
  const core::PageId page = add_source_page(8, 8);
  Gate started;
  // Both gates are opened in advance and used as counters: `started` tells that the stream is
  // under way, `gone` that the service saw its client leave.
  started.release();
  Gate gone;
  gone.release();
  service_.on("POST", std::string(kCodexResponsesPath), [&](const FakeRequest&, FakeResponse& r) {
    r.send_head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
    // The head and a first ping go out before the arrival is counted, so the cancel meets a reply
    // already being streamed and not a request still waiting for its answer.
    r.write_chunk(": ping\n\n");
    started.wait_here();
    while (!r.closed()) {
      r.write_chunk(": ping\n\n");
      r.pause(20ms);
    }
    gone.wait_here();
  });
  const core::Scene before = project_->scene();
  const std::string id = start_image(body(page));
  ASSERT_TRUE(started.wait_arrivals(1));
  EXPECT_EQ(del("/operations/" + id).status, 204);
  const app::JobSummary summary = wait_finished(id);
  EXPECT_EQ(summary.status, app::JobStatus::cancelled);
  EXPECT_EQ(summary.error, std::nullopt);
  // The job's summary alone would not show that the connection was dropped. This arrival comes
  // only after the handler's loop has seen it closed.
  EXPECT_TRUE(gone.wait_arrivals(1));
  EXPECT_EQ(project_->scene(), before);
  EXPECT_EQ(meta_status(), 200);
}

// An image address that answers 404 with a secret of the account in its
// body, in any form: the job's error, the operations list, the jobFinished
// event and the log show "[REDACTED]" in its place.
TEST_F(CodexImageRoutes, NoSecretOfTheAccountReachesAJobsErrorInAnyForm) {
  const core::PageId page = add_source_page(8, 8);
  const std::string access = long_jwt("acct-7", "signature-of-the-SENTINEL-token");
  const std::string refresh = "rt-SENTINEL-0123456789";
  store_tokens(ai::CodexTokens{std::nullopt, access, refresh, "Bearer", 3600, std::nullopt});
  // The payload is what lies between the first and the last dot. In "h.pay.s" the dots are at 1
  // and 5, so this takes 5 - 1 - 1 = 3 characters from position 2: "pay".
  const std::string payload = access.substr(access.find('.') + 1, access.rfind('.') - access.find('.') - 1);
  const std::string signature = access.substr(access.rfind('.') + 1);
  // Parts of the token are echoed on their own as well as the whole, and the refresh token in four
  // encodings, so masking that looked only for the plain, complete text would fail here.
  const struct {
    std::string form;
    std::string echoed;
  } rows[] = {
      {"the access token", access},
      {"its payload alone", payload},
      {"its signature alone", signature},
      {"the refresh token in hex", hex_of(refresh)},
      {"the refresh token as character references", character_references_of(refresh)},
      {"the refresh token percent-encoded twice", percent_encoded_twice(refresh)},
      {"the refresh token as base64 of UTF-16", utf16_base64_of(refresh)},
  };
  // The service names the same picture address for every row; only what that address answers
  // changes in the loop.
  serve_result(service_.url() + "/result/gone.png");
  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(capture);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.form);
    service_.on("GET", "/result/gone.png", [&](const FakeRequest&, FakeResponse& r) {
      r.send(404, {{"Content-Type", "text/html"}}, "<p>no image for " + row.echoed + "</p>");
    });
    auto finished = run(body(page));
    ASSERT_EQ(finished.status, app::JobStatus::failed);
    // Base64 may leave its padding beside the mark.
    EXPECT_TRUE(finished.error && finished.error->starts_with(
                                      "failed to fetch Codex image result (404 Not Found): <p>no image for [REDACTED]"))
        << finished.error.value_or("");
    const std::string listed = get("/operations").body;
    // The echoed form is looked for in the event's error, the operations list and the whole log so
    // far. The search for the plain word below it also catches a secret that was decoded on the
    // way and then written out.
    for (const std::string& text : {*finished.error, listed, capture->all_text()}) {
      EXPECT_EQ(text.find(row.echoed), std::string::npos) << text;
      EXPECT_EQ(text.find("SENTINEL"), std::string::npos) << text;
    }
    EXPECT_EQ(meta_status(), 200);
  }
  EXPECT_NE(capture->all_text().find("Codex image generation failed: "), std::string::npos);
}

// A token, or the account it names, holding a line break from the service
// would add header lines to the image request: the request is refused
// before it is sent and the job says why.
TEST_F(CodexImageRoutes, ATokenWithALineBreakIsNeverSent) {
  const core::PageId page = add_source_page(8, 8);
  // The service would answer with a good picture, so a job that fails here was stopped on the
  // client's side.
  serve_result(png_data_url(4, 4));
  // In the first row the C++ string holds a real CR LF. In the second the doubled backslashes
  // leave JSON escapes in the token's payload, which turn into CR LF only when the claim is
  // parsed, so the check must also cover values taken out of a token.
  const struct {
    std::string name;
    ai::CodexTokens tokens;
    std::string header;
  } rows[] = {
      {"an access token with CR LF",
       ai::CodexTokens{std::nullopt, "access\r\nx-injected-a: 1", "r", "Bearer", 3600, std::nullopt},
       "Authorization"},
      {"an account claim with CR LF",
       ai::CodexTokens{jwt_with_account("acct\\r\\nx-injected-a: 1"), "access-1", "r", "Bearer", 3600,
                       std::nullopt},
       "chatgpt-account-id"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service_.clear_log();
    store_tokens(row.tokens);
    auto finished = run(body(page));
    EXPECT_EQ(finished.status, app::JobStatus::failed);
    ASSERT_TRUE(finished.error);
    EXPECT_TRUE(finished.error->starts_with("middleware request failed: refused to send the request to `" +
                                            service_.url() + std::string(kCodexResponsesPath) + "`"))
        << *finished.error;
    // The error names the header at fault but ends there, without repeating the value that was
    // refused.
    EXPECT_TRUE(finished.error->ends_with("the value of header `" + row.header + "` holds a control character"))
        << *finished.error;
    EXPECT_TRUE(image_requests().empty());
    EXPECT_EQ(meta_status(), 200);
  }
}

// Needs no server: it calls the function that turns a job's outcome into its summary directly,
// with outcomes made by hand.
TEST(CodexImageJobEnd, OnlyTheOutermostMessageDecidesACancel) {
  // The word counts anywhere in the top message but not in a cause below it. "failed to fetch"
  // caused by "transfer cancelled" stays a failure, and its text joins both as "failed to fetch:
  // transfer cancelled". A cancelled job carries no error.
  const struct {
    std::string name;
    Result<void> outcome;
    app::JobStatus status;
    std::optional<std::string> error;
  } rows[] = {
      {"success", Result<void>(), app::JobStatus::completed, std::nullopt},
      {"the checkpoint's cancel", fail("cancelled"), app::JobStatus::cancelled, std::nullopt},
      {"cancelled inside a longer top message", fail("the request was cancelled by the user"),
       app::JobStatus::cancelled, std::nullopt},
      {"cancelled only in an inner message", fail(Error("failed to fetch").caused_by("transfer cancelled")),
       app::JobStatus::failed, "failed to fetch: transfer cancelled"},
      {"any other failure", fail("prompt is required"), app::JobStatus::failed, "prompt is required"},
  };
  for (const auto& row : rows) {
    const app::JobSummary summary = codex_image_job_summary("op-1", row.outcome);
    EXPECT_EQ(summary, (app::JobSummary{"op-1", "ai", row.status, row.error})) << row.name;
  }
}

// Every job waits on a service that never answers, for as long as its
// ten-minute time-out allows: past the project's bound a start is refused,
// and closing the project ends every request under way together.
TEST_F(CodexImageRoutes, StartsPastTheBoundAreRefusedAndACloseEndsEveryRequestAtOnce) {
  const core::PageId page = add_source_page(8, 8);
  service_.on("POST", std::string(kCodexResponsesPath), [](const FakeRequest&, FakeResponse& r) { r.stall(); });
  constexpr std::size_t bound = app::ProjectJobs::kMaxBackgroundJobs;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < bound; ++i) ids.push_back(start_image(body(page)));
  // Waits until every job has its request at the service. Only then does the close meet a full set
  // of open requests, and only then is the count steady enough to show that the refused start adds
  // none.
  ASSERT_TRUE(sync::testing::eventually([&] { return service_.count("POST", kCodexResponsesPath) == bound; }));

  httplib::Client client = running_.client();
  // A client of its own, with a longer read time-out, because the close replies only after the
  // jobs have ended. It sends raw paths, so "/api/v1" is written out here.
  client.set_read_timeout(120, 0);
  auto refused = client.Post("/api/v1/ai/codex/images", body(page), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429) << refused->body;
  EXPECT_EQ(refused->get_header_value("Retry-After"), std::to_string(kJobRetryAfterSeconds));
  // The count is still the bound: the start that got 429 sent nothing to the service.
  EXPECT_EQ(service_.count("POST", kCodexResponsesPath), bound);

  const auto began = std::chrono::steady_clock::now();
  auto closed = client.Delete("/api/v1/projects/current");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 204) << closed->body;
  // The time is printed for the reader. What limits it in this test is the client's 120 seconds,
  // after which `closed` holds no reply and the ASSERT above fails, long before the jobs' own ten
  // minutes.
  std::cout << "closing with " << bound << " image jobs waiting on the service took " << took.count() << " ms\n";
  for (const std::string& id : ids) EXPECT_EQ(running_.state->jobs()->get(id)->status, app::JobStatus::cancelled);
  // Read through the handle the test kept, as the application no longer has this project open.
  // Zero shows that the cancelled jobs gave their places back.
  EXPECT_EQ(project_->jobs().background_count(), 0u);
}

}  // namespace
}  // namespace velumi::rpc::testing
