#pragma once
// One entry of the language-model catalogue, local or online; its wire
// members are "target", "name" and "languages".

#include <string>
#include <vector>

#include "llm/catalog/llm_target.h"

namespace velumi::llm {

struct LlmCatalogModel {
  LlmTarget target;
  std::string name;
  std::vector<std::string> languages;  // BCP-47 tags
  bool operator==(const LlmCatalogModel&) const = default;
};

}  // namespace velumi::llm
