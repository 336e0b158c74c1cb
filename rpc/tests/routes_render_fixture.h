#pragma once
// A project server whose font book holds Comic Neue (the first of the
// default families for Latin text), for tests that render pages through the
// "velumi-renderer" pipeline step.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "app/renderer/font_book.h"
#include "rpc/tests/routes_pipeline_fixture.h"

namespace velumi::rpc::testing {

class RenderRoutesFixture : public PipelineRoutesFixture {
 protected:
  app::AppSubsystems subsystems() override {
    // Installed by the setup script with the other font packages.
    std::filesystem::copy_file("/usr/share/fonts/opentype/comic-neue/ComicNeue-Regular.otf",
                               fonts_.path() / "ComicNeue-Regular.otf");
    app::AppSubsystems subsystems;
    const std::filesystem::path folder = fonts_.path(), root = scratch_.path();
    subsystems.make_fonts = [folder, root]() {
      return app::FontBook::create({.font_folder = folder, .data_root = root, .google = {}});
    };
    return subsystems;
  }

  // Runs the renderer step over `page` and returns how the job ended.
  app::JobSummary render(const core::PageId& page) {
    return wait_finished(start(R"({"steps":["velumi-renderer"],"pages":[")" + page.to_string() + "\"]}"),
                         std::chrono::seconds(300));
  }

  // The sprite placement of every text node of `page`, in node order
  // (none for a node the renderer left out).
  std::vector<std::optional<core::Transform>> sprite_transforms(const core::PageId& page) {
    std::vector<std::optional<core::Transform>> out;
    const core::Scene scene = app().current_project()->scene();
    for (const auto& entry : scene.page(page)->nodes)
      if (const auto* text = std::get_if<core::TextData>(&entry.value.kind))
        out.push_back(text->sprite ? text->sprite_transform : std::nullopt);
    return out;
  }

  ScratchDir fonts_;
};

}  // namespace velumi::rpc::testing
