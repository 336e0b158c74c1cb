/*
 * Fetches the model list of an OpenAI-compatible server and turns it into a bounded, sorted list
 * without repeats. The address is checked and normalized first, then the request goes out with the
 * key if there is one, and the reply's ids are cleaned before the limits apply. Errors from the
 * exchange and from parsing pass through `redact` with the key.
 */
#include "llm/providers/model_discovery.h"

#include <algorithm>

#include "base/log/log.h"
#include "base/text/unicode_trim.h"
#include "llm/providers/chat_completions_provider.h"
#include "llm/providers/provider_catalog.h"
#include "llm/providers/provider_exchange.h"
#include "llm/providers/reply_records.h"

namespace velumi::llm {
namespace {

constexpr std::string_view kModelDiscoveryLog = "velumi_llm::providers";

}  // namespace

Result<std::vector<ProviderModel>> discover_compatible_models(ProviderSettings settings,
                                                              const sync::CancellationToken& cancel) {
  // Catches an absent or blank address; one made only of slashes passes here and is refused by
  // `normalize_base_url` instead.
  if (!settings.base_url || trim_unicode_whitespace(*settings.base_url).empty())
    return fail("base_url is required for openai-compatible");
  const std::string base = VELUMI_TRY_VALUE(normalize_base_url(*settings.base_url));
  auto request = runtime::HttpRequest::get(base + "/models");
  // Stays empty when no usable key is configured, and the request then carries no Authorization
  // header. Otherwise it points into `settings`, which must therefore stay in place until the last
  // `redact`.
  std::string_view secret;
  if (has_usable_key(settings.api_key)) {
    secret = settings.api_key->view();
    request.headers.set("Authorization", fmt::format("Bearer {}", secret));
  }
  request.total_timeout = settings.discovery_time_limit;
  auto reply = check_reply("openai-compatible",
                           exchange(*settings.client, std::move(request), cancel, max_models_reply_bytes), secret);
  if (!reply) return fail(redact(reply.error(), secret));
  auto parsed = read_text_list(reply->text, {{"ModelsResponse", "data"}, {"ModelEntry", "id"}});
  if (!parsed)
    return fail(redact(Error("failed to decode the reply body as JSON").caused_by(parsed.error().to_string()), secret));

  std::vector<std::string> ids = std::move(*parsed);
  // Only the test trims: an id with spaces around it is kept as the server sent it.
  std::erase_if(ids, [](const std::string& id) { return trim_unicode_whitespace(id).empty(); });
  // `std::unique` removes only neighbouring repeats, so the sort has to come first.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Counted after blanks and repeats are gone, so those do not cause the warning. With 2,100
  // distinct ids, 50 of them too long, 2,050 remain, 2,000 are kept and the warning reports 2,100
  // offered.
  const std::size_t offered = ids.size();
  std::erase_if(ids, [](const std::string& id) { return id.size() > max_model_id_bytes; });
  // The list is sorted by now, so the cut keeps the ids that come first byte-wise, not those the
  // server listed first.
  if (ids.size() > max_discovered_models) ids.resize(max_discovered_models);
  if (ids.size() < offered)
    log::warn(kModelDiscoveryLog, "model discovery dropped models past the limits",
              {{"offered", offered}, {"kept", ids.size()}, {"max_models", max_discovered_models},
               {"max_id_bytes", max_model_id_bytes}});
  std::vector<ProviderModel> models;
  models.reserve(ids.size());
  for (std::string& id : ids) models.push_back({id, id});
  return models;
}

}  // namespace velumi::llm
