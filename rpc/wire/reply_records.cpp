/*
 * Writes the API's state records member by member into a json::Writer. Each function that opens an
 * object or array also closes it and so leaves one complete value behind; larger records are made
 * by writing a key and then calling the function for the nested record. The functions share no
 * state but the writer, and the order of the calls is the order of the output. An absent value is
 * either written as null or its key is skipped, which a client can tell apart, so the choice is
 * part of each record's form.
 */
#include "rpc/wire/reply_records.h"

#include "rpc/wire/event_writer.h"

namespace velumi::rpc::wire {

namespace {

// Writes the value for a key the caller has just written, so it must follow key() directly. Only
// an absent value becomes null; a present but empty string is still written as "".
void string_or_null(json::Writer& w, const std::optional<std::string>& value) {
  if (value)
    w.string(*value);
  else
    w.null();
}

void write_login_status(json::Writer& w, const CodexDeviceLoginStatus& login) {
  w.begin_object();
  w.key("loginId").string(login.login_id);
  w.key("status").string(ai::to_string(login.status));
  // The test has to come before key(): once the key is out, a value must follow, and the member
  // could no longer be left out.
  if (login.account_id) w.key("accountId").string(*login.account_id);
  if (login.error) w.key("error").string(*login.error);
  w.end_object();
}

// Shared by the local models and each provider's models, so a change here alters both lists of the
// catalogue.
void write_catalog_model(json::Writer& w, const LlmCatalogModel& model) {
  w.begin_object();
  w.key("target");
  serialize_llm_target(w, model.target);
  w.key("name").string(model.name);
  w.key("languages").begin_array();
  for (const auto& language : model.languages) w.string(language);
  w.end_array();
  w.end_object();
}

// Writes the full set of members whatever the provider's status is: one whose discovery failed and
// that holds no models still gets "models":[] beside its status and error.
void write_provider(json::Writer& w, const LlmProviderCatalog& p) {
  w.begin_object();
  w.key("id").string(p.id);
  w.key("name").string(p.name);
  w.key("requiresApiKey").boolean(p.requires_api_key);
  w.key("requiresBaseUrl").boolean(p.requires_base_url);
  // Only the flag goes out; the key itself is not among the members written.
  w.key("hasApiKey").boolean(p.has_api_key);
  w.key("baseUrl");
  string_or_null(w, p.base_url);
  w.key("status").string(text_of(p.status));
  w.key("error");
  string_or_null(w, p.error);
  w.key("models").begin_array();
  for (const auto& model : p.models) write_catalog_model(w, model);
  w.end_array();
  w.end_object();
}

// Writes one named group into the object the caller has open, so it is valid only between
// begin_object and end_object. An empty group gives the member with [], not a missing member.
void write_engine_entries(json::Writer& w, std::string_view member,
                          const std::vector<app::pipeline::EngineCatalogEntry>& entries) {
  w.key(member).begin_array();
  for (const auto& entry : entries) {
    w.begin_object();
    w.key("id").string(entry.id);
    w.key("name").string(entry.name);
    w.key("produces").begin_array();
    for (const auto& kind : entry.produces) w.string(kind);
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string_view text_of(LlmProviderCatalogStatus status) {
  switch (status) {
    case LlmProviderCatalogStatus::ready: return "ready";
    case LlmProviderCatalogStatus::missing_configuration: return "missing_configuration";
    case LlmProviderCatalogStatus::discovery_failed: return "discovery_failed";
  }
  // Reached only by a value outside the enumerators, for example from a cast. With no default
  // label in the switch, compilers can warn when a new enumerator has no case.
  return "discovery_failed";
}

// Builds the object up from what is known: signed out with no login attempt gives just
// {"signedIn":false}. The account id and the login are tested separately, so either can appear
// without the other.
void serialize_codex_auth_status(json::Writer& w, const CodexAuthStatus& status) {
  w.begin_object();
  w.key("signedIn").boolean(status.signed_in);
  if (status.account_id) w.key("accountId").string(*status.account_id);
  if (status.login) {
    w.key("login");
    write_login_status(w, *status.login);
  }
  w.end_object();
}

void serialize_codex_device_login(json::Writer& w, const CodexDeviceLogin& login) {
  w.begin_object();
  w.key("loginId").string(login.login_id);
  w.key("verificationUrl").string(login.verification_url);
  w.key("userCode").string(login.user_code);
  w.key("intervalSeconds").u64(login.interval_seconds);
  w.key("timeoutSeconds").u64(login.timeout_seconds);
  w.end_object();
}

void serialize_font_source(json::Writer& w, core::FontSource source) { w.string(core::text_of(source)); }

// The array is the outermost value, with no object around it, and no faces give []. A face without
// a category has no such key, while `cached` is written in both cases.
void serialize_font_faces(json::Writer& w, std::span<const FontFaceInfo> faces) {
  w.begin_array();
  for (const auto& face : faces) {
    w.begin_object();
    w.key("familyName").string(face.family_name);
    w.key("postScriptName").string(face.post_script_name);
    w.key("source");
    serialize_font_source(w, face.source);
    if (face.category) w.key("category").string(*face.category);
    w.key("cached").boolean(face.cached);
    w.end_object();
  }
  w.end_array();
}

void serialize_google_font_catalog(json::Writer& w, std::span<const core::GoogleFontEntry> fonts) {
  // The calls chain because they hand back the writer. Two levels are opened here, so the last
  // line must close the array before the object.
  w.begin_object().key("fonts").begin_array();
  for (const core::GoogleFontEntry& entry : fonts) {
    w.begin_object();
    w.key("family").string(entry.family);
    w.key("category").string(entry.category);
    w.key("subsets").begin_array();
    for (const std::string& subset : entry.subsets) w.string(subset);
    w.end_array();
    w.key("variants").begin_array();
    for (const core::GoogleFontVariant& variant : entry.variants) {
      w.begin_object();
      w.key("style").string(variant.style);
      // The weight goes out as a number, not as text: 400, not "400".
      w.key("weight").u64(variant.weight);
      w.key("filename").string(variant.filename);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array().end_object();
}

void serialize_project_summary(json::Writer& w, const app::ProjectSummary& project) {
  w.begin_object();
  w.key("id").string(project.id);
  w.key("name").string(project.name);
  w.key("path").string(project.path);
  w.key("updatedAtMs").u64(project.updated_at_ms);
  w.end_object();
}

// Wraps the summaries in an object, so an empty list reads {"projects":[]}, and keeps the order in
// which the caller passes them.
void serialize_project_list(json::Writer& w, std::span<const app::ProjectSummary> projects) {
  w.begin_object();
  w.key("projects").begin_array();
  for (const auto& project : projects) serialize_project_summary(w, project);
  w.end_array();
  w.end_object();
}

// Both `target` and `error` are present in every state; with neither set, the object still has
// three members, two of them null.
void serialize_llm_state(json::Writer& w, const LlmState& state) {
  w.begin_object();
  w.key("status").string(text_of(state.status));
  w.key("target");
  if (state.target)
    serialize_llm_target(w, *state.target);
  else
    w.null();
  w.key("error");
  string_or_null(w, state.error);
  w.end_object();
}

// Passes on to write_llm_target so that the state and the catalogue models show a target in one
// and the same form.
void serialize_llm_target(json::Writer& w, const app::LlmTarget& target) { write_llm_target(w, target); }

void serialize_llm_catalog(json::Writer& w, const LlmCatalog& catalog) {
  w.begin_object();
  w.key("localModels").begin_array();
  for (const auto& model : catalog.local_models) write_catalog_model(w, model);
  w.end_array();
  w.key("providers").begin_array();
  for (const auto& provider : catalog.providers) write_provider(w, provider);
  w.end_array();
  w.end_object();
}

// Writes the eight groups in a fixed order. A group added to the catalogue appears in the reply
// only when it gets a line here.
void serialize_engine_catalog(json::Writer& w, const app::pipeline::EngineCatalog& c) {
  w.begin_object();
  write_engine_entries(w, "detectors", c.detectors);
  write_engine_entries(w, "fontDetectors", c.font_detectors);
  write_engine_entries(w, "segmenters", c.segmenters);
  write_engine_entries(w, "bubbleSegmenters", c.bubble_segmenters);
  write_engine_entries(w, "ocr", c.ocr);
  write_engine_entries(w, "translators", c.translators);
  write_engine_entries(w, "inpainters", c.inpainters);
  write_engine_entries(w, "renderers", c.renderers);
  w.end_object();
}

void serialize_meta_info(json::Writer& w, const MetaInfo& meta) {
  w.begin_object();
  w.key("version").string(meta.version);
  w.key("mlDevice").string(meta.ml_device);
  w.end_object();
}

}  // namespace velumi::rpc::wire
