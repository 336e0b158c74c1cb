/*
 * Reads the preprocessor's JSON object into a `PreprocessorConfig`, with `read_record` handing
 * each member it recognises to the callback by index.
 */
#include "ml/manga_ocr/preprocessor_config.h"

#include "ml/common/config/json_config.h"

using velumi::ml::manga_ocr::PreprocessorConfig;

PreprocessorConfig velumi::json::Reader<PreprocessorConfig>::read(Source& src) {
  using P = Presence;
  // A name's position here is its case number in the switch below, so the two must be reordered
  // together. A member added here needs a case that consumes its value.
  static constexpr MemberSpec members[] = {{"size", P::required},
                                           {"image_mean", P::required},
                                           {"image_std", P::required},
                                           {"do_resize", P::required},
                                           {"do_normalize", P::required}};
  PreprocessorConfig out;
  read_record(src, {"PreprocessorConfig", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.size = read_u32(src); break;
      case 1: out.image_mean = velumi::ml::read_f32_triple(src); break;
      case 2: out.image_std = velumi::ml::read_f32_triple(src); break;
      case 3: out.do_resize = read_bool(src); break;
      case 4: out.do_normalize = read_bool(src); break;
    }
  });
  return out;
}
