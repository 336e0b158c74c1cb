// Repair strokes (PUT of a page's mask with ?pipeline=…) and the other
// requests that wait on long work, over a real loopback connection with
// few connection places: past its kind's places a waiting request is
// refused at once and the quick requests keep answering; an upload another
// one got ahead of is a conflict; a page that lacks a mask the engine needs
// is told what is missing before anything runs.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/pipeline/engine/engine.h"
#include "base/image/encode.h"
#include "base/tests/sync_test_support.h"
#include "base/time/uuid.h"
#include "rpc/server/waiting_places.h"
#include "rpc/tests/gated_engine.h"
#include "rpc/tests/routes_pipeline_fixture.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

// An engine every run of which waits until the test lets them all go, as
// a run waits on a stalled provider; it changes nothing.
class StalledEngine final : public app::pipeline::Engine {
 public:
  Result<std::vector<core::Op>> run(const app::pipeline::EngineCtx&) const override {
    entered.fetch_add(1);
    release.wait();
    return std::vector<core::Op>{};
  }
  mutable std::atomic<int> entered{0};
  std::shared_future<void> release;
};

class RepairStrokes : public testing::PipelineRoutesFixture {
 protected:
  // 24 places for one client: a few dozen waiting requests would take them all.
  ConnectionLimits connection_limits() override {
    ConnectionLimits limits;
    limits.max_connections = 48;
    limits.max_connections_per_address = 24;
    return limits;
  }

  // A new open project with one 8 × 8 page.
  core::PageId new_page(const std::string& name) {
    EXPECT_EQ(post("/projects", R"({"name":")" + name + R"("})").status, 200);
    return add_source_page(8, 8);
  }

  // `engine` in the application's cache under `id`, its runs waiting on `release`.
  std::shared_ptr<StalledEngine> stall_engine(const std::string& id, std::shared_future<void> release) {
    auto engine = std::make_shared<StalledEngine>();
    engine->release = std::move(release);
    std::unique_lock lock(app().engines().mutex);
    app().engines().by_id[id] = engine;
    return engine;
  }

  static std::string mask_png() {
    auto png = image::encode_png(image::DecodedImage{8, 8, image::kGrey8, std::vector<std::uint8_t>(64, 255)});
    EXPECT_TRUE(png);
    return std::string(png->begin(), png->end());
  }

  // A client that waits as long as a held request may take on a loaded machine.
  httplib::Client patient_client() {
    httplib::Client client = running_.client();
    client.set_read_timeout(120, 0);
    return client;
  }

  Reply stroke(const core::PageId& page, const std::string& role, const std::string& engine,
               const std::string& operation = Uuid::random_v4().to_string()) {
    return reply_of(patient_client().Put("/api/v1/pages/" + page.to_string() + "/masks/" + role + "?pipeline=" +
                                             engine + "&x=0&y=0&width=8&height=8&operation=" + operation,
                                         mask_png(), "image/png"));
  }

  // Whether a new event stream opens (its snapshot arrives).
  bool event_stream_opens() {
    httplib::Client client("127.0.0.1", running_.server->port());
    client.set_connection_timeout(60, 0);
    client.set_read_timeout(60, 0);
    std::string stream;
    (void)client.Get("/api/v1/events", [&](const char* data, std::size_t size) {
      stream.append(data, size);
      return stream.find(R"("event":"snapshot")") == std::string::npos;
    });
    return stream.find(R"("event":"snapshot")") != std::string::npos;
  }

  int ui_status() {
    httplib::Client client("127.0.0.1", running_.server->port());
    client.set_connection_timeout(60, 0);
    client.set_read_timeout(60, 0);
    auto reply = client.Get("/");
    return reply ? reply->status : -1;
  }
};

// More waiting requests of one kind than the client has connection places:
// those past the kind's places are refused with 429 at once, so the meta
// route, a new event stream and the interface still answer while the
// others wait; once the wait ends they answer as they would have.
TEST_F(RepairStrokes, WaitingRequestsPastTheirKindsPlacesAreRefusedAndQuickOnesAnswer) {
  constexpr int kRequests = 24;
  struct Row {
    const char* name;
    std::size_t places;
    // Sets up the wait (the release lets it end) and gives the request.
    std::function<std::function<Reply()>(std::shared_future<void> release)> arrange;
    // The answers once the wait has ended, by status.
    std::map<int, int> answered;
  };
  std::unique_ptr<testing::HeldEngine> held_job;
  const std::vector<Row> rows = {
      {"repair strokes on one page whose engine waits", waiting_limits::repair_strokes,
       [&](std::shared_future<void> release) -> std::function<Reply()> {
         const core::PageId page = new_page("Strokes");
         stall_engine("comic-text-detector", std::move(release));
         return [this, page] { return stroke(page, "segment", "comic-text-detector"); };
       },
       // One adds the page's segment mask; the others, built on the page
       // without one, would add a second: conflicts.
       {{200, 1},
        {409, int(waiting_limits::repair_strokes) - 1},
        {429, kRequests - int(waiting_limits::repair_strokes)}}},
      {"closes of a project whose job runs", waiting_limits::project_changes,
       [&](std::shared_future<void> release) -> std::function<Reply()> {
         new_page("Busy");
         held_job = testing::hold_engine(app(), "comic-text-detector");
         held_job->engine->release = std::move(release);
         start(R"({"steps":["comic-text-detector"]})");
         EXPECT_EQ(held_job->entered.wait_for(60s), std::future_status::ready);
         return [this] { return reply_of(patient_client().Delete("/api/v1/projects/current")); };
       },
       {{204, int(waiting_limits::project_changes)}, {429, kRequests - int(waiting_limits::project_changes)}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::promise<void> release;
    const std::function<Reply()> request = row.arrange(release.get_future().share());
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < kRequests; ++i) replies.push_back(std::async(std::launch::async, request));

    const auto answered = [&] {
      return std::ranges::count_if(replies, [](const auto& r) { return r.wait_for(0s) == std::future_status::ready; });
    };
    EXPECT_TRUE(sync::testing::eventually([&] { return answered() == kRequests - std::ptrdiff_t(row.places); }))
        << "answered while the wait holds: " << answered();
    EXPECT_EQ(meta_status(), 200);
    EXPECT_TRUE(event_stream_opens());
    EXPECT_EQ(ui_status(), 200);

    release.set_value();
    std::map<int, int> statuses;
    for (auto& reply : replies) {
      const Reply got = reply.get();
      ++statuses[got.status];
      if (got.status == 429) {
        EXPECT_TRUE(got.body.starts_with(R"({"status":429,"message":"too many )")) << got.body;
      }
      if (got.status == 500) ADD_FAILURE() << got.body;
    }
    EXPECT_EQ(statuses, row.answered);
    EXPECT_EQ(meta_status(), 200);
  }
}

// A stroke's mask change is built on the page as the stroke found it; an
// upload that changed the page meanwhile makes it a conflict, answered 409
// with the scene's reason, the job failed and nothing of the stroke applied.
TEST_F(RepairStrokes, AStrokeAnotherEditGotAheadOfIsAConflict) {
  struct Row {
    const char* name;
    std::function<void(const core::PageId&)> meanwhile;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"a segment mask uploaded meanwhile",
       [&](const core::PageId& page) {
         EXPECT_EQ(put("/pages/" + page.to_string() + "/masks/segment", mask_png(), "image/png").status, 200);
       },
       "scene invariant violated: more than one Segment mask on page"},
      {"the page removed meanwhile",
       [&](const core::PageId& page) {
         const core::Scene scene = app().current_project()->scene();
         EXPECT_TRUE(app().apply(core::Op::RemovePage{page, *scene.page(page), 0}));
       },
       "page not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const core::PageId page = new_page("Conflict");
    std::promise<void> release;
    auto engine = stall_engine("comic-text-detector", release.get_future().share());
    const std::string id = Uuid::random_v4().to_string();
    auto reply = std::async(std::launch::async, [&] { return stroke(page, "segment", "comic-text-detector", id); });
    ASSERT_TRUE(sync::testing::eventually([&] { return engine->entered.load() == 1; }));
    row.meanwhile(page);
    const std::uint64_t epoch = app().current_project()->epoch();
    release.set_value();

    const Reply got = reply.get();
    EXPECT_EQ(got.status, 409) << got.body;
    EXPECT_NE(got.body.find(row.reason), std::string::npos) << got.body;
    const auto job = running_.state->jobs()->get(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, app::JobStatus::failed);
    EXPECT_EQ(app().current_project()->epoch(), epoch);
    EXPECT_EQ(meta_status(), 200);
  }
}

// The inpainters need the page's segment and bubble masks: a stroke on a
// page that lacks one (after its own upload) is refused with 409, naming
// the mask and how to get it, before any job starts; with both it runs.
TEST_F(RepairStrokes, AStrokeOnAPageWithoutTheMasksItsEngineNeedsSaysWhatIsMissing) {
  struct Row {
    std::vector<std::string> on_page;  // masks uploaded before the stroke
    std::string role;                  // the stroke's own mask
    int status;
    std::string body;  // its start
  };
  const std::string detect = ": run detection on this page first";
  const std::vector<Row> rows = {
      {{}, "segment", 409, api_error(409, "no Bubble mask on page" + detect)},
      {{}, "brushInpaint", 409, api_error(409, "no Segment mask on page" + detect)},
      {{"bubble"}, "brushInpaint", 409, api_error(409, "no Segment mask on page" + detect)},
      {{"segment"}, "brushInpaint", 409, api_error(409, "no Bubble mask on page" + detect)},
      {{"segment"}, "bubble", 200, R"({"node":")"},
      {{"bubble"}, "segment", 200, R"({"node":")"},
  };
  std::promise<void> released;
  released.set_value();
  const std::shared_future<void> at_once = released.get_future().share();
  for (const char* engine : {"lama-manga", "aot-inpainting"}) {
    stall_engine(engine, at_once);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(engine) + " stroke on " + row.role);
      const core::PageId page = new_page("Masks");
      for (const std::string& role : row.on_page)
        ASSERT_EQ(put("/pages/" + page.to_string() + "/masks/" + role, mask_png(), "image/png").status, 200);
      const std::uint64_t epoch = app().current_project()->epoch();
      const std::string id = Uuid::random_v4().to_string();
      const Reply got = stroke(page, row.role, engine, id);
      EXPECT_EQ(got.status, row.status) << got.body;
      EXPECT_TRUE(got.body.starts_with(row.body)) << got.body;
      EXPECT_EQ(app().current_project()->epoch(), row.status == 200 ? epoch + 1 : epoch);
      EXPECT_EQ(running_.state->jobs()->get(id).has_value(), row.status == 200);
      EXPECT_EQ(meta_status(), 200);
    }
  }
}

}  // namespace
}  // namespace velumi::rpc
