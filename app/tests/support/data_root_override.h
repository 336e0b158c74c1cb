#pragma once
// Points the data root (and so the model cache) somewhere for one test, and
// puts the previous value back when it goes.
//
//   DataRootOverride root(cache.cache_dir().parent_path().parent_path());

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace velumi::app::testing {

class DataRootOverride {
 public:
  explicit DataRootOverride(const std::filesystem::path& root) {
    if (const char* old = std::getenv("VELUMI_DATA_ROOT")) saved_ = old;
    ::setenv("VELUMI_DATA_ROOT", root.c_str(), 1);
  }
  ~DataRootOverride() {
    if (saved_) ::setenv("VELUMI_DATA_ROOT", saved_->c_str(), 1);
    else ::unsetenv("VELUMI_DATA_ROOT");
  }
  DataRootOverride(const DataRootOverride&) = delete;
  DataRootOverride& operator=(const DataRootOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace velumi::app::testing
