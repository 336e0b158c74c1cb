#pragma once
// Where a model loader gets the files of a model repository. The engines
// hand their loader a source; a detector asks it for each file it needs, in
// the order it loads them, and never touches the network itself.
//
// `hf_model_files` fetches files that are not in the model cache from the
// hub, with progress on the download service's channel; `cached_hf_files`
// only finds files already in a local cache (tests, offline tools).

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error/error.h"
#include "runtime/downloads/downloads.h"

namespace velumi::ml {

// (repository "owner/name", file name) → the local path of the file.
using ModelFileSource =
    std::function<Result<std::filesystem::path>(std::string_view repository, std::string_view file_name)>;

// Files of the "main" revision in the cache at `cache_dir`; a file that is not
// there fails with "HF model file `{repository}/{file}` is not in the local cache".
ModelFileSource cached_hf_files(std::filesystem::path cache_dir);

// Files of the "main" revision through `downloads`: from its model cache, or
// fetched into it first.
ModelFileSource hf_model_files(runtime::Downloads downloads);

}  // namespace velumi::ml
