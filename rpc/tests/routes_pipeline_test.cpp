// POST "/pipelines" over a real loopback connection: the refusals and their
// order, the job protocol (registry entries, events, end states, the log
// record of a failed run), cancellation through DELETE "/operations/{id}",
// and detection and recognition runs end to end on synthetic weights in a
// model cache, each undone in one step.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "app/pipeline/engine/engine.h"
#include "base/image/encode.h"
#include "base/json/value.h"
#include "base/log/log.h"
#include "base/time/uuid.h"
#include "core/protocol/op_writers.h"
#include "core/tests/scene_fixtures.h"
#include "app/pipeline/engines/glintpost_font_engine.h"
#include "app/pipeline/engines/flux2_klein_engine.h"
#include "app/pipeline/engines/mask_inpainting.h"
#include "base/image/decode.h"
#include "ml/aot_inpainting/testing/synthetic_aot.h"
#include "ml/flux2_klein/testing/synthetic_flux2.h"
#include "ml/lama/testing/synthetic_lama.h"
#include "app/tests/support/project_test_support.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "ml/anime_text/testing/synthetic_anime_text.h"
#include "ml/comic_text_detector/testing/synthetic_detector.h"
#include "ml/font_detector/testing/synthetic_font_detector.h"
#include "ml/manga_ocr/testing/synthetic_manga_ocr.h"
#include "ml/speech_bubble_segmentation/testing/synthetic_segmenter.h"
#include "ml/pp_doclayout_v3/pp_doclayout_v3.h"
#include "ml/pp_doclayout_v3/testing/synthetic_layout.h"
#include "app/pipeline/engines/pp_doclayout_engine.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "ml/comic_text_bubble_detector/comic_text_bubble_detector.h"
#include "ml/comic_text_bubble_detector/testing/synthetic_detector.h"
#include "ml/mit48px_ocr/testing/synthetic_mit48px.h"
#include "ml/support/cancel_check.h"
#include "rpc/operations/operations_registry.h"
#include "rpc/routes/pipeline_job.h"
#include "rpc/tests/gated_engine.h"
#include "rpc/tests/routes_pipeline_fixture.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using app::JobStatus;
using app::events::JobFinished;
using app::events::JobProgress;
using app::events::JobStarted;
using app::events::JobWarning;

// Runs the wire request through pipeline_job_request once per reading order with every member
// filled in, so a member that is dropped or mixed up fails the comparison. The steps and pages are
// compared on their own, since they sit beside the options in the job request and not inside them.
TEST(PipelineJobRequest, TheRequestsOtherMembersBecomeTheJobsOptions) {
  // The wire and the application each have their own ReadingOrder type, and this table pins which
  // value becomes which. A value added to both types needs a row here, or its conversion goes
  // unchecked.
  const std::pair<wire::ReadingOrder, app::pipeline::ReadingOrder> orders[] = {
      {wire::ReadingOrder::rtl, app::pipeline::ReadingOrder::rtl},
      {wire::ReadingOrder::ltr, app::pipeline::ReadingOrder::ltr},
      {wire::ReadingOrder::custom, app::pipeline::ReadingOrder::custom},
  };
  for (const auto& [wire_order, order] : orders) {
    wire::StartPipelineRequest request;
    request.steps = {"llm", "comic-text-detector"};
    request.pages = std::vector<core::PageId>{core::testing::pid(2)};
    // Four different numbers on purpose: if the conversion exchanged two of the region's members,
    // {1, 2, 3, 4} would come out in another order and no longer equal the expected region.
    request.region = wire::Region{1, 2, 3, 4};
    request.text_node_ids = std::vector<core::NodeId>{core::testing::nid(5)};
    request.target_language = "en";
    request.system_prompt = "be brief";
    request.default_font = "Anime Ace";
    request.reading_order = wire_order;
    const app::pipeline::PipelineJobRequest job = pipeline_job_request(request);
    EXPECT_EQ(job.steps, request.steps);
    EXPECT_EQ(job.pages, request.pages);
    EXPECT_EQ(job.options, (app::pipeline::PipelineOptions{app::pipeline::PipelineRegion{1, 2, 3, 4},
                                                           request.text_node_ids, "en", "be brief", "Anime Ace",
                                                           order}));
  }
  // A request that sets nothing must give options equal to default-constructed ones, so the
  // conversion may not put in values of its own for members the client left out.
  EXPECT_EQ(pipeline_job_request(wire::StartPipelineRequest{}).options, app::pipeline::PipelineOptions{});
}

class PipelineRoutes : public testing::PipelineRoutesFixture {
 protected:
  // The events published for job `id`, in bus order.
  std::vector<app::AppEvent> events_of(const std::string& id) {
    std::vector<app::AppEvent> out;
    // Subscribing from 0 replays what was published earlier, so the job may already be over when
    // this is called. It should be over: the loop below does not wait, and events published after
    // its last poll would be missing from the result.
    auto received = running_.state->bus()->subscribe_from(0);
    for (;;) {
      // try_recv returns a variant, and whatever is not a BusItem ends the loop. With a finished
      // job that is the point where the replay has been read to its end.
      auto polled = received.try_recv();
      auto* item = std::get_if<app::BusItem>(&polled);
      if (!item) break;
      const app::AppEvent& event = item->second;
      // Start and finish events carry the job's id as `id`, progress and warnings as `job_id`. The
      // choice has to be made with `if constexpr`, because the lambda is compiled for every event
      // type and naming a member the type lacks would not build. Events of other types belong to
      // no job here and are left out.
      const bool ours = std::visit(
          [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, JobStarted> || std::is_same_v<E, JobFinished>) return e.id == id;
            else if constexpr (std::is_same_v<E, JobProgress> || std::is_same_v<E, JobWarning>) return e.job_id == id;
            else return false;
          },
          event);
      if (ours) out.push_back(event);
    }
    return out;
  }

  // Imports `page` as "001.png" through the upload route.
  void upload_page(const image::DecodedImage& page) {
    // An ASSERT in a helper returns from the helper only, not from the test that called it. That
    // is why callers wrap this in ASSERT_NO_FATAL_FAILURE: without it a failed upload would let
    // the test run on with no page.
    auto png = image::encode_png(page);
    ASSERT_TRUE(png);
    // This is the bare HTTP client, so the path is written with its "/api/v1" prefix; the
    // fixture's own post, put and get are given paths without it.
    auto imported = running_.client().Post(
        "/api/v1/pages",
        httplib::MultipartFormDataItems{{"file", std::string(png->begin(), png->end()), "001.png", "image/png"}});
    ASSERT_TRUE(imported);
    ASSERT_EQ(imported->status, 200) << imported->body;
  }

  // A new project `name` with one white page of `width` × `height` (a blue
  // dot every 5 pixels) and a text node drawn by hand in each box, holding
  // `text`, added through "/history/apply".
  void open_page_with_text_regions(const std::string& name, std::uint32_t width, std::uint32_t height,
                                   std::initializer_list<core::Transform> boxes, std::optional<std::string> text) {
    // The doubled braces are fmt's escape for a literal brace, so the name "Anime" gives the body
    // {"name":"Anime"}. The name is pasted in unescaped and must hold no quotes or backslashes.
    ASSERT_EQ(post("/projects", fmt::format(R"({{"name":"{}"}})", name)).status, 200);
    // The loop steps 20 bytes, which is five RGBA pixels, and clears red and green, leaving blue
    // and alpha at 255. It counts through the whole buffer and not row by row: on a page 64 wide
    // the last dot of the first row is at column 60 and the next, pixel 65, falls on column 1 of
    // the second row.
    image::DecodedImage page{width, height, image::kRgba8, std::vector<std::uint8_t>(width * height * 4, 255)};
    for (std::size_t i = 0; i < page.pixels.size(); i += 4 * 5) page.pixels[i] = page.pixels[i + 1] = 0;
    ASSERT_NO_FATAL_FAILURE(upload_page(page));
    // The project is new and has had exactly one upload, so the first page is the uploaded one.
    // The page's id is made by the server and has to be read back before nodes can be added to it.
    const core::PageId page_id = app().current_project()->scene().pages.begin()->key;
    for (const core::Transform& box : boxes) {
      // Without `text` the node stays without any text, which the recognition test needs in order
      // to tell a text that was read from one that was there before.
      core::TextData data;
      data.text = text;
      // Index 0 is the source image, so 1 puts the node right behind it. Each box asks for the
      // same index, so a caller should not rely on the text nodes standing in the order of
      // `boxes`.
      const core::Op add =
          core::Op::AddNode{.page = page_id, .node = core::Node{core::NodeId::generate(), box, true, data}, .at = 1};
      ASSERT_EQ(post("/history/apply", core::protocol::op_to_json(add)).status, 200);
    }
  }

  // Appends an empty page by taking the current page count as its position. The page's id is
  // derived from `n`, so a test has to use a different number for each page of one project, and
  // can name the page later through pid(n) without looking it up.
  core::PageId add_page(std::uint8_t n) {
    auto applied = app().apply(core::Op::AddPage{.page = core::testing::page_with(core::testing::pid(n), {}),
                                                 .at = app().current_project()->scene().pages.size()});
    // gtest evaluates what is streamed after the macro only when the check fails, so error() is
    // not touched on a successful result.
    EXPECT_TRUE(applied) << applied.error().to_string();
    return core::testing::pid(n);
  }
};

// Several rows break two rules at once, and the expected reply shows which check comes first. With
// no project open and two unknown engines, the missing project is reported; with a project open,
// the first unknown engine in list order is named and the later "b" is not mentioned.
TEST_F(PipelineRoutes, RefusalsComeInOrderAndLeaveNoTrace) {
  struct Row {
    bool project_open;
    std::string body;
    std::string type;
    int status;
    std::string reply;  // empty: only the status is checked (plain-text body refusals)
  };
  // Engine names are matched exactly: "LLM" and " llm" are both unknown although "llm" exists, and
  // the reply repeats the name with its leading space. The last rows separate three kinds of bad
  // body: broken JSON gives 400, a wrong content type 415, and sound JSON without the required
  // steps 422.
  const Row rows[] = {
      {false, R"({"steps":["a","b"]})", "application/json", 400, api_error(400, "no project open")},
      {false, R"({"steps":)", "application/json", 400, ""},
      {true, R"({"steps":["a","b"]})", "application/json", 400, api_error(400, "unknown engine: a")},
      {true, R"({"steps":["comic-text-detector","LLM","b"]})", "application/json", 400,
       api_error(400, "unknown engine: LLM")},
      {true, R"({"steps":[" llm"]})", "application/json", 400, api_error(400, "unknown engine:  llm")},
      {true, R"({"steps":["llm"]})", "text/plain", 415, ""},
      {true, R"({"pages":[]})", "application/json", 422, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    // The project is opened once, at the first row that wants one, and stays open from then on.
    // Rows that need no project must therefore stand before all the others; one added further down
    // would run with the project open.
    if (row.project_open && !app().current_project()) open_new("Refusals");
    auto reply = post("/pipelines", row.body, row.type);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    if (!row.reply.empty()) {
      EXPECT_EQ(reply.body, row.reply);
    }
  }
  // Both checks cover all the rows together. The one on the bus is not limited to jobs: it asks
  // whether there is a latest sequence number at all, so an event of any type published on the way
  // here would fail it too.
  EXPECT_TRUE(collect_job_summaries(*running_.state->jobs()).empty());
  EXPECT_FALSE(running_.state->bus()->latest_seq());
}

// A job with no steps still goes through the whole protocol, which makes it the cheapest way to
// look at that protocol. Two identical requests must give two jobs, and a page id the project does
// not have is not refused at the start.
TEST_F(PipelineRoutes, EveryStartIsItsOwnJobEvenWithNoStepsOrUnknownPages) {
  open_new("Starts");
  const std::string first = start(R"({"steps":[]})");
  const std::string second = start(R"({"steps":[]})");
  const std::string unknown_page =
      start(R"({"steps":[],"pages":[")" + core::testing::pid(7).to_string() + R"("]})");
  for (const std::string& id : {first, second, unknown_page}) {
    SCOPED_TRACE(id);
    // The id has to be a version 4 UUID, and printing the parsed value must give the same string
    // back, so the server sends the canonical spelling and clients may compare ids as plain text.
    auto parsed = Uuid::parse(id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version(), 4u);
    EXPECT_EQ(parsed->to_string(), id);
    // A run given one page names it, from its start to its end.
    const app::JobSubject subject =
        id == unknown_page ? app::JobSubject{.page_id = core::testing::pid(7).to_string()} : app::JobSubject{};
    EXPECT_EQ(wait_finished(id), (app::JobSummary{id, "pipeline", JobStatus::completed, std::nullopt, subject}));
    // Exactly three events, in this order. Although there are no steps and the project has no
    // pages, the single progress report counts 0 of 1 for pages and for steps and stands at 100
    // percent, so the totals a client divides by are not zero.
    const std::vector<app::AppEvent> expected = {
        JobStarted{id, "pipeline", subject},
        JobProgress{id, {}, std::nullopt, 0, 1, 0, 1, 100},
        JobFinished{id, JobStatus::completed, std::nullopt},
    };
    EXPECT_EQ(events_of(id), expected);
    EXPECT_FALSE(cancel_registered_operation(id));  // left the operations registry
  }
  // Together with the count below this shows that the second empty request did not reuse or
  // replace the first one's entry.
  EXPECT_NE(first, second);
  EXPECT_EQ(collect_job_summaries(*running_.state->jobs()).size(), 3u);
}

// A long session's finished jobs do not pile up: the listing and every new
// event stream's opening keep the newest finished jobs and every running
// one, however old.
TEST_F(PipelineRoutes, OnlyTheNewestFinishedJobsStayListed) {
  open_new("Many jobs");
  add_page(1);
  auto held = testing::hold_engine(app(), "comic-text-detector");
  const std::string running = start(R"({"steps":["comic-text-detector"]})");
  ASSERT_EQ(held->entered.wait_for(60s), std::future_status::ready);

  // The limit is taken from the registry, so the test follows a change of it. Forty jobs more than
  // that are run to the end, which means exactly the forty oldest finished ones have to disappear
  // from the lists.
  constexpr std::size_t kept = app::JobRegistry::kKeptFinished;
  std::vector<std::string> finished;
  for (std::size_t i = 0; i < kept + 40; ++i) {
    // Each job is waited for before the next is started, so the order of finishing equals the
    // order of starting. Otherwise it would not be certain which jobs are the newest finished
    // ones.
    finished.push_back(start(R"({"steps":[]})"));
    ASSERT_EQ(wait_finished(finished.back()).status, JobStatus::completed);
  }

  // The listing goes from the oldest start to the newest, so the job still running comes first,
  // followed by the last `kept` finished ones: one entry more than the limit, because a running
  // job does not count towards it.
  std::vector<std::string> expected{running};
  expected.insert(expected.end(), finished.end() - kept, finished.end());
  // Used for both the listing route and the stream's opening message, whose job summaries both
  // carry an "id".
  auto listed_ids = [](const json::Value& operations) {
    std::vector<std::string> ids;
    for (const auto& summary : operations.as_array()) ids.push_back(summary.find("id")->as_string());
    return ids;
  };
  auto listing = json::parse(get("/operations").body);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listed_ids(*listing->find("operations")), expected);

  // No action is needed to make the server speak: a new stream opens with a snapshot, and a blank
  // line ends the first message. The predicate stops reading there, before any later event could
  // be mixed in.
  const std::string opening = testing::events_until(running_, [] {}, [](const std::string& stream) {
    return stream.find("\n\n") != std::string::npos;
  });
  // Cuts the JSON out of the message's framing: from the first brace, behind the field names of
  // the event stream, up to the blank line. The parse would fail on the framing itself.
  auto snapshot = json::parse(opening.substr(opening.find('{'), opening.find("\n\n") - opening.find('{')));
  ASSERT_TRUE(snapshot) << opening;
  EXPECT_EQ(listed_ids(*snapshot->find("jobs")), expected);

  // Releasing the gate before the test ends also lets the held run finish, so no engine is left
  // waiting for a promise nobody will set.
  held->release.set_value();
  EXPECT_EQ(wait_finished(running).status, JobStatus::completed);
  // The running job finished last: it is now the newest, the oldest kept one goes.
  expected.erase(expected.begin() + 1);
  // Its place in the list does not change: the formerly running job still stands first, by its
  // start, although it finished last. Only index 1, the oldest of the other finished jobs, was
  // erased from `expected`, which now holds exactly `kept` ids.
  auto after = json::parse(get("/operations").body);
  ASSERT_TRUE(after);
  EXPECT_EQ(listed_ids(*after->find("operations")), expected);
}

// Contrasts the two ways a run goes wrong. A step that fails is a warning and the job ends
// completed_with_errors; a job whose list of steps is itself unusable ends failed with no warning.
// The route accepts both, so the outcome is learned from the job and not from the reply to the
// start.
TEST_F(PipelineRoutes, EndStatesWarningsAndTheLogRecordOfAFailedRun) {
  // The data root points at an empty directory for the length of this test, so the model is
  // missing for certain, whatever the machine's own cache holds. The directory is declared before
  // the override and so outlives it.
  ScratchDir empty_models;
  testing::DataRootOverride root(empty_models.path());
  // The sink has to be in place before the first job starts, or its records would be lost. The
  // test keeps its own shared pointer so it can read them while the guard keeps the sink
  // installed.
  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(capture);
  open_new("Ends");
  add_page(1);

  const std::string missing_model =
      "HF model file `brightfen/comic-text-detector/yolo-v5.safetensors` is not in the local cache";
  struct Row {
    std::string steps;
    JobStatus status;
    std::optional<std::string> error;
    std::optional<std::string> warning;
  };
  // In the second row both steps are known engines, so the route's check for unknown names lets
  // the list through and the duplicate is found only once the job runs.
  const Row rows[] = {
      // The model is not installed: a step warning, and the job goes on.
      {R"(["comic-text-detector"])", JobStatus::completed_with_errors,
       "1 step(s) failed; see warnings for details", missing_model},
      {R"(["comic-text-detector","comic-text-detector"])", JobStatus::failed,
       "duplicate engine: comic-text-detector", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.steps);
    const std::string id = start(R"({"steps":)" + row.steps + "}");
    EXPECT_EQ(wait_finished(id), (app::JobSummary{id, "pipeline", row.status, row.error}));
    std::vector<app::AppEvent> events = events_of(id);
    ASSERT_FALSE(events.empty());
    // The finish event has to be the last one and repeat the status and error of the registry's
    // summary, so a client following the stream learns the same as one that asks for the job.
    EXPECT_EQ(events.back(), app::AppEvent(JobFinished{id, row.status, row.error}));
    std::vector<JobWarning> warnings;
    for (const auto& event : events)
      if (auto* w = std::get_if<JobWarning>(&event)) warnings.push_back(*w);
    if (row.warning) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], (JobWarning{id, 0, 1, "comic-text-detector", *row.warning}));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    // The records pile up over the rows, so the match includes the job's id, which must also be
    // the record's only field. The result is compared with the status and not simply expected: the
    // job that ended with a step warning must not be logged as a failed run.
    const bool logged = std::ranges::any_of(capture->records(), [&](const log::Record& r) {
      return r.level == log::Level::warn && r.target == "velumi_rpc::routes::pipelines" &&
             r.message == "pipeline run failed: " + row.error.value_or("") && r.fields.size() == 1 &&
             r.fields[0].key == "operation_id" && r.fields[0].value == id;
    });
    EXPECT_EQ(logged, row.status == JobStatus::failed);
  }
}

// Cancellation is a kind of outcome, not a word in an error text: a job whose
// flag is set before the runner's first check ends cancelled without an error
// text or a progress report.
TEST_F(PipelineRoutes, AJobCancelledBeforeItsFirstCheckEndsCancelledSilently) {
  auto project = open_new("Cancelled");
  add_page(1);
  // The job is put together by hand and run on the test's own thread further down, without the
  // route. Only that way can the flag be set before the run begins; over HTTP the job might
  // already have passed its first check. It is also why no start event is expected.
  PipelineJob job{.operation_id = "cancelled-early",
                  .app = running_.state->app_handle(),
                  .project = project,
                  .request = {.steps = {"comic-text-detector"}, .pages = std::nullopt, .options = {}},
                  .cancel = make_cancel_handle(),
                  .jobs = running_.state->jobs(),
                  .bus = running_.state->bus()};
  // pipeline_job takes the entry out again when it is done, which the last line of the test
  // checks. Without this registration that check would hold even if nothing were ever removed.
  register_operation(job.operation_id, job.cancel);
  job.cancel->store(true);
  // Runs to the end before it returns, so nothing has to be waited for. The job is moved away
  // here, and the lines below therefore spell out the id instead of reading it from `job`.
  pipeline_job(std::move(job));
  EXPECT_EQ(running_.state->jobs()->get("cancelled-early"),
            (app::JobSummary{"cancelled-early", "pipeline", JobStatus::cancelled, std::nullopt}));
  // Just the finish event: no progress, since the run stopped before it came to its first unit of
  // work, and no error text, since a cancellation is told by the status alone.
  const std::vector<app::AppEvent> expected = {JobFinished{"cancelled-early", JobStatus::cancelled, std::nullopt}};
  EXPECT_EQ(events_of("cancelled-early"), expected);
  EXPECT_FALSE(cancel_registered_operation("cancelled-early"));
}

TEST_F(PipelineRoutes, DeleteOperationStopsTheJobAndTheUnitItInterruptedAppliesNothing) {
  open_new("Cancel");
  const core::PageId first = add_page(1);
  const core::PageId second = add_page(2);
  // The gate makes the timing certain: the Stop arrives while the engine is working on the first
  // of the two pages, not before it and not after.
  auto held = testing::hold_engine(app(), "comic-text-detector");

  // Taken after both pages were added, so any change the job applied, even one later reversed,
  // would show up as a different epoch at the end.
  const std::uint64_t epoch = app().current_project()->epoch();
  const std::string id = start(R"({"steps":["comic-text-detector"]})");
  ASSERT_EQ(held->entered.wait_for(60s), std::future_status::ready);
  // The reply comes while the engine is still held, so the route only asks for the stop and does
  // not wait for the job. The release has to follow it: in the other order the engine could finish
  // and have its result applied before the flag is set.
  EXPECT_EQ(del("/operations/" + id).status, 204);
  held->release.set_value();

  EXPECT_EQ(wait_finished(id), (app::JobSummary{id, "pipeline", JobStatus::cancelled, std::nullopt}));
  // One run for two pages: the cancel flag is seen between units of work, so the second page is
  // never begun. The expected events agree, with a single report for page 0 of 2 and none for the
  // second.
  EXPECT_EQ(held->engine->runs.load(), 1);
  const std::vector<app::AppEvent> expected = {
      JobStarted{id, "pipeline"},
      JobProgress{id, {}, app::PipelineStep::detect, 0, 2, 0, 1, 0},
      JobFinished{id, JobStatus::cancelled, std::nullopt},
  };
  EXPECT_EQ(events_of(id), expected);
  // The run that was going on when Stop came finished, but its result is
  // dropped: the user may have edited the page since.
  const core::Scene scene = app().current_project()->scene();
  EXPECT_EQ(scene.page(first)->nodes.size(), 0u);
  EXPECT_EQ(scene.page(second)->nodes.size(), 0u);
  EXPECT_EQ(app().current_project()->epoch(), epoch);
}

// An inpainter that works until a Stop reaches it through the check that
// the models' forward passes make between their blocks.
class StopWatchingEngine final : public app::pipeline::Engine {
 public:
  Result<std::vector<core::Op>> run(const app::pipeline::EngineCtx&) const override {
    // The same engine object serves both halves of the test. With the flag off it returns no
    // operations at once, so the first stroke completes; with it on it stays in the loop below
    // until it is cancelled.
    if (!wait_for_stop) return std::vector<core::Op>{};
    // A promise can be fulfilled only once and a second set_value throws, so an instance can make
    // just one waiting run.
    entered.set_value();
    // The limit turns a Stop that never arrives into a failed run with a clear message instead of
    // a test that hangs.
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < guard) {
      // check_cancelled takes no argument, so the job's flag has to reach it through what the
      // caller set up around run(). Once the flag is set it gives an error, which VELUMI_TRY
      // returns from here, and that is how the run ends early.
      VELUMI_TRY(ml::check_cancelled());
      std::this_thread::sleep_for(1ms);
    }
    return fail("no Stop reached the engine");
  }
  // Changed by the test only between runs: it is a plain bool that run() reads from another
  // thread.
  bool wait_for_stop = false;
  // Mutable because run() is const and still has to report that it was entered.
  mutable std::promise<void> entered;
};

// A repair stroke's engine run is a job under the id its caller chose: it
// is announced, reported and listed like a pipeline run, and a Stop ends it
// with nothing applied, the mask included.
TEST_F(PipelineRoutes, ARepairStrokeIsAJobThatAStopEndsWithNothingApplied) {
  open_new("Repair");
  image::DecodedImage page{32, 32, image::kRgb8, std::vector<std::uint8_t>(32 * 32 * 3, 200)};
  ASSERT_NO_FATAL_FAILURE(upload_page(page));
  const std::string page_id = app().current_project()->scene().pages.begin()->key.to_string();
  const std::string page_path = "/pages/" + page_id;
  auto engine = std::make_shared<StopWatchingEngine>();
  {
    // Putting an object under the engine's id makes the route use it instead of loading the real
    // model. The registry is shared with the server's threads, so the change is made under its
    // mutex, in a scope of its own so that the lock is gone before the first request. The test
    // keeps its pointer to switch the engine's behaviour later.
    std::unique_lock lock(app().engines().mutex);
    app().engines().by_id["lama-manga"] = engine;
  }
  const auto encoded = image::encode_png(image::DecodedImage{32, 32, image::kGrey8, std::vector<std::uint8_t>(32 * 32, 255)});
  ASSERT_TRUE(encoded);
  const std::string mask(encoded->begin(), encoded->end());
  // The inpainter needs the page's bubble mask besides the stroke's own.
  ASSERT_EQ(put(page_path + "/masks/bubble", mask).status, 200);
  // Sends a stroke for the box of 8 × 8 pixels at (1, 2), with a mask the size of the whole page.
  // The caller picks the operation id, which lets it address a Stop to the job while this request
  // is still waiting for its answer.
  const auto stroke = [&](const std::string& operation) {
    return put(page_path + "/masks/segment?pipeline=lama-manga&x=1&y=2&width=8&height=8&operation=" + operation, mask);
  };

  const std::string done = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_EQ(stroke(done).status, 200);
  // Its start and its summary name the stroke's page, so that a client that
  // did not make the stroke can tell whose repair it is.
  const app::JobSubject subject{.page_id = page_id, .repair_stroke = true};
  const std::vector<app::AppEvent> finished = {
      JobStarted{done, "pipeline", subject},
      JobProgress{done, {}, app::PipelineStep::inpaint, 0, 1, 0, 1, 0},
      JobFinished{done, JobStatus::completed, std::nullopt},
  };
  // The request has been answered only after the run ended, so the events can be read without
  // waiting for the job first.
  EXPECT_EQ(events_of(done), finished);
  EXPECT_EQ(running_.state->jobs()->get(done),
            (app::JobSummary{done, "pipeline", JobStatus::completed, std::nullopt, subject}));
  // An id already known, finished or not, is nobody else's to take; one
  // that is no UUID is refused. Neither applies anything.
  const std::uint64_t epoch = app().current_project()->epoch();
  // The same mask under a used id is answered with a conflict before anything is changed. The
  // epoch compared below was read after the first stroke, so it covers both refused requests.
  EXPECT_EQ(stroke(done).pair(), std::pair(409, api_error(409, "operation " + done + " already exists")));
  EXPECT_EQ(stroke("nope").status, 400);
  EXPECT_EQ(app().current_project()->epoch(), epoch);

  // Set before the request is sent, so the run sees it from its start. The future is fetched here
  // as well, since a promise hands out its future only once.
  engine->wait_for_stop = true;
  auto entered = engine->entered.get_future();
  const std::string stopped = "1b4e28ba-2fa1-4d2d-883f-0016d3cca427";
  // The request is not answered until the engine is done, so it has to wait on a thread of its own
  // while this one sends the Stop. Sent from here, it would block until the engine's own time
  // limit ran out.
  std::future<testing::Reply> reply = std::async(std::launch::async, [&] { return stroke(stopped); });
  ASSERT_EQ(entered.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(del("/operations/" + stopped).status, 204);
  // The stopped stroke is answered with 409 and the word "cancelled", the same status as a taken
  // id; only the message tells the two apart.
  EXPECT_EQ(reply.get().pair(), std::pair(409, api_error(409, "cancelled")));
  EXPECT_EQ(running_.state->jobs()->get(stopped),
            (app::JobSummary{stopped, "pipeline", JobStatus::cancelled, std::nullopt, subject}));
  // Still the epoch from before the refused strokes: had the stroke's mask been stored before the
  // engine ran and then been left there, the number would have gone up.
  EXPECT_EQ(app().current_project()->epoch(), epoch);
}

// An automatic render joins the undo step of the edit below it: a whole
// step goes back and comes again in one press, while a press of another
// client (no step) still moves one entry.
TEST_F(PipelineRoutes, ARenderStartedWithUndoWithEditIsUndoneAndRedoneWithTheEdit) {
  open_new("Steps");
  image::DecodedImage page{16, 12, image::kRgb8, std::vector<std::uint8_t>(16 * 12 * 3, 90)};
  ASSERT_NO_FATAL_FAILURE(upload_page(page));
  const std::string page_id = app().current_project()->scene().pages.begin()->key.to_string();
  // A change of the project's name serves as the edit because it leaves the page's nodes alone, so
  // name and rendered image can be followed separately through the undo steps.
  const auto rename = [&](const char* name) {
    return post("/history/apply", fmt::format(R"({{"updateProjectMeta":{{"patch":{{"name":"{}"}}}}}})", name)).status;
  };
  // The request names no edit epoch, so the render joins the edit that is on top of the history
  // when it is applied. Waiting for the job keeps the next edit from slipping in between.
  const auto render = [&] {
    const std::string id = start(R"({"steps":["velumi-renderer"],"undoWithEdit":true,"pages":[")" + page_id + R"("]})");
    EXPECT_EQ(wait_finished(id).status, JobStatus::completed);
  };
  struct State {
    std::string name;
    bool rendered;
    bool operator==(const State&) const = default;
  };
  // Goes over all nodes of the page and notes whether one is an image with the rendered role; the
  // source image is a node of the same kind and differs in its role only.
  const auto state = [&] {
    const core::Scene scene = app().current_project()->scene();
    bool rendered = false;
    for (const auto& entry : scene.pages.begin()->value.nodes)
      if (const auto* image = std::get_if<core::ImageData>(&entry.value.kind))
        rendered |= image->role == core::ImageRole::rendered;
    return State{scene.project.name, rendered};
  };
  // Builds the history the rest of the test walks through: rename to "one", the render that joins
  // it, rename to "two". These are three entries but only two whole steps.
  ASSERT_EQ(rename("one"), 200);
  render();
  ASSERT_EQ(rename("two"), 200);
  ASSERT_EQ(state(), (State{"two", true}));

  // The first press takes back "two" alone and keeps the render. The second takes back the render
  // and "one" together, which leads to the project's first name, "Steps", and no image; the redo
  // then brings both back in one press.
  EXPECT_EQ(post("/history/undo?step=edit", "").status, 200);
  EXPECT_EQ(state(), (State{"one", true}));
  EXPECT_EQ(post("/history/undo?step=edit", "").status, 200);
  EXPECT_EQ(state(), (State{"Steps", false}));
  EXPECT_EQ(post("/history/redo?step=edit", "").status, 200);
  EXPECT_EQ(state(), (State{"one", true}));
  // Without a step parameter one entry is undone, so the render goes and the name "one" stays.
  // This is the state the whole-step presses above pass over.
  EXPECT_EQ(post("/history/undo", "").status, 200);
  EXPECT_EQ(state(), (State{"one", false}));
  EXPECT_EQ(post("/history/undo?step=whole", "").pair(),
            std::pair(400, api_error(400, "unknown history step `whole`")));
}

// --- End to end --------------------------------------------------------------

// "kind:role" of each node of the only page, in node order ("text:ctd" for
// text nodes, by detector).
std::vector<std::string> node_kinds(const json::Value& scene_json) {
  // The scene stores a node's kind as an object with a single member, whose name is the kind and
  // whose value holds the data. Text nodes are labelled by their detector and others by their
  // role; where that is missing or no string the label ends in "?", so a text box drawn by hand
  // reads "text:?".
  std::vector<std::string> kinds;
  const auto& pages = scene_json.find("scene")->find("pages")->as_object();
  EXPECT_EQ(pages.size(), 1u);
  for (const auto& node : pages.at(0).value.find("nodes")->as_object()) {
    const auto& kind = node.value.find("kind")->as_object().at(0);
    const json::Value* tag = kind.name == "text" ? kind.value.find("detector") : kind.value.find("role");
    kinds.push_back(kind.name + ":" + (tag && tag->is_string() ? tag->as_string() : "?"));
  }
  return kinds;
}

TEST_F(PipelineRoutes, DetectionEndToEndOnSyntheticWeightsUndoneInOneStep) {
  auto models = ml::testing::TempHfCache::create();
  ASSERT_TRUE(models);
  // The weights are synthetic, made from a fixed seed, so the tests look at how results travel
  // into the scene and back out and not at how good the detection is.
  ASSERT_TRUE(ml::comic_text_detector::testing::add_synthetic_detector(*models, 5));
  // The application looks for the model cache inside its data root, and the cache directory lies
  // two levels below that root. `models` is declared first and so is destroyed last, after the
  // override has been lifted.
  testing::DataRootOverride root(models->cache_dir().parent_path().parent_path());

  ASSERT_EQ(post("/projects", R"({"name":"End to end"})").status, 200);
  image::DecodedImage page{96, 64, image::kRgba8, std::vector<std::uint8_t>(96 * 64 * 4, 255)};
  for (std::size_t i = 0; i < page.pixels.size(); i += 4 * 7) page.pixels[i] = 0;
  ASSERT_NO_FATAL_FAILURE(upload_page(page));

  // Follow the event stream from before the start to the job's end.
  std::string id;
  const std::string stream = testing::events_while(
      running_, [&] { id = start(R"({"steps":["comic-text-detector"],"readingOrder":"ltr"})"); },
      R"("event":"jobFinished")");

  // These compare the text on the wire, including names and order of the JSON members, which the
  // other tests do not see because they read the events as C++ objects. The job's id is known only
  // after the start, so it is put in here.
  EXPECT_NE(stream.find(R"({"event":"jobStarted","id":")" + id + R"(","kind":"pipeline"})"), std::string::npos);
  EXPECT_NE(stream.find(R"({"event":"jobProgress","jobId":")" + id +
                        R"(","status":{"status":"running"},"step":"detect","currentPage":0,"totalPages":1,)"
                        R"("currentStepIndex":0,"totalSteps":1,"overallPercent":0})"),
            std::string::npos)
      << stream;
  EXPECT_NE(stream.find(R"({"event":"jobFinished","id":")" + id + R"(","status":"completed"})"), std::string::npos)
      << stream;

  auto scene = json::parse(get("/scene.json").body);
  ASSERT_TRUE(scene);
  std::vector<std::string> kinds = node_kinds(*scene);
  ASSERT_GT(kinds.size(), 2u);  // the source, the mask, and at least one text node
  EXPECT_EQ(kinds[0], "image:source");
  EXPECT_EQ(kinds[1], "mask:segment");
  for (std::size_t i = 2; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], "text:ctd");
  // The mask the engine wrote is a stored blob.
  const auto& mask_node = scene->find("scene")->find("pages")->as_object().at(0).value.find("nodes")->as_object().at(1);
  // Index 1 is the mask according to the kinds checked above. Fetching its blob by the id in the
  // scene shows that the picture was stored and not merely referred to.
  const std::string mask_blob = mask_node.value.find("kind")->find("mask")->find("blob")->as_string();
  EXPECT_EQ(get("/blobs/" + mask_blob).status, 200);

  // One undo takes the whole engine result back.
  EXPECT_EQ(post("/history/undo", "").status, 200);
  auto undone = json::parse(get("/scene.json").body);
  ASSERT_TRUE(undone);
  EXPECT_EQ(node_kinds(*undone), std::vector<std::string>{"image:source"});
}

TEST_F(PipelineRoutes, BubbleSegmentationEndToEndOnFullSizeWeightsUndoneInOneStep) {
  // The full-size network (BF16 on disk) at a 64-pixel input, every box kept.
  auto models = ml::testing::TempHfCache::create();
  ASSERT_TRUE(models);
  auto config = ml::speech_bubble_segmentation::testing::default_config(64);
  // Scores from synthetic weights mean nothing, so a real threshold might discard every box. Zero
  // keeps them all, and the check further down needs at least one labelled balloon.
  config.default_confidence_threshold = 0.0f;
  ASSERT_TRUE(ml::speech_bubble_segmentation::testing::add_synthetic_segmenter(*models, config, 6, ml::DType::bf16));
  testing::DataRootOverride root(models->cache_dir().parent_path().parent_path());

  ASSERT_EQ(post("/projects", R"({"name":"Balloons"})").status, 200);
  image::DecodedImage page{150, 100, image::kRgba8, std::vector<std::uint8_t>(150 * 100 * 4, 255)};
  // Fills the three colour bytes of each pixel with a repeating pattern and skips each fourth
  // byte, so the alpha stays at 255 and the page is opaque.
  for (std::size_t i = 0; i < page.pixels.size(); ++i)
    if (i % 4 != 3) page.pixels[i] = static_cast<std::uint8_t>((i * 29) % 256);
  ASSERT_NO_FATAL_FAILURE(upload_page(page));

  const std::string id = start(R"({"steps":["speech-bubble-segmentation"]})");
  EXPECT_EQ(wait_finished(id).status, JobStatus::completed);

  auto scene = json::parse(get("/scene.json").body);
  ASSERT_TRUE(scene);
  EXPECT_EQ(node_kinds(*scene), (std::vector<std::string>{"image:source", "mask:bubble"}));
  const auto& mask_node = scene->find("scene")->find("pages")->as_object().at(0).value.find("nodes")->as_object().at(1);
  const std::string mask_blob = mask_node.value.find("kind")->find("mask")->find("blob")->as_string();
  auto blob = get("/blobs/" + mask_blob);
  ASSERT_EQ(blob.status, 200);

  // Read back by an independent decoder: the page's size, labels 0 … k.
  ScratchDir dir;
  app::testing::write_text(dir.path() / "labels.webp", blob.body);
  // Needs a Python with Pillow on the machine. The script prints the format, the size, whether the
  // grey values run from 0 without a gap, and the highest label: values {0, 1, 2} print "True 2",
  // while {0, 2} would print "False 1".
  const std::string checked = app::testing::run_python(dir.path(), R"(import sys
from PIL import Image
image = Image.open(sys.argv[1])
image.load()
values = sorted(set(image.convert("L").getdata()))
print(image.format, image.size[0], image.size[1], values == list(range(len(values))), len(values) - 1))",
                                                       (dir.path() / "labels.webp").string());
  std::istringstream words(checked);
  std::string format;
  int width = 0, height = 0, numbers = 0;
  std::string consecutive;
  words >> format >> width >> height >> consecutive >> numbers;
  EXPECT_EQ(std::tuple(format, width, height, consecutive), std::tuple("WEBP", 150, 100, "True")) << checked;
  // Label 0 is the background, so a mask without any balloon would print 0 here and still pass the
  // check for consecutive labels.
  EXPECT_GE(numbers, 1) << checked;

  // One undo takes the mask back.
  EXPECT_EQ(post("/history/undo", "").status, 200);
  auto undone = json::parse(get("/scene.json").body);
  ASSERT_TRUE(undone);
  EXPECT_EQ(node_kinds(*undone), std::vector<std::string>{"image:source"});
}

// The text nodes of the only page as the bridge's pending nodes, in node order.
std::vector<app::pipeline::PendingTextNode> pending_text_nodes_of(const core::Scene& scene) {
  std::vector<app::pipeline::PendingTextNode> out;
  const core::Page& page = scene.pages.value_at(0);
  // A scene node has a corner and a size while a pending node has two corners, so a transform of
  // 20, 20, 60, 30 becomes the box 20, 20, 80, 50. In this form the nodes can be given to the
  // application's own reading order sorter.
  for (const auto& text : app::pipeline::page_text_nodes(page)) {
    const core::Transform& t = text.transform;
    out.push_back({{t.x, t.y, t.x + t.width, t.y + t.height}, text.text()});
  }
  return out;
}

TEST_F(PipelineRoutes, AnimeTextDetectionReplacesTheTextNodesInReadingOrderUndoneInOneStep) {
  auto models = ml::testing::TempHfCache::create();
  ASSERT_TRUE(models);
  ASSERT_TRUE(ml::anime_text::testing::add_synthetic_anime_text(*models, ml::AnimeTextYoloSize::n, 7));
  testing::DataRootOverride root(models->cache_dir().parent_path().parent_path());
  // One node drawn by hand gives the detection something to replace: afterwards no "text:?" may be
  // left among the kinds.
  ASSERT_NO_FATAL_FAILURE(open_page_with_text_regions("Anime", 300, 200, {core::Transform{20, 20, 60, 30}}, "hand"));
  const std::vector<std::string> before = node_kinds(*json::parse(get("/scene.json").body));
  ASSERT_EQ(before, (std::vector<std::string>{"image:source", "text:?"}));

  // Right to left by default; "custom" keeps the detector's order (best first).
  std::vector<app::pipeline::PendingTextNode> by_order[2];
  const char* requests[] = {R"({"steps":["anime-text"]})", R"({"steps":["anime-text"],"readingOrder":"custom"})"};
  // Both runs start from the same page, because each one is undone at the end of its pass. They
  // therefore find the same boxes and can differ only in the order.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(requests[run]);
    const std::string id = start(requests[run]);
    ASSERT_EQ(wait_finished(id), (app::JobSummary{id, "pipeline", JobStatus::completed, std::nullopt}));
    const std::vector<std::string> kinds = node_kinds(*json::parse(get("/scene.json").body));
    ASSERT_GT(kinds.size(), 1u);
    EXPECT_EQ(kinds[0], "image:source");
    for (std::size_t i = 1; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], "text:anime-text-yolo") << i;
    by_order[run] = pending_text_nodes_of(app().current_project()->scene());
    ASSERT_EQ(by_order[run].size(), kinds.size() - 1);
    // The hand-made node and the whole engine result go and come back in one step each.
    EXPECT_EQ(post("/history/undo", "").status, 200);
    EXPECT_EQ(node_kinds(*json::parse(get("/scene.json").body)), before);
  }
  const auto& custom = by_order[1];
  // With "custom" the detector's own order survives into the scene, so the confidence may not rise
  // from one node to the next. This must be shown first, since the list is then used as the
  // unsorted starting point.
  for (std::size_t i = 1; i < custom.size(); ++i) EXPECT_GE(custom[i - 1].data.confidence, custom[i].data.confidence);
  // Sorting the second run's nodes right to left has to reproduce the first run box by box. That
  // proves two things at once: a request without a reading order is treated as right to left, and
  // the order changes nothing about the boxes themselves.
  auto sorted = custom;
  app::pipeline::sort_text_blocks_reading_order(sorted, app::pipeline::ReadingOrder::rtl);
  ASSERT_EQ(sorted.size(), by_order[0].size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(sorted[i].bbox, by_order[0][i].bbox) << i;
    EXPECT_EQ(sorted[i].data.detector, "anime-text-yolo");
  }
}

TEST_F(PipelineRoutes, AnimeTextWithABadWeightFileWarnsAndKeepsThePage) {
  auto models = ml::testing::TempHfCache::create();
  ASSERT_TRUE(models);
  // Three bytes cannot be a safetensors file, which begins with an eight-byte header length. The
  // file exists, though, so the failure comes from reading it and not from a model that is
  // missing.
  const auto weights = models->add_file("brightfen/anime-text-yolo", "yolo12n_animetext.safetensors", {1, 2, 3});
  ASSERT_TRUE(weights);
  testing::DataRootOverride root(models->cache_dir().parent_path().parent_path());
  ASSERT_NO_FATAL_FAILURE(open_page_with_text_regions("Bad weights", 64, 48, {core::Transform{4, 4, 20, 10}}, "kept"));

  const std::string id = start(R"({"steps":["anime-text"]})");
  EXPECT_EQ(wait_finished(id).status, JobStatus::completed_with_errors);
  std::vector<JobWarning> warnings;
  for (const auto& event : events_of(id))
    if (auto* w = std::get_if<JobWarning>(&event)) warnings.push_back(*w);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].step_id, "anime-text");
  // The warning has to name the model and the full path of the file, so that a user can find it,
  // and the size check below makes sure that the loader's own reason follows the prefix.
  const std::string prefix = fmt::format("failed to load anime text YOLO n weights from {}: ", weights->string());
  EXPECT_TRUE(warnings[0].message.starts_with(prefix)) << warnings[0].message;
  EXPECT_GT(warnings[0].message.size(), prefix.size());
  // The node drawn by hand is still there: a step that fails does not clear the page's text nodes
  // before it knows the new ones.
  EXPECT_EQ(node_kinds(*json::parse(get("/scene.json").body)), (std::vector<std::string>{"image:source", "text:?"}));
}

// The only page after a detection step: its source image, then one text
// node of `kind` per expected node, in order, at the node's box.
void expect_detected_text_nodes(const json::Value& scene, const std::vector<app::pipeline::PendingTextNode>& expected,
                                std::string_view kind) {
  const std::vector<std::string> kinds = node_kinds(scene);
  // A fatal check, because the loop below indexes the scene's nodes by the expected list. It stops
  // this helper only; the calling test goes on to its undo check.
  ASSERT_EQ(kinds.size(), 1 + expected.size());
  EXPECT_EQ(kinds[0], "image:source");
  const auto& nodes = scene.find("scene")->find("pages")->as_object().at(0).value.find("nodes")->as_object();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(kinds[1 + i], kind);
    // The scene keeps a corner and a size, the expected node two corners, so bbox[0] and bbox[1]
    // stand against x and y. Only the upper left corner is compared, with a small tolerance for
    // the way through JSON.
    const json::Value* transform = nodes.at(1 + i).value.find("transform");
    EXPECT_NEAR(transform->find("x")->as_number().as_double(), expected[i].bbox[0], 1e-3) << i;
    EXPECT_NEAR(transform->find("y")->as_number().as_double(), expected[i].bbox[1], 1e-3) << i;
  }
}

TEST_F(PipelineRoutes, LayoutDetectionEndToEndInTheModelsOrder) {
  auto models = ml::testing::TempHfCache::create();
  ASSERT_TRUE(models);
  auto config = ml::pp_doclayout_v3::testing::tiny_layout_config();
  // The ids 0 to 24 are all labelled "text", so whichever of these classes the synthetic weights
  // prefer, its regions count as text and the page gets nodes to compare.
  config.id2label.clear();
  for (int i = 0; i < 25; ++i) config.id2label[fmt::format("{}", i)] = "text";
  ASSERT_TRUE(ml::pp_doclayout_v3::testing::add_synthetic_layout_model(
      *models, config, ml::pp_doclayout_v3::testing::tiny_layout_preprocessor(), 4));
  testing::DataRootOverride root(models->cache_dir().parent_path().parent_path());

  ASSERT_EQ(post("/projects", R"({"name":"Layout"})").status, 200);
  image::DecodedImage page{160, 120, image::kRgba8, std::vector<std::uint8_t>(160 * 120 * 4)};
  // The pattern runs over all four bytes of a pixel, so the next loop has to come after it to set
  // the alpha back to 255.
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 31) % 253);
  for (std::size_t i = 3; i < page.pixels.size(); i += 4) page.pixels[i] = 255;
  ASSERT_NO_FATAL_FAILURE(upload_page(page));
  const std::string id = start(R"({"steps":["pp-doclayout-v3"]})");
  ASSERT_EQ(wait_finished(id), (app::JobSummary{id, "pipeline", JobStatus::completed, std::nullopt}));

  // What the model and the engine's rules make of the page, in order.
  auto model = ml::pp_doclayout_v3::PPDocLayoutV3::load(ml::cached_hf_files(models->cache_dir()), true);
  ASSERT_TRUE(model);
  // Runs the model a second time, directly on the pixels that were uploaded. The threshold has to
  // agree with the one the engine uses, or the two lists could differ in length.
  auto layout = model->detect_layout(page, 0.25f);
  ASSERT_TRUE(layout);
  // The engine's own rules turn the regions into nodes here, so the test does not judge those
  // rules. It checks that the job stored their result completely and in the same order.
  const auto expected = app::pipeline::engines::layout_text_nodes(layout->regions);
  ASSERT_FALSE(expected.empty());

  auto scene = json::parse(get("/scene.json").body);
  ASSERT_TRUE(scene);
  expect_detected_text_nodes(*scene, expected, "text:pp-doclayout-v3");

  EXPECT_EQ(post("/history/undo", "").status, 200);
  auto undone = json::parse(get("/scene.json").body);
  ASSERT_TRUE(undone);
  EXPECT_EQ(node_kinds(*undone), std::vector<std::string>{"image:source"});
}

TEST_F(PipelineRoutes, ComicTextBubbleDetectionEndToEndInReadingOrder) {
  namespace ctbd = ml::comic_text_bubble_detector;
  auto models = ml::testing::TempHfCache::create();
  ASSERT_TRUE(models);
  // The test loads the same files again further down, so both detectors have equal weights and the
  // job's result can be predicted from a direct run.
  ASSERT_TRUE(ctbd::testing::add_synthetic_detector_model(*models, ctbd::testing::tiny_detector_config(),
                                                          ctbd::testing::tiny_detector_preprocessor(), 9));
  testing::DataRootOverride root(models->cache_dir().parent_path().parent_path());

  ASSERT_EQ(post("/projects", R"({"name":"Bubbles"})").status, 200);
  // Five times taller than wide: detected in two tiles.
  image::DecodedImage page{100, 500, image::kRgba8, std::vector<std::uint8_t>(100 * 500 * 4)};
  // The same opaque pattern as in the layout test: colours from the running byte index, then the
  // alpha bytes set to 255.
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 31) % 253);
  for (std::size_t i = 3; i < page.pixels.size(); i += 4) page.pixels[i] = 255;
  ASSERT_NO_FATAL_FAILURE(upload_page(page));
  const std::string id = start(R"({"steps":["comic-text-bubble-detector"]})");
  ASSERT_EQ(wait_finished(id), (app::JobSummary{id, "pipeline", JobStatus::completed, std::nullopt}));

  // What the detector finds on the page, in right-to-left reading order.
  auto detector = ctbd::ComicTextBubbleDetector::load(ml::cached_hf_files(models->cache_dir()), true);
  ASSERT_TRUE(detector);
  auto found = ctbd::inference(*detector, page);
  ASSERT_TRUE(found);
  // Repeats outside the job what it does with the blocks. The right-to-left sort is needed because
  // the request names no reading order; without it the nodes could be the right ones in another
  // order.
  auto expected = app::pipeline::pending_text_nodes_from_blocks(found->text_blocks, "comic-text-bubble-detector");
  app::pipeline::sort_text_blocks_reading_order(expected, app::pipeline::ReadingOrder::rtl);
  // Two empty lists would agree as well, so the comparison below means something only when the
  // detector found text.
  ASSERT_FALSE(expected.empty());

  auto scene = json::parse(get("/scene.json").body);
  ASSERT_TRUE(scene);
  expect_detected_text_nodes(*scene, expected, "text:comic-text-bubble-detector");

  EXPECT_EQ(post("/history/undo", "").status, 200);
  auto undone = json::parse(get("/scene.json").body);
  ASSERT_TRUE(undone);
  EXPECT_EQ(node_kinds(*undone), std::vector<std::string>{"image:source"});
}

// The text of every text node of the only page (by node order) and whether
// it holds a font prediction.
std::vector<std::pair<std::optional<std::string>, bool>> text_nodes_of(const json::Value& scene_json) {
  std::vector<std::pair<std::optional<std::string>, bool>> out;
  const auto& page = scene_json.find("scene")->find("pages")->as_object().at(0).value;
  for (const auto& node : page.find("nodes")->as_object()) {
    // Nodes without a "text" member, such as the source image, are passed over. A text that is
    // absent or null counts as none, which is different from an empty string, and a prediction
    // counts only when it is an object.
    const json::Value* text = node.value.find("kind")->find("text");
    if (!text) continue;
    const json::Value* content = text->find("text");
    const json::Value* prediction = text->find("fontPrediction");
    out.emplace_back(content && content->is_string() ? std::optional(content->as_string()) : std::nullopt,
                     prediction && prediction->is_object());
  }
  return out;
}

TEST_F(PipelineRoutes, RecognitionAndFontDetectionEndToEndUndoneStepByStep) {
  auto models = ml::testing::TempHfCache::create();
  ASSERT_TRUE(models);
  ASSERT_TRUE(ml::manga_ocr::testing::add_synthetic_manga_ocr(*models, {}, 5));
  ASSERT_TRUE(ml::font_detector::testing::add_synthetic_font_detector(
      *models, ml::font_detector::FontBackboneKind::ResNet18, 5, 20));
  testing::DataRootOverride root(models->cache_dir().parent_path().parent_path());
  // The font engine's own network (ResNet50 at 512 pixels) costs seconds a
  // page; the same engine over a small network stands in for it.
  auto detector = ml::FontDetector::load(ml::cached_hf_files(models->cache_dir()), true,
                                         ml::font_detector::FontBackboneKind::ResNet18);
  ASSERT_TRUE(detector) << detector.error().to_string();
  {
    // Replaces the font engine under the registry's mutex, before the job that uses it starts.
    // Manga OCR is not replaced and loads its synthetic weights from the cache.
    std::unique_lock lock(app().engines().mutex);
    app().engines().by_id["glintpost-font-detection"] =
        std::make_shared<app::pipeline::engines::GlintpostFontEngine>(detector->with_input_side(64));
  }

  // Two text regions drawn by hand.
  ASSERT_NO_FATAL_FAILURE(open_page_with_text_regions(
      "Recognition", 80, 60, {core::Transform{4, 4, 40, 20, 0}, core::Transform{30, 30, 45, 25, 0}}, std::nullopt));
  auto before = json::parse(get("/scene.json").body);
  ASSERT_TRUE(before);
  ASSERT_EQ(text_nodes_of(*before).size(), 2u);

  // The list names recognition first, yet the font step runs first. The undo checks below depend
  // on that, so a change in how independent steps are ordered shows up there.
  const std::string id = start(R"({"steps":["manga-ocr","glintpost-font-detection"]})");
  EXPECT_EQ(wait_finished(id), (app::JobSummary{id, "pipeline", JobStatus::completed, std::nullopt}));
  auto after = json::parse(get("/scene.json").body);
  ASSERT_TRUE(after);
  const auto read = text_nodes_of(*after);
  ASSERT_EQ(read.size(), 2u);
  for (const auto& [text, predicted] : read) {
    EXPECT_TRUE(text) << "no text";
    EXPECT_TRUE(predicted) << "no font prediction";
  }

  // Each step's page batch is one undo. Steps that need nothing of each
  // other run in reverse list order, so recognition came last and goes first.
  EXPECT_EQ(post("/history/undo", "").status, 200);
  // After one undo the texts are gone and the font predictions remain, which shows that the two
  // steps were applied as separate entries and which of them came last.
  auto undone_once = json::parse(get("/scene.json").body);
  ASSERT_TRUE(undone_once);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(text_nodes_of(*undone_once)[i], std::pair(std::optional<std::string>(), true));
  EXPECT_EQ(post("/history/undo", "").status, 200);
  auto undone_twice = json::parse(get("/scene.json").body);
  ASSERT_TRUE(undone_twice);
  // Compares with the state read before the job, so the second undo has to remove the predictions
  // and may leave nothing else changed.
  EXPECT_EQ(text_nodes_of(*undone_twice), text_nodes_of(*before));
}

TEST_F(PipelineRoutes, LineRecognitionEndToEndOnSyntheticWeightsUndoneInOneStep) {
  auto models = ml::testing::TempHfCache::create();
  ASSERT_TRUE(models);
  // The second argument is left at its defaults, and the engine is not replaced in this test, so
  // it loads through its ordinary path from the cache.
  ASSERT_TRUE(ml::mit48px_ocr::testing::add_synthetic_mit48px(*models, {}));
  testing::DataRootOverride root(models->cache_dir().parent_path().parent_path());

  // Two text regions drawn by hand, with a text of their own.
  ASSERT_NO_FATAL_FAILURE(open_page_with_text_regions(
      "Lines", 96, 64, {core::Transform{4, 8, 36, 20, 0}, core::Transform{44, 30, 48, 24, 0}}, "hand made"));
  auto before = json::parse(get("/scene.json").body);
  ASSERT_TRUE(before);

  const std::string id = start(R"({"steps":["mit48px-ocr"]})");
  EXPECT_EQ(wait_finished(id), (app::JobSummary{id, "pipeline", JobStatus::completed, std::nullopt}));
  auto after = json::parse(get("/scene.json").body);
  ASSERT_TRUE(after);
  const auto read = text_nodes_of(*after);
  ASSERT_EQ(read.size(), 2u);
  for (const auto& [text, predicted] : read) {
    ASSERT_TRUE(text) << "no text";
    // What synthetic weights read is arbitrary, so the test asks only that each node has a text
    // and that it is no longer the one typed by hand.
    EXPECT_NE(*text, "hand made");
  }

  // One undo takes every node's text back.
  EXPECT_EQ(post("/history/undo", "").status, 200);
  auto undone = json::parse(get("/scene.json").body);
  ASSERT_TRUE(undone);
  EXPECT_EQ(text_nodes_of(*undone), text_nodes_of(*before));
}

}  // namespace
}  // namespace velumi::rpc

namespace velumi::rpc {
namespace {

TEST_F(PipelineRoutes, RendererWritesTheRenderedLayerThatExportReturns) {
  ASSERT_EQ(post("/projects", R"({"name":"Rendered"})").status, 200);
  image::DecodedImage page{40, 30, image::kRgba8, std::vector<std::uint8_t>(40 * 30 * 4, 255)};
  // Colours vary from pixel to pixel and the alpha stays 255, so a shifted row or exchanged
  // channels would show in the byte comparison at the end, which a plain white page could not
  // reveal.
  for (std::size_t i = 0; i < page.pixels.size(); ++i)
    if (i % 4 != 3) page.pixels[i] = static_cast<std::uint8_t>((i * 13) % 256);
  ASSERT_NO_FATAL_FAILURE(upload_page(page));

  // No translated text: the page still gets its rendered image, the source as it is.
  const std::string id = start(R"({"steps":["velumi-renderer"]})");
  EXPECT_EQ(wait_finished(id).status, JobStatus::completed);
  auto scene = json::parse(get("/scene.json").body);
  ASSERT_TRUE(scene);
  EXPECT_EQ(node_kinds(*scene), (std::vector<std::string>{"image:source", "image:rendered"}));
  const auto& node = scene->find("scene")->find("pages")->as_object().at(0).value.find("nodes")->as_object().at(1);
  const std::string blob = node.value.find("kind")->find("image")->find("blob")->as_string();
  auto layer = get("/blobs/" + blob);
  ASSERT_EQ(layer.status, 200);
  // With a single page the export's reply is the picture itself, so the body can be written to a
  // file as a PNG without unpacking.
  testing::Reply png = post("/projects/current/export", R"({"format":"rendered"})");
  ASSERT_EQ(png.status, 200) << png.body;

  // Read by an independent decoder: the export is the layer, pixel for pixel, and the layer the page.
  ScratchDir dir;
  app::testing::write_text(dir.path() / "layer.webp", layer.body);
  app::testing::write_text(dir.path() / "export.png", png.body);
  // Built with an explicit length because pixel data contains zero bytes, at which a string made
  // from a bare pointer would end.
  std::string raw(reinterpret_cast<const char*>(page.pixels.data()), page.pixels.size());
  app::testing::write_text(dir.path() / "page.rgba", raw);
  // The last comparison sets the decoded WebP layer against the raw page bytes, so it holds only
  // if the layer was stored without loss.
  const std::string checked = app::testing::run_python(dir.path(), R"(import sys, os
from PIL import Image
folder = sys.argv[1]
layer = Image.open(os.path.join(folder, "layer.webp")).convert("RGBA")
exported = Image.open(os.path.join(folder, "export.png"))
page = open(os.path.join(folder, "page.rgba"), "rb").read()
print(exported.format, exported.size == layer.size, exported.convert("RGBA").tobytes() == layer.tobytes(), layer.tobytes() == page))",
                                                       dir.path().string());
  // Cuts the line break that print adds. If the output held nothing but line breaks,
  // find_last_not_of would give npos, npos + 1 wraps to 0, and the comparison fails on an empty
  // string.
  EXPECT_EQ(checked.substr(0, checked.find_last_not_of("\n") + 1), "PNG True True True");
}

// --- Inpainting ---------------------------------------------------------------

image::DecodedImage grey_box(std::uint32_t w, std::uint32_t h, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                             std::uint32_t y1) {
  // A black mask with a white box whose right and lower edges are not included: 30, 20, 50, 30
  // sets 20 × 10 = 200 pixels. A box of four zeros leaves the mask black. The box has to lie
  // within the image, since the loops do not clip it.
  image::DecodedImage mask{w, h, image::kGrey8, std::vector<std::uint8_t>(std::size_t(w) * h, 0)};
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) mask.pixels[std::size_t(y) * w + x] = 255;
  return mask;
}

std::string png_bytes(const image::DecodedImage& img) {
  auto png = image::encode_png(img);
  // A function that returns a value cannot use ASSERT, so a failed encoding is recorded here and
  // an empty string goes back to the caller.
  EXPECT_TRUE(png);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

// The page's inpainted image, decoded; none when the page has no such node.
std::optional<image::DecodedImage> inpainted_image(const std::function<std::string(const std::string&)>& blob_of,
                                                   const json::Value& scene_json) {
  // A free function cannot reach the fixture's requests, so the caller passes in how to fetch a
  // blob. The first image with the inpainted role is decoded and brought to RGBA, the layout that
  // differing_pixels expects. A picture that does not decode is recorded as a failure and then
  // treated like a missing one.
  const auto& page = scene_json.find("scene")->find("pages")->as_object().at(0).value;
  for (const auto& node : page.find("nodes")->as_object()) {
    const json::Value* image = node.value.find("kind")->find("image");
    if (!image || image->find("role")->as_string() != "inpainted") continue;
    const std::string body = blob_of(image->find("blob")->as_string());
    auto decoded =
        image::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    EXPECT_TRUE(decoded) << decoded.error().to_string();
    if (decoded) return image::to_rgba8(*decoded);
  }
  return std::nullopt;
}

// Pixels (RGB) that differ between two RGBA images of one size: inside the
// box, and outside it.
std::pair<std::size_t, std::size_t> differing_pixels(const image::DecodedImage& a, const image::DecodedImage& b,
                                                     std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                                                     std::uint32_t y1) {
  std::pair<std::size_t, std::size_t> counts{0, 0};
  for (std::uint32_t y = 0; y < a.height; ++y)
    for (std::uint32_t x = 0; x < a.width; ++x) {
      // The size is taken from `a` alone and the same offset is used for both buffers, so the
      // images must be equally large and hold four bytes a pixel. The alpha byte is not compared.
      const std::size_t i = (std::size_t(y) * a.width + x) * 4;
      if (a.pixels[i] == b.pixels[i] && a.pixels[i + 1] == b.pixels[i + 1] && a.pixels[i + 2] == b.pixels[i + 2])
        continue;
      (x >= x0 && x < x1 && y >= y0 && y < y1 ? counts.first : counts.second) += 1;
    }
  return counts;
}

TEST_F(PipelineRoutes, InpaintingEnginesEndToEndOnSyntheticWeights) {
  auto models = ml::testing::TempHfCache::create();
  ASSERT_TRUE(models);
  // The same dimensions go into writing the weights and into load_from below; they have to agree
  // for the tensors in the file to fit the network being built.
  const ml::lama::LamaDims tiny{.base_channels = 4, .block_count = 1};
  ASSERT_TRUE(ml::lama::testing::add_synthetic_lama(*models, tiny, 5));
  const ml::aot_inpainting::AotInpaintingConfig aot{.model_type = "manga-image-translator-aot",
                                                    .input_channels = 4,
                                                    .output_channels = 3,
                                                    .base_channels = 2,
                                                    .num_blocks = 1,
                                                    .dilation_rates = {1, 2, 4, 8},
                                                    .pad_multiple = 8,
                                                    .default_max_side = 1024};
  ASSERT_TRUE(ml::aot_inpainting::testing::add_synthetic_aot(*models, aot, 5));
  testing::DataRootOverride root(models->cache_dir().parent_path().parent_path());
  // The AOT engine loads through its own loader from the cache; LaMa's
  // published widths would make a 100 MB file, so the loader reads a narrow one.
  auto lama = app::pipeline::engines::LamaEngine::load_from(ml::cached_hf_files(models->cache_dir()), true, tiny);
  ASSERT_TRUE(lama) << lama.error().to_string();
  // The generative one likewise: the registry's loader would build the
  // model's full-width autoencoder (its loading is tested with the engine).
  ASSERT_TRUE(ml::testing::add_synthetic_flux2(*models, 5));
  auto flux = app::pipeline::engines::Flux2KleinEngine::load_from(ml::cached_hf_files(models->cache_dir()), true,
                                                                  ml::testing::synthetic_flux2_load_options());
  ASSERT_TRUE(flux) << flux.error().to_string();
  {
    // Only these two are put in place by hand. The AOT engine is absent from the registry here and
    // gets loaded by the job itself, from the configuration and weights written above.
    std::unique_lock lock(app().engines().mutex);
    app().engines().by_id["lama-manga"] = std::shared_ptr<app::pipeline::Engine>(std::move(*lama));
    app().engines().by_id["flux2-klein"] = std::shared_ptr<app::pipeline::Engine>(std::move(*flux));
  }

  ASSERT_EQ(post("/projects", R"({"name":"Inpainting"})").status, 200);
  image::DecodedImage page{96, 64, image::kRgb8, std::vector<std::uint8_t>(96 * 64 * 3)};
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 11) % 256);
  ASSERT_NO_FATAL_FAILURE(upload_page(page));
  // The engines' results come back as RGBA, so the RGB page is converted once to have a reference
  // of the same layout.
  const image::DecodedImage source = image::to_rgba8(page);
  const std::string page_path = "/pages/" + app().current_project()->scene().pages.begin()->key.to_string();
  const auto blob_of = [&](const std::string& blob) {
    auto reply = get("/blobs/" + blob);
    EXPECT_EQ(reply.status, 200);
    return reply.body;
  };

  // Runs the steps to their end and returns the first warning's message, or an empty string when
  // there was none. The runs it is used for fail for want of a mask and add no inpainted image, so
  // they need no undo.
  auto warning_of = [&](const std::string& steps) {
    const std::string id = start(R"({"steps":)" + steps + "}");
    wait_finished(id);
    for (const auto& event : events_of(id))
      if (auto* w = std::get_if<JobWarning>(&event)) return w->message;
    return std::string();
  };
  // The requirements are met one at a time: without masks the Segment mask is asked for, and with
  // it stored the Bubble mask is. The bubble mask sent next is entirely black, so its presence is
  // enough even when it marks no balloon.
  EXPECT_EQ(warning_of(R"(["lama-manga"])"), "no Segment mask on page");
  ASSERT_EQ(put(page_path + "/masks/segment", png_bytes(grey_box(96, 64, 30, 20, 50, 30))).status, 200);
  EXPECT_EQ(warning_of(R"(["aot-inpainting"])"), "no Bubble mask on page");
  ASSERT_EQ(put(page_path + "/masks/bubble", png_bytes(grey_box(96, 64, 0, 0, 0, 0))).status, 200);
  // The page by now holds the source and two masks at 0 to 2, so index 3 puts the text node at the
  // end. Its box reaches from (28, 18) to (54, 32) and so surrounds the lettering in the segment
  // mask.
  const core::Op text = core::Op::AddNode{
      .page = app().current_project()->scene().pages.begin()->key,
      .node = core::Node{core::NodeId::generate(), core::Transform{28, 18, 26, 14, 0}, true, core::TextData{}},
      .at = 3};
  ASSERT_EQ(post("/history/apply", core::protocol::op_to_json(text)).status, 200);

  // Each engine's mask lies in its box: the lettering grown by at most 8
  // pixels for the networks, the text box grown by at most 12 for the
  // generative model.
  struct Inpainter {
    const char* engine;
    std::uint32_t x0, y0, x1, y1;
  };
  // The lettering spans 30 to 50 across and 20 to 30 down; grown by 8 that is 22 to 58 and 12 to
  // 38. The text box spans 28 to 54 and 18 to 32; grown by 12 that is 16 to 66 and 6 to 44.
  for (const auto& [engine, x0, y0, x1, y1] : {Inpainter{"lama-manga", 22, 12, 58, 38},
                                               Inpainter{"aot-inpainting", 22, 12, 58, 38},
                                               Inpainter{"flux2-klein", 16, 6, 66, 44}}) {
    SCOPED_TRACE(engine);
    const std::string id = start(fmt::format(R"({{"steps":["{}"]}})", engine));
    EXPECT_EQ(wait_finished(id), (app::JobSummary{id, "pipeline", JobStatus::completed, std::nullopt}));
    auto scene = json::parse(get("/scene.json").body);
    ASSERT_TRUE(scene);
    const auto kinds = node_kinds(*scene);
    EXPECT_EQ(std::ranges::count(kinds, std::string("image:inpainted")), 1);
    auto inpainted = inpainted_image(blob_of, *scene);
    ASSERT_TRUE(inpainted);
    ASSERT_EQ(inpainted->width, 96u);
    ASSERT_EQ(inpainted->height, 64u);
    // Both counts matter: a change inside shows that the engine really painted, and none outside
    // shows that the rest of the page came through exactly, including its way through the stored
    // image format.
    const auto [inside, outside] = differing_pixels(*inpainted, source, x0, y0, x1, y1);
    EXPECT_GT(inside, 0u);
    EXPECT_EQ(outside, 0u);
    // One undo takes it back.
    EXPECT_EQ(post("/history/undo", "").status, 200);
    auto undone = json::parse(get("/scene.json").body);
    ASSERT_TRUE(undone);
    // The undo also sets up the next pass, which has to start from the untouched source: an
    // inpainted image left behind would be counted as changes against it.
    EXPECT_FALSE(inpainted_image(blob_of, *undone));
  }

  // The repair brush redraws only its box, from the source while the page
  // has no inpainted image yet. The route answers when the engine is done,
  // which on a loaded machine can take longer than the client's usual wait.
  auto client = running_.client();
  client.set_read_timeout(120, 0);
  for (const char* engine : {"lama-manga", "flux2-klein"}) {
    SCOPED_TRACE(engine);
    auto brushed = reply_of(client.Put(
        "/api/v1" + page_path + "/masks/brushInpaint?pipeline=" + engine + "&x=30&y=20&width=8&height=6",
        png_bytes(grey_box(96, 64, 30, 20, 38, 26)), "application/json"));
    ASSERT_EQ(brushed.status, 200) << brushed.body;
    auto scene = json::parse(get("/scene.json").body);
    ASSERT_TRUE(scene);
    auto repaired = inpainted_image(blob_of, *scene);
    ASSERT_TRUE(repaired);
    // The box from (30, 20) to (38, 26) is the x, y, width and height of the request, 48 pixels in
    // all. No growth is allowed for this time: the brush may not change a pixel beyond the box it
    // was given.
    const auto [inside, outside] = differing_pixels(*repaired, source, 30, 20, 38, 26);
    EXPECT_GT(inside, 0u);
    EXPECT_EQ(outside, 0u);
    // Takes the repair back before the other engine has its turn, so that one too paints on the
    // source and is compared with it.
    EXPECT_EQ(post("/history/undo", "").status, 200);
  }
}

}  // namespace
}  // namespace velumi::rpc
