// Loading, validating and saving "config.toml" in the data root.

#include <mutex>

#include "app/config/app_config.h"
#include "app/config/pipeline_stages.h"
#include "app/pipeline/engine/engine_registry.h"
#include "base/fs/atomic_write.h"
#include "base/fs/read_file.h"
#include "base/log/log.h"
#include "base/text/unicode_trim.h"
#include "base/text/utf8.h"
#include "runtime/data_root.h"

namespace velumi::app::config {

namespace {

constexpr std::string_view log_target = "velumi_app::config";

std::filesystem::path config_file_path() { return runtime::resolve_data_root() / "config.toml"; }

// A key written into the file by hand (not the placeholder every save
// writes, not blank) that the credential store does not hold yet.
bool is_hand_typed_key(const ProviderConfig& provider) {
  return provider.api_key && provider.api_key->view() != redacted_key &&
         !trim_unicode_whitespace(provider.api_key->view()).empty();
}

// Saves are whole-file replacements; the lock keeps two saves of this
// process from racing on the temporary directory and the rename order.
std::mutex& save_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool validate_engine_field(std::string_view field, std::string& id, std::string_view default_id,
                           pipeline::ArtifactKind kind) {
  std::string_view trimmed = trim_unicode_whitespace(id);
  if (!trimmed.empty()) {
    for (const pipeline::EngineInfo* engine : pipeline::engine_registry()) {
      if (engine->id != trimmed || !engine->produces_kind(kind)) continue;
      if (trimmed.size() == id.size()) return false;
      id = std::string(trimmed);  // a trim is silent
      return true;
    }
  }
  if (trimmed != default_id)
    log::warn(log_target, "invalid pipeline engine in config; resetting to default",
              {{"field", field}, {"configured_engine", id}, {"default_engine", default_id}});
  id = std::string(default_id);
  return true;
}

bool AppConfig::validate_pipeline() {
  bool changed = false;
  for (const PipelineStage& stage : pipeline_stages())
    changed |= validate_engine_field(stage.field, pipeline.*stage.member, stage.default_engine, stage.kind);
  return changed;
}

Result<void> AppConfig::save() const {
  std::filesystem::path path = config_file_path();
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return fail(Error("failed to create config dir `{}`", path.parent_path().string()).caused_by(ec.message()));
  }
  auto text = serialize_toml();
  if (!text) return fail(Error("failed to serialize config").caused_by(text.error()));
  std::lock_guard lock(save_mutex());
  // Written aside and renamed into place: a crash mid-write leaves the old
  // file, never a truncated one that would stop the next start.
  auto written = write_file_atomically(path, std::as_bytes(std::span(*text)));
  if (!written) return fail(Error("failed to write config to `{}`", path.string()).caused_by(written.error()));
  return {};
}

Result<AppConfig> AppConfig::load() { return load(*runtime::session_secret_store()); }

Result<AppConfig> AppConfig::load(runtime::SecretStore& store) {
  std::filesystem::path path = config_file_path();
  AppConfig config;
  bool rewrite = false;
  bool keep_file = false;

  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    config = defaults();
    VELUMI_TRY(config.save());
  } else {
    auto bytes = read_file(path);
    if (!bytes) return fail(bytes.error());
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    explicit_bzero(bytes->data(), bytes->size());
    if (!is_valid_utf8(text)) {
      runtime::SecretText::wipe(text);
      return fail(Error("failed to read `{}`", path.string()).caused_by("stream did not contain valid UTF-8"));
    }
    auto parsed = parse_toml(text);
    runtime::SecretText::wipe(text);
    if (!parsed) return fail(Error("failed to parse `{}`", path.string()).caused_by(parsed.error()));
    config = std::move(*parsed);

    // A key typed into the file by hand goes to the credential store before
    // anything rewrites the file with the placeholder; if the store refuses
    // it, the file is left as it is so the key is not lost.
    for (const ProviderConfig& provider : config.providers) {
      if (!is_hand_typed_key(provider)) continue;
      // A store that forgets at exit would lose the key at the next start.
      if (!store.keeps_across_restarts()) {
        keep_file = true;
        continue;
      }
      auto stored = store.set(provider_secret_key(provider.id), provider.api_key->view());
      if (stored) {
        rewrite = true;
      } else {
        keep_file = true;
        log::warn(log_target, "failed to move a provider key from config.toml into the credential store",
                  {{"provider", provider.id}, {"error", stored.error().to_string()}});
      }
    }
  }

  rewrite |= config.validate_pipeline();
  if (rewrite && !keep_file) VELUMI_TRY(config.save());

  bool warned = false;
  for (ProviderConfig& provider : config.providers) {
    auto stored = store.get(provider_secret_key(provider.id));
    // A store that cannot answer leaves the key as the file had it.
    if (!stored && !warned) {
      log::warn(log_target, "the credential store is not available; provider keys are not loaded",
                {{"error", stored.error().to_string()}});
      warned = true;
    }
    if (!stored) continue;
    if (!*stored) {
      // A store that forgets at exit cannot hold a key saved by an earlier
      // run: the placeholder would show a key as stored that is gone. A
      // system keyring that finds nothing may only be locked, and dropping
      // the placeholder there would make the next save delete its entry.
      if (!store.keeps_across_restarts() && provider.api_key && provider.api_key->view() == redacted_key)
        provider.api_key.reset();
      continue;
    }
    if (trim_unicode_whitespace((*stored)->view()).empty()) continue;
    provider.api_key = std::move(**stored);
  }
  return config;
}

}  // namespace velumi::app::config
