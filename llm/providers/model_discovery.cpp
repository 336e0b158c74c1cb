#include "llm/providers/model_discovery.h"

#include <algorithm>

#include "base/json/read.h"
#include "base/text/unicode_trim.h"
#include "llm/providers/chat_completions_provider.h"
#include "llm/providers/provider_catalog.h"
#include "llm/providers/provider_exchange.h"

namespace velumi::llm {
namespace {

struct ModelEntry {
  std::string id;
};
struct ModelsResponse {
  std::vector<ModelEntry> data;
};

}  // namespace
}  // namespace velumi::llm

namespace velumi::json {

template <>
struct Reader<llm::ModelEntry> {
  static llm::ModelEntry read(Source& src) {
    static constexpr MemberSpec members[] = {{"id", Presence::required}};
    llm::ModelEntry out;
    read_record(src, {"ModelEntry", members}, [&](std::size_t) { out.id = read_string(src); });
    return out;
  }
};

template <>
struct Reader<llm::ModelsResponse> {
  static llm::ModelsResponse read(Source& src) {
    static constexpr MemberSpec members[] = {{"data", Presence::required}};
    llm::ModelsResponse out;
    read_record(src, {"ModelsResponse", members}, [&](std::size_t) {
      out.data.clear();
      read_list(src, [&](std::size_t) { out.data.push_back(Reader<llm::ModelEntry>::read(src)); });
    });
    return out;
  }
};

}  // namespace velumi::json

namespace velumi::llm {

Result<std::vector<ProviderModel>> discover_compatible_models(ProviderSettings settings,
                                                              const sync::CancellationToken& cancel) {
  if (!settings.base_url || trim_unicode_whitespace(*settings.base_url).empty())
    return fail("base_url is required for openai-compatible");
  const std::string base = VELUMI_TRY_VALUE(normalize_base_url(*settings.base_url));
  auto request = runtime::HttpRequest::get(base + "/models");
  std::string_view secret;
  if (has_usable_key(settings.api_key)) {
    secret = settings.api_key->view();
    request.headers.set("Authorization", fmt::format("Bearer {}", secret));
  }
  auto reply = check_reply("openai-compatible", exchange(*settings.client, std::move(request), cancel), secret);
  if (!reply) return fail(redact(reply.error(), secret));
  auto parsed = json::read_body<ModelsResponse>(reply->text);
  if (!parsed)
    return fail(redact(Error("failed to decode the reply body as JSON").caused_by(parsed.error().to_string()), secret));

  std::vector<std::string> ids;
  for (ModelEntry& entry : parsed->data)
    if (!trim_unicode_whitespace(entry.id).empty()) ids.push_back(std::move(entry.id));
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<ProviderModel> models;
  models.reserve(ids.size());
  for (std::string& id : ids) models.push_back({id, id});
  return models;
}

}  // namespace velumi::llm
