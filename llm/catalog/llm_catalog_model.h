#pragma once
// One entry of the language-model catalogue, local or online; its wire
// members are "target", "name" and "languages".

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "llm/catalog/llm_target.h"

namespace velumi::llm {

// A read-only list of texts that copies share: every model of a provider
// lists the same language tags, which are then held once, however many
// models a server offers.
class SharedTexts {
 public:
  SharedTexts() = default;
  SharedTexts(std::vector<std::string> texts)  // NOLINT: a list converts implicitly
      : texts_(std::make_shared<const std::vector<std::string>>(std::move(texts))) {}

  SharedTexts(std::initializer_list<std::string> texts) : SharedTexts(std::vector<std::string>(texts)) {}

  const std::vector<std::string>& get() const { return texts_ ? *texts_ : empty_list(); }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const std::string& operator[](std::size_t i) const { return get()[i]; }

  bool operator==(const SharedTexts& other) const { return get() == other.get(); }
  bool operator==(const std::vector<std::string>& other) const { return get() == other; }

 private:
  static const std::vector<std::string>& empty_list() {
    static const std::vector<std::string> none;
    return none;
  }
  std::shared_ptr<const std::vector<std::string>> texts_;
};

struct LlmCatalogModel {
  LlmTarget target;
  std::string name;
  SharedTexts languages;  // BCP-47 tags
  bool operator==(const LlmCatalogModel&) const = default;
};

}  // namespace velumi::llm
