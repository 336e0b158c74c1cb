#pragma once
// The small records with which the API describes the system's state: the
// account login state and a started device login, the font list, project
// summaries, the translation model's state and catalogue, the engine
// catalogue and the program's meta information, with their JSON writers.
// Compact JSON, members in a fixed order; each optional member is, per the
// record, either written as null or left out (see each record).
//
//   std::string body;
//   json::Writer w(body);
//   wire::serialize_llm_state(w, state);

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/codex_service.h"
#include "app/events/app_event.h"
#include "app/pipeline/engine_catalog.h"
#include "app/project/project_summary.h"
#include "base/json/writer.h"
#include "core/font/font_face_info.h"
#include "llm/catalog/llm_catalog_model.h"
#include "llm/catalog/llm_provider_catalog.h"
#include "llm/manager/llm_state.h"
#include "core/font/font_source.h"
#include "core/font/google_font_catalog.h"

namespace velumi::rpc::wire {

// The account routes' records (app/ai/codex_service.h): GET
// "/ai/codex/auth/status" leaves `accountId`, `login` and the login's
// `accountId` and `error` out when absent; POST "/ai/codex/auth/device-code"
// answers `CodexDeviceLogin`.
using app::CodexAuthAttemptStatus;
using app::CodexAuthStatus;
using app::CodexDeviceLogin;
using app::CodexDeviceLoginStatus;

// One face of GET "/fonts"; `category` left out when absent.
using core::FontFaceInfo;

// GET "/llm/current"; `target` and `error` written as null when absent.
using llm::LlmState;
using llm::LlmStateStatus;

using llm::LlmCatalogModel;

// `base_url` and `error` written as null when absent.
using llm::LlmProviderCatalog;
using llm::LlmProviderCatalogStatus;

// GET "/llm/catalog".
struct LlmCatalog {
  std::vector<LlmCatalogModel> local_models;
  std::vector<LlmProviderCatalog> providers;
  bool operator==(const LlmCatalog&) const = default;
};

// GET "/meta".
struct MetaInfo {
  std::string version;
  std::string ml_device;  // the meta route writes "auto"
  bool operator==(const MetaInfo&) const = default;
};

void serialize_codex_auth_status(json::Writer& w, const CodexAuthStatus& status);
void serialize_codex_device_login(json::Writer& w, const CodexDeviceLogin& login);
// The bare array of faces (the reply itself is the array).
void serialize_font_faces(json::Writer& w, std::span<const FontFaceInfo> faces);
void serialize_font_source(json::Writer& w, core::FontSource source);
// {"fonts":[{"family","category","subsets","variants":[{"style","weight","filename"}]}]}
void serialize_google_font_catalog(json::Writer& w, std::span<const core::GoogleFontEntry> fonts);
void serialize_project_summary(json::Writer& w, const app::ProjectSummary& project);
// {"projects":[…]}
void serialize_project_list(json::Writer& w, std::span<const app::ProjectSummary> projects);
void serialize_llm_state(json::Writer& w, const LlmState& state);
void serialize_llm_target(json::Writer& w, const app::LlmTarget& target);
void serialize_llm_catalog(json::Writer& w, const LlmCatalog& catalog);
void serialize_engine_catalog(json::Writer& w, const app::pipeline::EngineCatalog& catalog);
void serialize_meta_info(json::Writer& w, const MetaInfo& meta);

std::string_view text_of(LlmProviderCatalogStatus status);

}  // namespace velumi::rpc::wire
