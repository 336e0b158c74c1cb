// Sparse patches of the configuration and keeping the credential store in
// line with the record's provider keys.

#include "app/config/app_config.h"
#include "base/log/log.h"
#include "base/text/unicode_trim.h"

namespace velumi::app::config {

bool AppConfig::apply_patch(ConfigPatch patch) {
  if (patch.data && patch.data->path) data.path = std::move(*patch.data->path);
  if (patch.http) {
    if (patch.http->connect_timeout) http.connect_timeout = *patch.http->connect_timeout;
    if (patch.http->read_timeout) http.read_timeout = *patch.http->read_timeout;
    if (patch.http->max_retries) http.max_retries = *patch.http->max_retries;
  }
  if (patch.pipeline) {
    PipelineConfigPatch& p = *patch.pipeline;
    auto take = [](std::optional<std::string>& from, std::string& to) {
      if (from) to = std::move(*from);
    };
    take(p.detector, pipeline.detector);
    take(p.font_detector, pipeline.font_detector);
    take(p.segmenter, pipeline.segmenter);
    take(p.bubble_segmenter, pipeline.bubble_segmenter);
    take(p.ocr, pipeline.ocr);
    take(p.translator, pipeline.translator);
    take(p.inpainter, pipeline.inpainter);
    take(p.renderer, pipeline.renderer);
  }
  if (patch.providers) {
    // The list is replaced, never merged: its order is meaningful.
    std::vector<ProviderConfig> replaced;
    replaced.reserve(patch.providers->size());
    for (ProviderPatch& entry : *patch.providers) {
      const ProviderConfig* old = nullptr;
      for (const ProviderConfig& candidate : providers) {
        if (candidate.id == entry.id) {
          old = &candidate;
          break;
        }
      }
      ProviderConfig next;
      if (!entry.api_key || entry.api_key->view() == redacted_key) {
        if (old != nullptr && old->api_key) next.api_key = old->api_key;
      } else if (!entry.api_key->empty()) {
        next.api_key = std::move(entry.api_key);
      }
      if (entry.base_url) next.base_url = std::move(entry.base_url);
      else if (old != nullptr) next.base_url = old->base_url;
      next.id = std::move(entry.id);
      replaced.push_back(std::move(next));
    }
    providers = std::move(replaced);  // the old keys are wiped as they go
  }
  return validate_pipeline();
}

Result<void> AppConfig::sync_provider_secrets(const AppConfig* before) const {
  return sync_provider_secrets(*runtime::session_secret_store(), before);
}

namespace {

constexpr std::string_view sync_log_target = "velumi_app::config";

// Whether the store may hold a key for `id` according to `config`: the
// provider has a key, or the placeholder of one the store could not give.
bool had_key(const AppConfig& config, std::string_view id) {
  for (const ProviderConfig& provider : config.providers)
    if (provider.id == id)
      return provider.api_key && !trim_unicode_whitespace(provider.api_key->view()).empty();
  return false;
}

// The key `config` held for `id` equals `key`.
bool had_same_key(const AppConfig& config, std::string_view id, std::string_view key) {
  for (const ProviderConfig& provider : config.providers)
    if (provider.id == id) return provider.api_key && provider.api_key->view() == key;
  return false;
}

}  // namespace

Result<void> AppConfig::sync_provider_secrets(runtime::SecretStore& store, const AppConfig* before) const {
  bool warned = false;
  for (const ProviderConfig& provider : providers) {
    std::string key = provider_secret_key(provider.id);
    if (provider.api_key && provider.api_key->view() == redacted_key) continue;  // keep what is stored
    const bool removing = !provider.api_key || trim_unicode_whitespace(provider.api_key->view()).empty();
    auto done = removing ? store.remove(key) : store.set(key, provider.api_key->view());
    if (done) continue;
    // Storing an unchanged key again, or deleting one there was none of,
    // changes nothing: without a credential store (a headless machine, a
    // container) such settings must still be saved.
    const bool repeat = before != nullptr && (removing ? !had_key(*before, provider.id)
                                                       : had_same_key(*before, provider.id, provider.api_key->view()));
    if (repeat) {
      if (!warned) {
        log::warn(sync_log_target, "the credential store is not available; provider keys are left as they are",
                  {{"error", done.error().to_string()}});
        warned = true;
      }
      continue;
    }
    Error context = removing ? Error("failed to delete the API key of provider `{}` from the credential store",
                                     provider.id)
                             : Error("failed to store the API key of provider `{}` in the credential store",
                                     provider.id);
    return fail(std::move(context).caused_by(done.error()));
  }
  return {};
}

}  // namespace velumi::app::config
