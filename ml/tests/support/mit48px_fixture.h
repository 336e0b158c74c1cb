#pragma once
// One synthetic 48-pixel recogniser per test process (its backbone is full
// size whatever the configuration, so its weights are written once): the
// three files in a temporary model cache and the recogniser loaded from them
// on the CPU. Alphabet of 12 symbols, one encoder and one decoder layer,
// beam 3, at most 6 tokens.

#include <gtest/gtest.h>

#include <memory>

#include "ml/mit48px_ocr/mit48px_ocr.h"
#include "ml/mit48px_ocr/testing/synthetic_mit48px.h"

namespace velumi::ml::mit48px_ocr::testing {

struct SharedRecogniser {
  std::unique_ptr<TempHfCache> cache;
  SyntheticModel settings;
  Mit48pxModelFiles files;
  std::unique_ptr<Mit48pxOcr> ocr;
};

inline const SharedRecogniser& shared_recogniser() {
  static const SharedRecogniser shared = [] {
    SharedRecogniser made;
    auto cache = TempHfCache::create();
    if (!cache) ADD_FAILURE() << cache.error().to_string();
    made.cache = std::make_unique<TempHfCache>(std::move(*cache));
    auto files = add_synthetic_mit48px(*made.cache, made.settings);
    if (!files) ADD_FAILURE() << files.error().to_string();
    made.files = *files;
    auto ocr = Mit48pxOcr::load(made.files, /*cpu=*/true);
    if (!ocr) ADD_FAILURE() << ocr.error().to_string();
    made.ocr = std::make_unique<Mit48pxOcr>(std::move(*ocr));
    return made;
  }();
  return shared;
}

}  // namespace velumi::ml::mit48px_ocr::testing
