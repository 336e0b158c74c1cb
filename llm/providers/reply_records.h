#pragma once
// The strict readers of the services' JSON replies that hold a list of
// texts, each record of one required member (unknown members skipped, a
// repeated one refused, the array form accepted, "struct {Name}" in the
// reader's messages):
//
//   DeepL    {"translations":[{"text"}]}               DeeplResponse, DeeplTranslation
//   Google   {"data":{"translations":[{"translatedText"}]}}  GoogleResponse, GoogleData, GoogleTranslation
//   models   {"data":[{"id"}]}                         ModelsResponse, ModelEntry

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.h"

namespace velumi::llm {

struct RecordStep {
  std::string_view record;  // "DeeplResponse"
  std::string_view member;  // "translations"
};

// Records nested along `steps`, the last step's records in a list: the
// texts of that list, in order.
std::expected<std::vector<std::string>, json::Error> read_text_list(std::string_view body,
                                                                     std::initializer_list<RecordStep> steps);

}  // namespace velumi::llm
