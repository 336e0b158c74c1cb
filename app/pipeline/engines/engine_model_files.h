#pragma once
// Where the engines find the files of their models. Fetching missing files
// is the runtime manager's download service; until that service exists an
// engine reads the local Hugging Face cache of the data root
// ("models/huggingface"), so a model that is not installed fails to load with
// the cache's "is not in the local cache" error, which the pipeline reports
// as a step warning.

#include <memory>

#include "ml/model_files/model_file_source.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::app::pipeline::engines {

// The data root is resolved when a file is asked for, not when the source is
// made, so a source never points at a stale location.
ml::ModelFileSource engine_model_files(const std::shared_ptr<runtime::RuntimeManager>& runtime);

}  // namespace velumi::app::pipeline::engines
