/*
 * Fills the preprocessing settings and their nested size from JSON, starting from records that
 * hold the header's defaults, so a member the shared readers leave unset keeps its default.
 */
#include "ml/pp_doclayout_v3/preprocessor_config.h"

#include "ml/common/config/image_processor_reader.h"

using velumi::ml::pp_doclayout_v3::PPDocLayoutV3PreprocessorConfig;
using velumi::ml::pp_doclayout_v3::ProcessorSize;

ProcessorSize velumi::json::Reader<ProcessorSize>::read(Source& src) {
  ProcessorSize out;
  velumi::ml::read_processor_size(src, out);
  return out;
}

PPDocLayoutV3PreprocessorConfig velumi::json::Reader<PPDocLayoutV3PreprocessorConfig>::read(Source& src) {
  PPDocLayoutV3PreprocessorConfig out;
  velumi::ml::read_image_processor(src, "PPDocLayoutV3PreprocessorConfig", out);
  return out;
}
