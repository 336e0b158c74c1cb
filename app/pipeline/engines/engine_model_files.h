#pragma once
// Where the engines find the files of their models: the runtime manager's
// download service, which returns a file from the model cache or fetches it
// from the hub first (progress goes out as download events). Without a
// runtime manager (some tests) only the local cache of the data root is
// read, and a missing file fails with the cache's "is not in the local
// cache" error.

#include <memory>

#include "ml/model_files/model_file_source.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::app::pipeline::engines {

ml::ModelFileSource engine_model_files(const std::shared_ptr<runtime::RuntimeManager>& runtime);

}  // namespace velumi::app::pipeline::engines
