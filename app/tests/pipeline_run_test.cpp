// The pipeline job over a real project with fake engines: progress
// percentages, step failures and the pages they skip, labels and one batch
// per engine and page, cancellation with its batches kept and undoable, load
// failures tried again, and the end state of every way a run can end.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/pipeline/job/job_event_sinks.h"
#include "app/pipeline/job/pipeline_run.h"
#include "app/project/project.h"
#include "app/tests/support/data_root_override.h"
#include "app/tests/support/project_test_support.h"
#include "base/log/log.h"

namespace velumi::app::pipeline {
namespace {
using namespace velumi::app::testing;
using core::testing::pid;

// What the fake engines do, set by each test. The loaders are plain
// function pointers, so the behaviour lives here rather than in captures.
struct FakeWorld {
  // Engines are loaded on a thread of their own, so the loaders and the runs take this lock before
  // they change the records.
  std::mutex mutex;
  std::vector<std::string> runs;          // "{engine}@{page}" in run order
  std::map<std::string, int> loads;       // loader calls per engine
  // Counts down with each failed load, so a value of 1 makes the first load fail and the second
  // succeed.
  std::map<std::string, int> load_failures_left;
  // Failures are tied to an engine and a page, so one engine can fail on page 1 and work on page
  // 2.
  std::set<std::pair<std::string, core::PageId>> run_failures;
  std::set<std::string> returns_nothing;
  std::set<std::string> returns_refused_op;  // an op the scene refuses
  std::set<std::string> falls_short;         // reports part of its work undone
  int cancel_after_runs = -1;             // sets the flag after this many runs
  std::vector<std::size_t> seen_nodes;    // nodes on the run's page in its snapshot
  std::function<void()> during_load;      // an edit made while an engine loads
  // The same flag the job under test reads; while it is null the fake engines cannot cancel
  // anything.
  std::shared_ptr<std::atomic<bool>> cancel;

  // The object outlives each test, so it must be reset before a test sets its behaviour. The
  // cancel flag is dropped too and has to be attached again if the test needs it.
  void reset() {
    std::lock_guard lock(mutex);
    runs.clear();
    loads.clear();
    load_failures_left.clear();
    run_failures.clear();
    returns_nothing.clear();
    returns_refused_op.clear();
    falls_short.clear();
    cancel_after_runs = -1;
    seen_nodes.clear();
    during_load = nullptr;
    cancel.reset();
  }
};
FakeWorld world;

// Each run adds one text node naming the engine at the bottom of the page.
class FakeEngine final : public Engine {
 public:
  explicit FakeEngine(std::string id) : id_(std::move(id)) {}

  // The order matters: the run is recorded and the cancel flag raised before a failure is
  // returned, so a single run can both cancel the job and fail. A shortfall is only reported and
  // does not stop the node from being returned.
  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override {
    std::lock_guard lock(world.mutex);
    // A page id prints as 36 characters, so cutting the first 34 leaves the last two digits: page
    // 1 gives fake-ocr@01.
    world.runs.push_back(fmt::format("{}@{}", id_, ctx.page.to_string().substr(34)));
    world.seen_nodes.push_back(ctx.scene.page(ctx.page)->nodes.size());
    // An exact match, so the flag is raised by that one run only. The default of -1 never matches,
    // as the list already holds this run.
    if (world.cancel && static_cast<int>(world.runs.size()) == world.cancel_after_runs) world.cancel->store(true);
    if (world.run_failures.contains({id_, ctx.page}))
      return fail(Error("model said no").context(fmt::format("failed to run `{}`", id_)));
    // Success with no operations, which the job must treat as a finished unit and not as a
    // failure.
    if (world.returns_nothing.contains(id_)) return std::vector<core::Op>{};
    if (world.falls_short.contains(id_)) ctx.report_shortfall(Error("1 block left without a result"));
    // The id is generated on the spot and so names no node of the page, which is why the scene
    // refuses the removal.
    if (world.returns_refused_op.contains(id_))
      return std::vector<core::Op>{core::Op::RemoveNode{.page = ctx.page, .id = core::NodeId::generate(), .prev_node = {}, .prev_index = 0}};
    core::TextData data;
    data.detector = id_;
    // The new node goes in at index 0, so it does not depend on how many nodes the page already
    // has.
    return std::vector<core::Op>{
        core::Op::AddNode{.page = ctx.page,
                          .node = core::Node{core::NodeId::generate(), {}, true, std::move(data)},
                          .at = 0}};
  }

 private:
  std::string id_;
};

// The engine id is a template argument, so each engine gets a function of its own that fits a
// plain function pointer. The id must therefore be a named array such as kDetect and not a string
// literal.
template <const char* Id>
Result<std::unique_ptr<Engine>> fake_load(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  // Called before the lock is taken, so the hook may take it itself, and before the load is
  // counted, so it still sees the counts of earlier loads only.
  if (world.during_load) world.during_load();
  std::lock_guard lock(world.mutex);
  // Failed attempts are counted as well, which lets tests tell a retry from a cache hit.
  ++world.loads[Id];
  // The lookup creates a zero entry for an engine without one, so such an engine loads at once.
  if (int& left = world.load_failures_left[Id]; left > 0) {
    --left;
    return fail("weights of `{}` are missing", Id);
  }
  return std::make_unique<FakeEngine>(Id);
}

constexpr char kDetect[] = "fake-detect";
constexpr char kOcr[] = "fake-ocr";
constexpr char kTranslate[] = "fake-translate";
constexpr ArtifactKind kBoxes[] = {ArtifactKind::TextBoxes};
constexpr ArtifactKind kText[] = {ArtifactKind::OcrText};
constexpr ArtifactKind kTranslations[] = {ArtifactKind::Translations};
// The needs and produces of the three engines form a chain from boxes to text to translations, and
// that chain is what fixes their order in a job.
const EngineInfo detect_info{.id = kDetect, .name = "D", .needs = {}, .produces = kBoxes, .load = fake_load<kDetect>};
const EngineInfo ocr_info{.id = kOcr, .name = "O", .needs = kBoxes, .produces = kText, .load = fake_load<kOcr>};
const EngineInfo translate_info{
    .id = kTranslate, .name = "T", .needs = kText, .produces = kTranslations, .load = fake_load<kTranslate>};

// Stands in for the built-in registry, so an id other than the three fakes is an error with the
// given text.
Result<const EngineInfo*> fake_lookup(std::string_view id) {
  for (const EngineInfo* info : {&detect_info, &ocr_info, &translate_info})
    if (info->id == id) return info;
  return fail("unknown engine: {}", id);
}

// Listed out of order on purpose: the job orders them detect, ocr, translate.
const std::vector<std::string> kThreeSteps = {kTranslate, kDetect, kOcr};

// Each test gets a new project with two empty pages, an empty engine cache and a lowered cancel
// flag. The callbacks from inputs() collect progress and warnings in the fixture for the checks.
class PipelineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    world.reset();
    auto created = Project::create(scratch_.path() / "p.vlmproj", "pipeline");
    ASSERT_TRUE(created) << created.error().to_string();
    project_ = *created;
    // Adding the pages makes two history entries of its own, which show up below the job's batches
    // when a test undoes everything.
    for (std::uint8_t n : {1, 2}) ASSERT_TRUE(project_->apply(add_page_op(n, n - 1)));
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    // The fake engines and the job share one flag, so an engine can press Stop in the middle of
    // its own run.
    world.cancel = cancel_;
  }

  // The callbacks capture the fixture and the cache is passed by address, so the inputs must not
  // outlive the test.
  PipelineRunInputs inputs() {
    PipelineRunInputs in;
    in.project = project_;
    in.cancel = cancel_;
    // The cache belongs to the fixture, so a second run in the same test finds the engines the
    // first one loaded.
    in.engine_cache = &cache_;
    in.lookup = fake_lookup;
    in.progress = [this](ProgressUpdate update) { progress_.push_back(std::move(update)); };
    in.warnings = [this](StepWarning warning) { warnings_.push_back(std::move(warning)); };
    return in;
  }

  // Without a page list the job covers every page of the project.
  std::expected<std::uint32_t, PipelineRunError> run(std::vector<std::string> steps,
                                                     std::optional<std::vector<core::PageId>> pages = std::nullopt) {
    return run_pipeline(inputs(), PipelineJobRequest{.steps = std::move(steps), .pages = std::move(pages)});
  }

  std::vector<int> percents() const {
    std::vector<int> out;
    for (const ProgressUpdate& u : progress_) out.push_back(u.percent);
    return out;
  }

  // The labels of every batch in the history, newest first, by undoing all.
  std::vector<std::string> undo_all_labels() {
    // This empties the history, so it has to come after the checks that need the job's result in
    // the scene.
    std::vector<std::string> labels;
    while (true) {
      auto step = project_->undo();
      EXPECT_TRUE(step);
      // Stops at the end of the history, which is a success holding nothing, and also on an error,
      // which would otherwise repeat for ever.
      if (!step || !*step) break;
      auto* batch = (*step)->op.get_if<core::Op::Batch>();
      labels.push_back(batch ? batch->label : "not a batch");
    }
    return labels;
  }

  // Must match the job's label text exactly, with the full page id and not the two digits used in
  // the run records.
  std::string label(std::string_view engine, std::uint8_t page) {
    return fmt::format("undo: {}: page {}", engine, pid(page).to_string());
  }

  // Members are destroyed in reverse order, so the fixture lets go of the project before the
  // directory it lies in.
  ScratchDir scratch_;
  std::shared_ptr<Project> project_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  App::Engines cache_;
  std::vector<ProgressUpdate> progress_;
  std::vector<StepWarning> warnings_;
};

// Two pages with three engines make six units. A report comes before each unit, and a last one
// closes the run.
TEST_F(PipelineRun, TwoPagesThreeEnginesReportEveryUnitAndBatchEachResult) {
  auto result = run(kThreeSteps);
  ASSERT_TRUE(result) << result.error().error.to_string();
  EXPECT_EQ(*result, 0u);
  // The percentage is units done * 100 / 6, cut to a whole number: one unit gives 16, two give 33,
  // four give 66.
  EXPECT_EQ(percents(), (std::vector<int>{0, 16, 33, 50, 66, 83, 100}));
  // The fifth report: page index 1 and step index 1 mean 1 * 3 + 1 = 4 units done, hence 66. The
  // indices count from 0, the totals from 1.
  EXPECT_EQ(progress_[4], (ProgressUpdate{.step_id = kOcr,
                                          .current_step_index = 1,
                                          .total_steps = 3,
                                          .current_page = 1,
                                          .total_pages = 2,
                                          .step = PipelineStep::Ocr,
                                          .percent = 66}));
  // The closing report names no step but keeps the indices of the last unit.
  EXPECT_EQ(progress_.back(), (ProgressUpdate{.step_id = "",
                                              .current_step_index = 2,
                                              .total_steps = 3,
                                              .current_page = 1,
                                              .total_pages = 2,
                                              .step = std::nullopt,
                                              .percent = 100}));
  // A page goes through all its steps before the next page starts.
  EXPECT_EQ(world.runs, (std::vector<std::string>{"fake-detect@01", "fake-ocr@01", "fake-translate@01",
                                                  "fake-detect@02", "fake-ocr@02", "fake-translate@02"}));
  // One load per engine serves both pages.
  EXPECT_EQ(world.loads, (std::map<std::string, int>{{kDetect, 1}, {kOcr, 1}, {kTranslate, 1}}));
  EXPECT_TRUE(warnings_.empty());
  // Newest first: three batches for page 2, three for page 1, then the two operations that added
  // the pages, which are not batches.
  EXPECT_EQ(undo_all_labels(),
            (std::vector<std::string>{label(kTranslate, 2), label(kOcr, 2), label(kDetect, 2), label(kTranslate, 1),
                                      label(kOcr, 1), label(kDetect, 1), "not a batch", "not a batch"}));
}

// Only the failure itself is counted and warned about; the translate unit it prevents on page 1 is
// neither.
TEST_F(PipelineRun, AFailedStepSkipsTheRestOfItsPageOnly) {
  world.run_failures = {{kOcr, pid(1)}};
  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(capture);

  auto result = run(kThreeSteps);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 1u);
  // The 33 is missing: page 1's translate unit is never announced, and page 2 starts at its usual
  // 3 of 6 units, 50.
  EXPECT_EQ(percents(), (std::vector<int>{0, 16, 50, 66, 83, 100}));
  EXPECT_EQ(world.runs, (std::vector<std::string>{"fake-detect@01", "fake-ocr@01", "fake-detect@02", "fake-ocr@02",
                                                  "fake-translate@02"}));
  ASSERT_EQ(warnings_.size(), 1u);
  // The message puts the outer context first and the cause after it. The page index counts from 0.
  EXPECT_EQ(warnings_[0], (StepWarning{.step_id = kOcr,
                                       .message = "failed to run `fake-ocr`: model said no",
                                       .page_index = 0,
                                       .total_pages = 2}));
  EXPECT_TRUE(capture->contains(log::Level::warn, "pipeline step failed: failed to run `fake-ocr`: model said no"));
  EXPECT_EQ(undo_all_labels().size(), 4u + 2u);  // page 1's first batch, page 2's three, the two pages
}

// A step can end in a warning in four ways, and the log record of each must sit in the span of the
// step and page concerned. The last case repeats the first with a filter that keeps the spans
// closed.
TEST_F(PipelineRun, AStepFailureWarningCarriesItsRunAndStepSpans) {
  struct Case {
    const char* name;
    const char* filter;
    std::function<void()> arrange;
    bool spans_open;
  } cases[] = {
      {"the run fails", "info", [] { world.run_failures = {{kOcr, pid(1)}}; }, true},
      {"the load fails", "info", [] { world.load_failures_left[kOcr] = 1; }, true},
      {"the batch is refused", "info", [] { world.returns_refused_op = {kOcr}; }, true},
      {"the engine falls short", "info", [] { world.falls_short = {kOcr}; }, true},
      // Below the filter the spans do not open: the warning stands alone.
      {"the run fails, warnings only", "warn", [] { world.run_failures = {{kOcr, pid(1)}}; }, false},
  };
  for (const Case& c : cases) {
    world.reset();
    // The reset dropped the flag, so it is attached again for this case.
    world.cancel = cancel_;
    c.arrange();
    // Set before the job starts, because whether a span opens depends on the filter in force at
    // that moment.
    log::set_filter(c.filter);
    auto capture = std::make_shared<log::CaptureSink>();
    log::SinkGuard guard(capture);
    // With the fixture's cache the OCR engine would already be loaded after the first case, and
    // the load failure would never be reached.
    App::Engines fresh_cache;  // every case loads its engines
    PipelineRunInputs in = inputs();
    in.engine_cache = &fresh_cache;

    const JobOutcome outcome = run_pipeline_job(in, PipelineJobRequest{.steps = {kDetect, kOcr}, .pages = std::vector{pid(1)}});
    // Back to the usual level before the checks, so the next case and later tests do not inherit
    // the warnings-only filter.
    log::set_filter("info");
    EXPECT_EQ(outcome.status, JobStatus::completed_with_errors) << c.name;
    std::vector<std::string> warned;
    for (const log::Record& r : capture->records())
      if (r.level == log::Level::warn) warned.push_back(r.spans);
    // The doubled braces are format escapes; the text reads run:step{engine=fake-ocr page=...}.
    const std::string step = fmt::format("run:step{{engine=fake-ocr page={}}}", pid(1).to_string());
    // Comparing the whole list also proves that each case logs exactly one warning.
    EXPECT_EQ(warned, std::vector<std::string>{c.spans_open ? step : ""}) << c.name << "\n" << capture->all_text();
  }
}

// The load runs on a thread of its own and may serve several jobs: its
// records carry its span alone.
TEST_F(PipelineRun, AnEngineLoadsRecordsCarryItsOwnSpan) {
  // The record written during the load must not show the run and step spans of the job that asked
  // for it.
  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(capture);
  world.during_load = [] { log::info("velumi_ml::fake", "reading weights"); };
  run_pipeline_job(inputs(), PipelineJobRequest{.steps = {kDetect}, .pages = std::vector{pid(2)}});
  // Logged on the calling thread after the job, to show that no span of the job is left open
  // there.
  log::info("velumi_app::pipeline", "after the job");

  std::vector<std::string> chains;
  // The job writes records of its own, so only the two messages of this test are picked out.
  for (const log::Record& r : capture->records())
    if (r.message == "reading weights" || r.message == "after the job") chains.push_back(r.spans);
  EXPECT_EQ(chains, (std::vector<std::string>{
                        "engine_load{engine=fake-detect}",
                        "",
                    }))
      << capture->all_text();
}

// Page 1 meets the failed load and loses its OCR and translate steps. Page 2 asks for the engine
// again, and this time the load succeeds.
TEST_F(PipelineRun, ALoadFailureIsNotCachedAndIsTriedAgain) {
  world.load_failures_left[kOcr] = 1;
  auto result = run(kThreeSteps);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 1u);
  // One failed attempt for page 1 and one successful load for page 2.
  EXPECT_EQ(world.loads[kOcr], 2);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].message, "weights of `fake-ocr` are missing");
  // A failed load leaves the same gap in the percentages as a failed run: page 1's translate unit
  // is not announced.
  EXPECT_EQ(percents(), (std::vector<int>{0, 16, 50, 66, 83, 100}));
  EXPECT_TRUE(cache_.by_id.contains(kOcr));

  // The next job finds every engine cached.
  world.loads.clear();
  // With the counts cleared, a loader call for any of the three engines would leave an entry
  // behind.
  ASSERT_TRUE(run(kThreeSteps));
  EXPECT_TRUE(world.loads.empty());
}

TEST_F(PipelineRun, CancelEndsTheJobAndKeepsFinishedBatchesUndoable) {
  world.cancel_after_runs = 2;  // flag set while page 1's second unit runs
  // Run 1 is detect on page 1 and run 2 is OCR on page 1, which raises the flag while it is still
  // running.
  auto result = run(kThreeSteps);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled());
  // A cancelled job carries no error text, unlike a failed one.
  EXPECT_EQ(job_outcome(result), (JobOutcome{.status = JobStatus::cancelled, .error = std::nullopt}));
  EXPECT_EQ(percents(), (std::vector<int>{0, 16}));  // no report after the check that stopped it

  // The unit that was running when Stop came applied nothing; the one
  // before it stays, undoable.
  core::Scene scene = project_->scene();
  // The one node is from detect. OCR returned a node as well, but the flag was found raised before
  // it was applied.
  EXPECT_EQ(scene.page(pid(1))->nodes.size(), 1u);
  EXPECT_TRUE(scene.page(pid(2))->nodes.empty());
  auto undone = project_->undo();
  // The first undo must reach the detect batch directly, so the cancelled unit left no history
  // entry above it.
  ASSERT_TRUE(undone && *undone);
  EXPECT_EQ((*undone)->op.get_if<core::Op::Batch>()->label, label(kDetect, 1));
  EXPECT_TRUE(project_->scene().page(pid(1))->nodes.empty());
}

TEST_F(PipelineRun, CancelDuringAUnitDiscardsItsResultEvenWhenItFailedOrWasTheLast) {
  struct Case {
    std::string name;
    int cancel_after_runs;
    bool run_fails;
    std::size_t page_2_nodes_added;
  };
  // Run 6 is translate on page 2: detect and OCR have added their two nodes there, and translate's
  // is discarded. Run 4 is detect on page 2, which raises the flag and then fails, so that page
  // gains nothing.
  const Case cases[] = {
      {"last unit", 6, false, 2},
      {"failing unit", 4, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake engines compare the length of this list with cancel_after_runs, so it must start
    // empty for each case.
    world.runs.clear();
    world.run_failures.clear();
    progress_.clear();
    warnings_.clear();
    // The previous case left the flag raised, which would stop this run at its first check.
    cancel_->store(false);
    // The project carries over from case to case, so the nodes are compared with the count before
    // the run.
    const std::size_t page_2_before = project_->scene().page(pid(2))->nodes.size();
    world.cancel_after_runs = c.cancel_after_runs;
    if (c.run_fails) world.run_failures.insert({kDetect, pid(2)});
    auto result = run(kThreeSteps);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().cancelled());
    EXPECT_TRUE(warnings_.empty());  // a stopped unit is not a failed step
    EXPECT_EQ(project_->scene().page(pid(2))->nodes.size(), page_2_before + c.page_2_nodes_added);
    // A cancelled run sends no closing report, even when its last unit had already run.
    EXPECT_NE(percents().back(), 100);
  }
}

TEST_F(PipelineRun, ALoadThatFailsAfterAStopEndsTheJobCancelledWithoutAWarning) {
  world.load_failures_left[kDetect] = 1;
  // The hook runs inside the loader before the failure is returned, so by the time the job sees
  // the error the flag is up.
  world.during_load = [this] { cancel_->store(true); };
  auto result = run({kDetect}, std::vector{pid(1)});  // one page: no later check would stop it
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled());
  EXPECT_TRUE(warnings_.empty());
}

// A shortfall counts as a failed step, one for each of the two pages, although the engine's node
// is still applied.
TEST_F(PipelineRun, EngineShortfallIsAWarningAndTheBatchStillApplies) {
  world.falls_short = {kDetect};
  auto result = run({kDetect});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 2u);
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0].step_id, kDetect);
  EXPECT_EQ(warnings_[0].message, "1 block left without a result");
  EXPECT_EQ(project_->scene().page(pid(1))->nodes.size(), 1u);
  EXPECT_EQ(job_outcome(result).status, JobStatus::completed_with_errors);
}

// None of these cases is an error, and each run ends with a report of 100, even with nothing to
// do.
TEST_F(PipelineRun, EdgeCasesOfPagesAndSteps) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::optional<std::vector<core::PageId>> pages;
    bool cancelled_before;
    std::vector<int> percents;
    std::vector<std::string> runs;
  };
  // For the unknown page there are 2 * 2 = 4 units. Its first unit is announced at 0 and the rest
  // are passed over, so page 2 starts at 2 of 4, 50, and goes on to 75. A repeated page counts as
  // two pages, so its second run starts at 50.
  const Case cases[] = {
      {"no steps", {}, std::nullopt, false, {100}, {}},
      {"no steps, cancel never read", {}, std::nullopt, true, {100}, {}},
      {"empty page list", {kDetect}, std::vector<core::PageId>{}, false, {100}, {}},
      {"unknown page skipped silently", {kDetect, kOcr}, std::vector{pid(7), pid(2)}, false, {0, 50, 75, 100},
       {"fake-detect@02", "fake-ocr@02"}},
      {"repeated page runs twice", {kDetect}, std::vector{pid(1), pid(1)}, false, {0, 50, 100},
       {"fake-detect@01", "fake-detect@01"}},
  };
  for (const Case& c : cases) {
    world.runs.clear();
    progress_.clear();
    // Set for every case, so the raised flag of the second one does not reach those after it.
    cancel_->store(c.cancelled_before);
    auto result = run(c.steps, c.pages);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(*result, 0u) << c.name;
    EXPECT_EQ(percents(), c.percents) << c.name;
    EXPECT_EQ(world.runs, c.runs) << c.name;
    EXPECT_TRUE(warnings_.empty()) << c.name;
  }
}

// The engine itself succeeds here; it is applying its batch that fails, which must have the same
// effect as a failed run.
TEST_F(PipelineRun, ARefusedBatchCountsItsUnitOnce) {
  world.returns_refused_op = {kDetect};
  auto result = run(kThreeSteps);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 2u);
  // Each page: the detect unit counted once, its two followers skipped.
  EXPECT_EQ(percents(), (std::vector<int>{0, 50, 100}));
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[1].page_index, 1u);
  // OCR and translate never run, since the detect result they build on was refused.
  EXPECT_EQ(world.runs, (std::vector<std::string>{"fake-detect@01", "fake-detect@02"}));
  // A refused batch leaves no trace on the page.
  EXPECT_TRUE(project_->scene().page(pid(1))->nodes.empty());
}

TEST_F(PipelineRun, RegisteredEnginesWithoutTheirModelFilesWarnAndTheJobGoesOn) {
  PipelineRunInputs in = inputs();
  in.lookup = {};  // the built-in registry
  // Points the model lookup at a folder without models for the length of this test, so a model the
  // user has downloaded cannot make the load succeed.
  DataRootOverride root(scratch_.path() / "empty-data-root");
  auto result = run_pipeline(in, PipelineJobRequest{.steps = {"flux2-klein"}});
  ASSERT_TRUE(result);
  // The load is tried again on each page and fails both times, so the two pages give two failures
  // and two warnings.
  EXPECT_EQ(*result, 2u);
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0].step_id, "flux2-klein");
  EXPECT_EQ(warnings_[0].message,
            "HF model file `unsloth/FLUX.2-klein-4B-GGUF/flux-2-klein-4b-Q4_K_M.gguf` is not in the local cache");
  EXPECT_EQ(percents(), (std::vector<int>{0, 50, 100}));
  // A failed load must not leave an entry, or a later job would not try again.
  EXPECT_TRUE(cache_.by_id.empty());
  EXPECT_EQ(job_outcome(result),
            (JobOutcome{.status = JobStatus::completed_with_errors, .error = "2 step(s) failed; see warnings for details"}));
}

// Checks how the two sinks turn the job's reports into application events, and in what order they
// reach the bus.
TEST_F(PipelineRun, EventSinksPublishRunningProgressAndWarnings) {
  auto bus = EventBus::create(16);
  bus->publish(events::LlmUnloaded{});  // takes number 0, which replay_since(0) leaves out
  world.run_failures = {{kOcr, pid(2)}};
  PipelineRunInputs in = inputs();
  in.progress = progress_event_sink(bus, "job-1");
  in.warnings = warning_event_sink(bus, "job-1");
  ASSERT_TRUE(run_pipeline(in, PipelineJobRequest{.steps = {kDetect, kOcr}}));

  std::vector<AppEvent> published;
  for (const auto& item : bus->replay_since(0)) published.push_back(item.second);
  // Two pages with two steps give four reports, and the single failure adds one warning.
  ASSERT_EQ(published.size(), 6u);  // four units, the warning, the final report
  // The report of the last unit, OCR on page 2: 3 of 4 units are done, 75.
  EXPECT_EQ(std::get<events::JobProgress>(published[3]),
            (events::JobProgress{.job_id = "job-1",
                                 .status = PipelineStatus{.state = PipelineStatus::State::running, .reason = {}},
                                 .step = app::PipelineStep::ocr,
                                 .current_page = 1,
                                 .total_pages = 2,
                                 .current_step_index = 1,
                                 .total_steps = 2,
                                 .overall_percent = 75}));
  // The warning comes after the report that announced its unit and before the closing one.
  EXPECT_EQ(std::get<events::JobWarning>(published[4]),
            (events::JobWarning{.job_id = "job-1",
                                .page_index = 1,
                                .total_pages = 2,
                                .step_id = kOcr,
                                .message = "failed to run `fake-ocr`: model said no"}));
  EXPECT_FALSE(std::get<events::JobProgress>(published[5]).step);
}

TEST_F(PipelineRun, EachRunSeesTheSceneAsItIsWhenTheRunStarts) {
  // An edit lands while the second engine loads: its run must see it next
  // to the first engine's node.
  world.during_load = [&] {
    // True only while OCR loads: detect's load is already counted and OCR's is not, as the hook
    // runs before the count. During detect's own load the map is still empty, so no edit is made
    // then.
    if (world.loads.size() == 1 && !world.loads.contains(kOcr))
      (void)project_->apply(core::Op::AddNode{.page = pid(1), .node = core::testing::text_node(core::testing::nid(9)), .at = 0});
  };
  ASSERT_TRUE(run({kDetect, kOcr}, std::vector{pid(1)}));
  // Detect sees an empty page. OCR sees two nodes, detect's and the one added during its load, so
  // the snapshot is taken after the load.
  EXPECT_EQ(world.seen_nodes, (std::vector<std::size_t>{0, 2}));
}

// An empty batch would give the user an undo step that changes nothing.
TEST_F(PipelineRun, EmptyResultsLeaveNoHistoryEntry) {
  world.returns_nothing = {kDetect, kOcr, kTranslate};
  const std::uint64_t epoch = project_->epoch();
  auto result = run(kThreeSteps);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0u);
  // The epoch would move if an operation were applied, so an equal value shows that the project
  // was not touched.
  EXPECT_EQ(project_->epoch(), epoch);
  EXPECT_EQ(percents(), (std::vector<int>{0, 16, 33, 50, 66, 83, 100}));
}

// The steps are resolved and checked as a whole first, so a bad list cannot leave a page half
// done.
TEST_F(PipelineRun, PreparationErrorsEndTheRunBeforeAnyPage) {
  struct Case {
    std::vector<std::string> steps;
    std::string error;
  };
  const Case cases[] = {
      {{kDetect, "LLM"}, "unknown engine: LLM"},
      {{kDetect, kOcr, kDetect}, "duplicate engine: fake-detect"},
  };
  // Both errors end as failed and not as completed with errors, and their text reaches the outcome
  // unchanged.
  for (const Case& c : cases) {
    auto result = run(c.steps);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().cancelled());
    EXPECT_EQ(result.error().error.to_string(), c.error);
    EXPECT_EQ(job_outcome(result), (JobOutcome{.status = JobStatus::failed, .error = c.error}));
  }
  // Not even the report of 0 is sent.
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(world.runs.empty());
}

// Through the application object: the job uses the App's engine cache, which
// keeps what loaded and nothing of what failed.
TEST(PipelineRunInApp, UsesTheApplicationEngineCache) {
  // This test has no fixture, so it clears what earlier tests left, including their cancel flag.
  world.reset();
  ScratchDir scratch;
  config::AppConfig config;
  config.data.path = scratch.path();
  auto app = App::create(std::move(config), nullptr, false, AppServices::create(), "0.0.0-test");
  ASSERT_TRUE(app) << app.error().to_string();
  auto project = (*app)->open_project(scratch.path() / "p.vlmproj", std::string("p"));
  ASSERT_TRUE(project) << project.error().to_string();
  ASSERT_TRUE((*project)->apply(add_page_op(1, 0)));
  world.load_failures_left[kOcr] = 1;

  PipelineRunInputs in = pipeline_inputs_from_app(**app, *project, std::make_shared<std::atomic<bool>>(false));
  // Only the lookup is replaced; the engine cache stays the one that came from the application.
  in.lookup = fake_lookup;
  EXPECT_EQ(run_pipeline_job(in, PipelineJobRequest{.steps = {kDetect, kOcr}}),
            (JobOutcome{.status = JobStatus::completed_with_errors, .error = "1 step(s) failed; see warnings for details"}));
  {
    // Held in a block of its own, so the lock is released before the second job adds the OCR
    // engine to this map.
    std::shared_lock lock((*app)->engines().mutex);
    EXPECT_TRUE((*app)->engines().by_id.contains(kDetect));
    EXPECT_FALSE((*app)->engines().by_id.contains(kOcr));
  }
  // The second job takes detect from the cache and loads OCR again, now without a failure, so it
  // completes cleanly.
  EXPECT_EQ(run_pipeline_job(in, PipelineJobRequest{.steps = {kDetect, kOcr}}),
            (JobOutcome{.status = JobStatus::completed, .error = std::nullopt}));
  // Detect was loaded once over both jobs, OCR twice: the failure and the retry.
  EXPECT_EQ(world.loads, (std::map<std::string, int>{{kDetect, 1}, {kOcr, 2}}));
  // Closed before the scratch directory goes out of scope, as the project lies in it.
  ASSERT_TRUE((*app)->close_project());
}

TEST(PipelineJobOutcome, EndStates) {
  using R = std::expected<std::uint32_t, PipelineRunError>;
  auto failed = [](Error e) { return R(std::unexpect, PipelineRunError{PipelineRunError::Kind::failed, std::move(e)}); };
  struct Case {
    std::string name;
    R result;
    JobOutcome expected;
  };
  // The count alone separates a clean end from one with errors. Among errors the kind decides and
  // not the message, and a failure keeps its whole chain of contexts, outermost first.
  const Case cases[] = {
      {"clean", R(0u), {JobStatus::completed, std::nullopt}},
      {"two failed steps", R(2u), {JobStatus::completed_with_errors, "2 step(s) failed; see warnings for details"}},
      {"cancelled", R(std::unexpect, PipelineRunError{PipelineRunError::Kind::cancelled, Error("cancelled")}),
       {JobStatus::cancelled, std::nullopt}},
      // A message that merely mentions the word is no cancellation.
      {"failure mentioning cancelled", failed(Error("download cancelled by the server")),
       {JobStatus::failed, "download cancelled by the server"}},
      {"failure with a chain", failed(Error("inner").context("failed to load `x`")),
       {JobStatus::failed, "failed to load `x`: inner"}},
  };
  for (const Case& c : cases) EXPECT_EQ(job_outcome(c.result), c.expected) << c.name;
}

}  // namespace
}  // namespace velumi::app::pipeline
