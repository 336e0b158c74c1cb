#pragma once
// A data root of its own for each configuration test, a captured log, and
// the check that no key a test set ever reached a file or a log record.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"

namespace velumi::app::config::testing {

// Every key the configuration tests set; none may appear in what the code
// writes or logs.
inline const std::vector<std::string>& test_keys() {
  static const std::vector<std::string> keys{"sk-test-7f3a9c", "sk-live-b4d1e2", "sk-typed-c0ffee"};
  return keys;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The file as Python's tomllib reads it, dumped as JSON (or its error).
inline std::string python_reading(const std::filesystem::path& file) {
  std::string command = fmt::format(
      "/usr/bin/python3 -c 'import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))' '{}' 2>&1",
      file.string());
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    base_ = std::filesystem::temp_directory_path() / fmt::format("velumi-config-{}-{}", getpid(), counter++);
    root_ = base_ / "data root";  // not created: the first save makes it
    if (const char* old = std::getenv("VELUMI_DATA_ROOT")) saved_root_ = old;
    setenv("VELUMI_DATA_ROOT", root_.c_str(), 1);
    logs_ = std::make_shared<log::CaptureSink>();
    guard_.emplace(logs_);
  }

  void TearDown() override {
    // Keys may reach files the test itself wrote, never others.
    for (const std::string& key : test_keys()) {
      EXPECT_EQ(logs_->all_text().find(key), std::string::npos) << "a key reached the log";
      std::error_code ec;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(base_, ec)) {
        if (!entry.is_regular_file() || hand_written_.contains(entry.path())) continue;
        EXPECT_EQ(read_text(entry.path()).find(key), std::string::npos) << "a key reached " << entry.path();
      }
    }
    guard_.reset();
    if (saved_root_) setenv("VELUMI_DATA_ROOT", saved_root_->c_str(), 1);
    else unsetenv("VELUMI_DATA_ROOT");
    std::filesystem::remove_all(base_);
  }

  std::filesystem::path config_path() const { return root_ / "config.toml"; }

  // Writes "config.toml" as a user would by hand.
  void write_config(std::string_view text) {
    std::filesystem::create_directories(root_);
    std::ofstream(config_path(), std::ios::binary) << text;
    hand_written_.insert(config_path());
  }
  // The file is the code's own from here on.
  void claim_config() { hand_written_.erase(config_path()); }

  std::filesystem::path base_;
  std::filesystem::path root_;
  std::shared_ptr<log::CaptureSink> logs_;
  std::optional<log::SinkGuard> guard_;
  std::optional<std::string> saved_root_;
  std::set<std::filesystem::path> hand_written_;
};

}  // namespace velumi::app::config::testing
