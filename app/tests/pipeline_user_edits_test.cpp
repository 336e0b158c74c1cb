// The user edits a page while a step runs on it: the step's engine holds
// its run, the test makes the edit through `Project::apply` (as the API's
// command route does), lets the engine go, and looks at what the step's
// batch did: the user's members stay, the step's other members and other
// blocks are patched, a block the user deleted stays deleted, and the note
// says how many blocks were left as edited. One undo then takes back the
// step alone.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/pipeline/job/pipeline_run.h"
#include "app/pipeline/job/user_edits.h"
#include "app/project/project.h"
#include "app/tests/support/project_test_support.h"

// Its own namespace: the helpers' short names stay clear of the other
// files of a unity batch.
namespace velumi::app::pipeline::edits_while_running {
namespace {
using namespace velumi::app::testing;
using core::testing::blob;
using core::testing::nid;
using core::testing::pid;

// What a step's engine sets on the block at `index` of its snapshot.
using StepPatch = std::function<core::TextDataPatch(std::size_t index, const core::TextData& seen)>;

// Patches every text node of its snapshot once the test lets it go.
class HeldPatchEngine final : public Engine {
 public:
  explicit HeldPatchEngine(StepPatch patch) : patch_(std::move(patch)) {}

  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override {
    entered.set_value();
    release.wait();
    std::vector<core::Op> ops;
    std::size_t index = 0;
    for (const auto& [id, node] : ctx.scene.page(ctx.page)->nodes)
      ops.push_back(core::Op::UpdateNode{
          .page = ctx.page,
          .id = id,
          .patch = core::NodePatch{.data = patch_(index++, std::get<core::TextData>(node.kind))},
          .prev = {}});
    return ops;
  }

  mutable std::promise<void> entered;
  std::shared_future<void> release;

 private:
  StepPatch patch_;
};

// A translation step and a render step after it, as Generate runs them.
constexpr char kStep[] = "held-step";
constexpr char kLaterStep[] = "held-later-step";
constexpr ArtifactKind kTranslations[] = {ArtifactKind::Translations};
constexpr ArtifactKind kSprites[] = {ArtifactKind::RenderedSprites};
Result<std::unique_ptr<Engine>> never_loaded(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return fail("the held engine waits in the cache");
}
const EngineInfo held_info{.id = kStep, .name = "Held", .needs = {}, .produces = kTranslations, .load = never_loaded};
const EngineInfo later_info{
    .id = kLaterStep, .name = "Later", .needs = kTranslations, .produces = kSprites, .load = never_loaded};

const core::NodeId kEdited = nid(1);
const core::NodeId kUntouched = nid(2);
const core::NodeId kDeleted = nid(3);

core::TextData block(int n) {
  core::TextData data;
  data.text = fmt::format("元のテキスト {}", n);
  data.translation = fmt::format("old line {}", n);
  data.style = core::TextStyle{.font_families = {"Old Face"}};
  return data;
}

core::TextData with_patch(core::TextData data, const core::TextDataPatch& patch) {
  core::Scene scene = core::testing::scene_with(
      {core::testing::page_with(pid(9), {core::Node{nid(9), {}, true, std::move(data)}})});
  core::Op op = core::Op::UpdateNode{.page = pid(9), .id = nid(9), .patch = core::NodePatch{.data = patch}, .prev = {}};
  EXPECT_TRUE(scene.apply(op));
  return std::get<core::TextData>(scene.page(pid(9))->nodes.find(nid(9))->kind);
}

const std::string kUsersLine = "My own line for block two";

core::TextDataPatch translation(std::string text) {
  core::TextDataPatch patch;
  patch.translation = std::move(text);
  return patch;
}
core::TextDataPatch source_text(std::string text) {
  core::TextDataPatch patch;
  patch.text = std::move(text);
  return patch;
}
core::TextDataPatch style(std::string family) {
  core::TextDataPatch patch;
  patch.style = core::TextStyle{.font_families = {std::move(family)}};
  return patch;
}
core::TextDataPatch font_prediction(float size) {
  core::TextDataPatch patch;
  patch.font_prediction = core::FontPrediction{.font_size_px = size};
  return patch;
}

// The members each step's engine writes.
core::TextDataPatch ocr(std::size_t i, const core::TextData&) {
  core::TextDataPatch patch = source_text(fmt::format("recognised {}", i));
  patch.confidence = 0.75f;
  return patch;
}
core::TextDataPatch translate(std::size_t i, const core::TextData&) {
  return translation(fmt::format("Hey there, friend number {}!", i));
}
core::TextDataPatch classify_font(std::size_t i, const core::TextData&) { return font_prediction(20.0f + i); }
core::TextDataPatch render(std::size_t i, const core::TextData& seen) {
  core::TextDataPatch patch;
  patch.sprite = blob(static_cast<char>('c' + i));
  patch.sprite_transform = core::Transform{1, 2, 3, 4, 0};
  patch.rendered_direction = core::TextDirection::vertical;
  if (seen.style) patch.style = *seen.style;
  return patch;
}

class PipelineUserEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each case of a table starts over with a project of its own.
    auto created = Project::create(scratch_.path() / fmt::format("p{}.vlmproj", projects_++), "edits");
    ASSERT_TRUE(created) << created.error().to_string();
    project_ = *created;
    core::Page page = core::testing::page_with(pid(1), {});
    for (auto [n, id] : std::initializer_list<std::pair<int, core::NodeId>>{{1, kEdited}, {2, kUntouched}, {3, kDeleted}})
      page.nodes.push_back(id, core::Node{id, core::Transform{5, 6, 70, 80, 0}, true, block(n)});
    ASSERT_TRUE(project_->apply(core::Op::AddPage{.page = std::move(page), .at = 0}));
  }

  // One step of a job and the edit the user makes while it runs.
  struct HeldStep {
    StepPatch patch;
    std::function<void()> edit;
  };

  // Runs the held steps on page 1 in one job (kStep, then kLaterStep);
  // each step's edit is made while its engine holds.
  std::expected<std::uint32_t, PipelineRunError> run_with_edits(std::vector<HeldStep> steps) {
    std::vector<std::string> ids;
    std::vector<std::promise<void>> releases(steps.size());
    std::vector<std::future<void>> entered;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      auto engine = std::make_shared<HeldPatchEngine>(std::move(steps[i].patch));
      engine->release = releases[i].get_future().share();
      entered.push_back(engine->entered.get_future());
      ids.emplace_back(i == 0 ? kStep : kLaterStep);
      cache_.by_id[ids.back()] = engine;
    }

    PipelineRunInputs in;
    in.project = project_;
    in.cancel = std::make_shared<std::atomic<bool>>(false);
    in.engine_cache = &cache_;
    in.lookup = [](std::string_view id) -> Result<const EngineInfo*> {
      return id == kStep ? &held_info : &later_info;
    };
    in.warnings = [this](StepWarning warning) { warnings_.push_back(std::move(warning)); };
    std::expected<std::uint32_t, PipelineRunError> result;
    std::thread job([&] { result = run_pipeline(in, PipelineJobRequest{.steps = ids, .pages = {}}); });
    bool held = true;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      held = held && entered[i].wait_for(std::chrono::minutes(2)) == std::future_status::ready;
      if (held) steps[i].edit();
      releases[i].set_value();
    }
    job.join();
    EXPECT_TRUE(held) << "an engine never started its run";
    return result;
  }

  std::expected<std::uint32_t, PipelineRunError> run_with_edit(StepPatch step, std::function<void()> edit) {
    return run_with_edits({HeldStep{std::move(step), std::move(edit)}});
  }

  void user_edit(const core::NodeId& id, core::TextDataPatch patch) {
    ASSERT_TRUE(project_->apply(
        core::Op::UpdateNode{.page = pid(1), .id = id, .patch = core::NodePatch{.data = std::move(patch)}, .prev = {}}));
  }
  void user_delete(const core::NodeId& id) {
    ASSERT_TRUE(project_->apply(core::Op::RemoveNode{.page = pid(1), .id = id, .prev_node = {}, .prev_index = 0}));
  }

  const core::Node* node(const core::NodeId& id) const {
    scene_ = project_->scene();
    const core::Page* page = scene_.page(pid(1));
    return page ? page->nodes.find(id) : nullptr;
  }
  std::optional<core::TextData> text_of(const core::NodeId& id) const {
    const core::Node* found = node(id);
    if (!found) return std::nullopt;
    return std::get<core::TextData>(found->kind);
  }

  ScratchDir scratch_;
  int projects_ = 0;
  std::shared_ptr<Project> project_;
  App::Engines cache_;
  std::vector<StepWarning> warnings_;
  mutable core::Scene scene_;
};

StepWarning note(std::uint32_t edited, std::string_view step = kStep) {
  return StepWarning{.step_id = std::string(step), .message = edits_kept_message(edited), .page_index = 0, .total_pages = 1};
}

TEST_F(PipelineUserEdits, EachStepKeepsWhatTheUserChangedWhileItRan) {
  struct Case {
    std::string_view name;
    StepPatch step;
    core::TextDataPatch users_edit;  // of the first block
    core::TextDataPatch step_still_sets;  // of the step's patch of that block
    std::uint32_t edited;
  };
  const core::TextDataPatch nothing;
  const Case cases[] = {
      // The recogniser's confidence still lands beside the user's source text.
      {"ocr text", ocr, source_text("My own source"), [] { core::TextDataPatch p; p.confidence = 0.75f; return p; }(), 1},
      {"translation", translate, translation(kUsersLine), nothing, 1},
      // The user's source is theirs, and a translation of the old one would
      // read as one of theirs: both stay as the user left them.
      {"translation over a source edit", translate, source_text("My own source"), nothing, 1},
      {"the user typed the step's own line", translate, translation("Hey there, friend number 0!"), nothing, 0},
      {"font", classify_font, font_prediction(99.0f), nothing, 1},
      // A sprite of the old translation would show a text the block no longer has.
      {"render over a translation edit", render, translation(kUsersLine), style("Old Face"), 1},
      {"render over a style edit", render, style("User Face"), nothing, 1},
      // The renderer does not read the source text: the sprite is still right.
      {"render over a source edit", render, source_text("My own source"), render(0, block(1)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    warnings_.clear();
    auto result = run_with_edit(c.step, [&] {
      user_edit(kEdited, c.users_edit);
      user_delete(kDeleted);
    });
    ASSERT_TRUE(result) << result.error().error.to_string();
    EXPECT_EQ(*result, 0u);

    const core::TextData users = with_patch(block(1), c.users_edit);
    EXPECT_EQ(text_of(kEdited), with_patch(users, c.step_still_sets));
    EXPECT_EQ(text_of(kUntouched), with_patch(block(2), c.step(1, block(2))));
    EXPECT_EQ(node(kDeleted), nullptr);
    EXPECT_EQ(warnings_, c.edited ? std::vector{note(c.edited)} : std::vector<StepWarning>{});

    // One undo takes back the step and leaves the user's edit.
    ASSERT_TRUE(project_->undo());
    EXPECT_EQ(text_of(kEdited), users);
    EXPECT_EQ(text_of(kUntouched), block(2));
    EXPECT_EQ(node(kDeleted), nullptr);
  }
}

TEST_F(PipelineUserEdits, TheNoteCountsEachEditedBlockOnce) {
  auto result = run_with_edit(render, [&] {
    user_edit(kEdited, translation(kUsersLine));
    user_edit(kEdited, style("User Face"));
    user_edit(kUntouched, translation("Mine too"));
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(warnings_, std::vector{note(2)});
  EXPECT_EQ(warnings_[0].message, "2 blocks were edited while the job ran and were left as edited");
  EXPECT_EQ(edits_kept_message(1), "1 block was edited while the job ran and was left as edited");
  EXPECT_EQ(text_of(kDeleted), with_patch(block(3), render(2, block(3))));
}

// Generate's translation leaves the user's block, and its render, which
// finds the user typing on, leaves it again: the job counts it once, and
// the render's note counts only the block it left first.
TEST_F(PipelineUserEdits, AJobCountsEachBlockOnceOverItsSteps) {
  auto result = run_with_edits({
      {translate, [&] { user_edit(kEdited, translation("My own")); }},
      {render, [&] {
         user_edit(kEdited, translation(kUsersLine));
         user_edit(kUntouched, style("User Face"));
       }},
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(warnings_, (std::vector{note(1), note(1, kLaterStep)}));
  EXPECT_EQ(text_of(kEdited), with_patch(block(1), translation(kUsersLine)));
  EXPECT_EQ(text_of(kUntouched), with_patch(with_patch(block(2), translate(1, block(2))), style("User Face")));
  EXPECT_EQ(text_of(kDeleted), with_patch(with_patch(block(3), translate(2, block(3))), render(2, block(3))));
}

// An edit made while an earlier step of the job ran is in the later step's
// snapshot: the job still knows it for the user's, as the job began with
// another value; what the user changed that the step reads, it reads.
TEST_F(PipelineUserEdits, AnEditMadeWhileAnEarlierStepRanStaysThroughTheLaterOne) {
  struct Case {
    std::string_view name;
    StepPatch first, later;
    core::TextDataPatch users_edit;  // of the first block, while the first step runs
    core::TextData expected;         // of that block once the job is done
    std::vector<StepWarning> notes;
  };
  const core::TextData recognised = with_patch(block(1), ocr(0, block(1)));
  core::TextData own_source = block(1);
  own_source.text = "My own source";
  own_source.confidence = 0.75f;
  own_source.translation = "Hey there, friend number 0!";
  core::TextData own_style = with_patch(block(1), style("User Face"));
  own_style = with_patch(with_patch(own_style, translate(0, own_style)), render(0, own_style));
  const Case cases[] = {
      {"a line typed while the source is recognised", ocr, translate, translation(kUsersLine),
       with_patch(recognised, translation(kUsersLine)), {note(1, kLaterStep)}},
      // The translation step translates the user's source, not the recogniser's.
      {"a source typed while it is recognised", ocr, translate, source_text("My own source"), own_source, {note(1)}},
      // The renderer drew the user's style: its sprite is right.
      {"a style set while the block is translated", translate, render, style("User Face"), own_style, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    warnings_.clear();
    auto result = run_with_edits({{c.first, [&] { user_edit(kEdited, c.users_edit); }}, {c.later, [] {}}});
    ASSERT_TRUE(result) << result.error().error.to_string();
    EXPECT_EQ(*result, 0u);
    EXPECT_EQ(text_of(kEdited), c.expected);
    EXPECT_EQ(warnings_, c.notes);
  }
}

TEST_F(PipelineUserEdits, APageDeletedWhileItsStepRanIsNotBroughtBackNorAFailure) {
  auto result = run_with_edit(translate, [&] {
    ASSERT_TRUE(project_->apply(core::Op::RemovePage{.id = pid(1), .prev_page = {}, .prev_index = 0}));
  });
  ASSERT_TRUE(result) << result.error().error.to_string();
  EXPECT_EQ(*result, 0u);
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(project_->scene().page(pid(1)), nullptr);
  // The removal is the newest entry: the step left none.
  auto undone = project_->undo();
  ASSERT_TRUE(undone && *undone);
  EXPECT_NE((*undone)->op.get_if<core::Op::AddPage>(), nullptr);
  EXPECT_EQ(text_of(kEdited), block(1));
}

// The cases a step's batch meets besides the text members above.
TEST(KeepUserEdits, LayersRemovalsAndTheBatchsOwnNodes) {
  using core::testing::image_node;
  const core::PageId page = pid(1);
  const core::Scene snapshot = core::testing::scene_with(
      {core::testing::page_with(page, {image_node(nid(1), core::ImageRole::inpainted), core::testing::text_node(nid(2))})});

  core::ImageDataPatch new_image;
  new_image.blob = blob('n');
  new_image.natural_width = 60;
  new_image.natural_height = 80;
  new_image.opacity = 0.5f;
  const core::Op image_update = core::Op::UpdateNode{.page = page, .id = nid(1), .patch = {.data = new_image}, .prev = {}};
  const core::Op text_removal = core::Op::RemoveNode{.page = page, .id = nid(2), .prev_node = {}, .prev_index = 0};
  const core::Node added = core::testing::text_node(nid(7));
  const core::Op own_add = core::Op::AddNode{.page = page, .node = added, .at = 0};
  const core::Op own_update = core::Op::UpdateNode{.page = page, .id = nid(7), .patch = {.data = translation("x")}, .prev = {}};

  auto edited = [&](const std::function<void(core::Page&)>& change) {
    core::Scene scene = snapshot;
    change(*scene.pages.find(page));
    return scene;
  };
  core::ImageDataPatch opacity_only;
  opacity_only.opacity = 0.5f;

  struct Case {
    std::string_view name;
    core::Scene current;
    std::vector<core::Op> ops;
    std::vector<core::Op> left;
    KeptEdits kept;
  };
  const Case cases[] = {
      {"nothing changed", snapshot, {image_update, text_removal}, {image_update, text_removal}, {}},
      // The new pixels and their size go together; the opacity is apart.
      {"the layer's pixels were replaced",
       edited([](core::Page& p) { std::get<core::ImageData>(p.nodes.find(nid(1))->kind).blob = blob('u'); }),
       {image_update},
       {core::Op::UpdateNode{.page = page, .id = nid(1), .patch = {.data = opacity_only}, .prev = {}}},
       {}},
      {"the block was deleted", edited([](core::Page& p) { p.nodes.remove(nid(2)); }), {text_removal}, {},
       {.edited_blocks = {}, .deleted_nodes = 1, .page_gone = false}},
      {"nodes the batch adds pass", snapshot, {own_add, own_update}, {own_add, own_update}, {}},
      {"the page was deleted", core::testing::scene_with({}), {image_update, own_add}, {},
       {.edited_blocks = {}, .deleted_nodes = 0, .page_gone = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::Op> ops = c.ops;
    EXPECT_EQ(keep_user_edits(snapshot, c.current, page, ops), c.kept);
    EXPECT_EQ(ops, c.left);
  }
}

}  // namespace
}  // namespace velumi::app::pipeline::edits_while_running
