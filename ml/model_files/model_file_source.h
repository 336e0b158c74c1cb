#pragma once
// Where a model loader gets the files of a model repository. The engines
// hand their loader a source; a detector asks it for each file it needs, in
// the order it loads them, and never touches the network itself.
//
// `cached_hf_files` finds files already in the local Hugging Face cache. The
// source that downloads missing files from the hub belongs to the download
// service and has the same form.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error/error.h"

namespace velumi::ml {

// (repository "owner/name", file name) → the local path of the file.
using ModelFileSource =
    std::function<Result<std::filesystem::path>(std::string_view repository, std::string_view file_name)>;

// Files of the "main" revision in the cache at `cache_dir`; a file that is not
// there fails with "HF model file `{repository}/{file}` is not in the local cache".
ModelFileSource cached_hf_files(std::filesystem::path cache_dir);

}  // namespace velumi::ml
