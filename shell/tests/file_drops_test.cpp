// A drop of more files than one drop reports: the first 4,096 reach the
// page, and the page is told how many more were left out.

#include "shell/file_drops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/value.h"

namespace velumi::shell {
namespace {

// `files` local files, each followed by an address that names no file.
FileDragEvent drop_of(std::size_t files) {
  std::vector<std::string> uris;
  for (std::size_t i = 0; i < files; ++i) {
    // The index in each name shows which files were kept, and `%20` has to come back as a space in
    // the reported path.
    uris.push_back("file:///home/ana/pages/page%20" + std::to_string(i) + ".png");
    // Web addresses must count neither as paths nor as left out: 10,000 files make 20,000 entries,
    // yet 5,904 are left out.
    uris.push_back("https://example.com/page" + std::to_string(i));
  }
  std::vector<const char*> list;
  // The pointers borrow from `uris`, which must not change until the call below returns.
  for (const std::string& uri : uris) list.push_back(uri.c_str());
  // No length is passed, so this null marks the end of the list.
  list.push_back(nullptr);
  return file_drop_event(list.data(), 250, 150);
}

TEST(FileDrops, PathsPastTheLimitAreCountedAsLeftOut) {
  struct Case {
    std::size_t files;
    std::size_t reported;
    std::size_t left_out;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{kMaxDroppedPaths, kMaxDroppedPaths, 0},
                        Case{kMaxDroppedPaths + 1, kMaxDroppedPaths, 1}, Case{10'000, kMaxDroppedPaths, 10'000 - kMaxDroppedPaths}}) {
    SCOPED_TRACE(c.files);
    const FileDragEvent event = drop_of(c.files);
    ASSERT_EQ(event.paths.size(), c.reported);
    EXPECT_EQ(event.left_out, c.left_out);
    // With no files, `front()` and `back()` would be undefined and `reported - 1` would wrap
    // around.
    if (c.reported > 0) {
      EXPECT_EQ(event.paths.front(), "/home/ana/pages/page 0.png");
      // For 4,097 files the last path kept is number 4,095, so it is the tail that gets dropped.
      EXPECT_EQ(event.paths.back(), "/home/ana/pages/page " + std::to_string(c.reported - 1) + ".png");
    }
    EXPECT_EQ(event.x, 250);
    EXPECT_EQ(event.y, 150);
  }
  EXPECT_TRUE(file_drop_event(nullptr, 0, 0).paths.empty());
}

TEST(FileDrops, ThePageHearsHowManyWereLeftOut) {
  const auto page_form = json::parse(file_drag_event_json(drop_of(kMaxDroppedPaths + 3)));
  ASSERT_TRUE(page_form && page_form->is_object());
  EXPECT_EQ(page_form->find("type")->as_string(), "drop");
  EXPECT_EQ(page_form->find("paths")->as_array().size(), kMaxDroppedPaths);
  EXPECT_EQ(page_form->find("leftOut")->as_number().as_double(), 3);
  // A drag that leaves nothing out still carries `leftOut`, as 0.
  const auto over = json::parse(file_drag_event_json(FileDragEvent{FileDragEvent::Kind::over, {}, 0, 4, 5}));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->find("leftOut")->as_number().as_double(), 0);
}

}  // namespace
}  // namespace velumi::shell
