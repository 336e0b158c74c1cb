#include "llm/catalog/llm_schemas.h"

namespace velumi::json {

using llm::LlmCatalogModel;
using llm::LlmTarget;
using llm::LlmTargetKind;

// `providerId` is optional here even for a provider's model: that a provider
// target needs it is the route's rule.
Schema Described<LlmTarget>::schema() {
  return Schema::object()
      .member("kind", ref<LlmTargetKind>())
      .member("modelId", Schema::string())
      .optional("providerId", Schema::nullable(Schema::string()));
}
void Described<LlmTarget>::schemas(ComponentList& out) { collect<LlmTargetKind>(out); }

Schema Described<LlmTargetKind>::schema() { return Schema::string_enum({"local", "provider"}); }
void Described<LlmTargetKind>::schemas(ComponentList&) {}

Schema Described<LlmCatalogModel>::schema() {
  return Schema::object()
      .member("target", ref<LlmTarget>())
      .member("name", Schema::string())
      .member("languages", Schema::array(Schema::string()));
}
void Described<LlmCatalogModel>::schemas(ComponentList& out) { collect<LlmTarget>(out); }

}  // namespace velumi::json
