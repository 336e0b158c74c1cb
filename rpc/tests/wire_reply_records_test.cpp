// The API's state records as written: member order and the null-or-omit
// rule of each optional member.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rpc/wire/reply_records.h"

namespace velumi::rpc::wire {
namespace {

// Pins the exact JSON text of the reply serializers, so a renamed, reordered, added or dropped
// member makes a comparison fail. Each case is a callable that writes one record; the helper runs
// it on a fresh string and a single loop compares the result with the expected literal. An absent
// optional is either left out or written as null, and which of the two applies depends on the
// member, not on its type.
std::string written(const std::function<void(json::Writer&)>& write) {
  std::string out;
  json::Writer w(out);
  write(w);
  return out;
}

TEST(WireReplyRecords, Golden) {
  // A local target has no provider, yet `providerId` is still written, as null. The rows that use
  // these two targets capture them by reference.
  const app::LlmTarget local{app::LlmTargetKind::local, "qwen2.5-7b", std::nullopt};
  const app::LlmTarget gpt{app::LlmTargetKind::provider, "gpt-4o", "openai"};
  struct Row {
    std::function<void(json::Writer&)> write;
    const char* text;
  };
  // In a default status both `accountId` and `login` are absent, and neither leaves a trace in the
  // text.
  const Row rows[] = {
      {[](auto& w) { serialize_codex_auth_status(w, CodexAuthStatus{}); }, R"({"signedIn":false})"},
      {[](auto& w) {
         // The login has an error but no account; the next row has an account but no error.
         // Together they show each member both written and omitted.
         serialize_codex_auth_status(
             w, CodexAuthStatus{false, std::nullopt, CodexDeviceLoginStatus{"l1", CodexAuthAttemptStatus::failed, std::nullopt, "expired"}});
       },
       R"({"signedIn":false,"login":{"loginId":"l1","status":"failed","error":"expired"}})"},
      {[](auto& w) {
         serialize_codex_auth_status(
             w, CodexAuthStatus{true, "acc", CodexDeviceLoginStatus{"l2", CodexAuthAttemptStatus::succeeded, "acc", std::nullopt}});
       },
       R"({"signedIn":true,"accountId":"acc","login":{"loginId":"l2","status":"succeeded","accountId":"acc"}})"},
      {[](auto& w) { serialize_codex_device_login(w, CodexDeviceLogin{"l", "https://x/device", "AB-CD", 5, 900}); },
       R"({"loginId":"l","verificationUrl":"https://x/device","userCode":"AB-CD","intervalSeconds":5,"timeoutSeconds":900})"},
      {[](auto& w) { serialize_font_faces(w, {}); }, "[]"},
      {[](auto& w) {
         // Without a category the first face goes straight from `source` to `cached`; the second
         // shows where `category` belongs.
         const FontFaceInfo faces[] = {{"DejaVu Sans", "DejaVuSans", core::FontSource::system, std::nullopt, true},
                                       {"Bangers", "Bangers-Regular", core::FontSource::google, "display", false}};
         serialize_font_faces(w, faces);
       },
       R"([{"familyName":"DejaVu Sans","postScriptName":"DejaVuSans","source":"system","cached":true},{"familyName":"Bangers","postScriptName":"Bangers-Regular","source":"google","category":"display","cached":false}])"},
      {[](auto& w) {
         // The time is larger than 32 bits can hold and must come out as a plain integer, with no
         // exponent or fraction.
         const app::ProjectSummary projects[] = {{"demo", "Demo", "/home/u/Velumi/demo.vlmproj", 1714532400000}};
         serialize_project_list(w, projects);
       },
       R"({"projects":[{"id":"demo","name":"Demo","path":"/home/u/Velumi/demo.vlmproj","updatedAtMs":1714532400000}]})"},
      {[](auto& w) { serialize_llm_state(w, LlmState{}); }, R"({"status":"empty","target":null,"error":null})"},
      {[&](auto& w) { serialize_llm_state(w, LlmState{LlmStateStatus::failed, local, "no memory"}); },
       R"({"status":"failed","target":{"kind":"local","modelId":"qwen2.5-7b","providerId":null},"error":"no memory"})"},
      {[&](auto& w) {
         // The two providers are opposites: `baseUrl` and `error` are null in the first and
         // strings in the second. The status value `discovery_failed` keeps its underscore
         // although the member names are camelCase.
         LlmCatalog catalog;
         catalog.local_models.push_back({local, "Qwen 2.5 7B", {"zh-CN", "en-US"}});
         catalog.providers.push_back({"openai", "OpenAI", true, false, true, std::nullopt, LlmProviderCatalogStatus::ready,
                                      std::nullopt, {{gpt, "GPT-4o", {}}}});
         catalog.providers.push_back({"openai-compatible", "OpenAI compatible", false, true, false, "http://127.0.0.1:1/v1",
                                      LlmProviderCatalogStatus::discovery_failed, "connection refused", {}});
         serialize_llm_catalog(w, catalog);
       },
       R"({"localModels":[{"target":{"kind":"local","modelId":"qwen2.5-7b","providerId":null},"name":"Qwen 2.5 7B","languages":["zh-CN","en-US"]}],"providers":[{"id":"openai","name":"OpenAI","requiresApiKey":true,"requiresBaseUrl":false,"hasApiKey":true,"baseUrl":null,"status":"ready","error":null,"models":[{"target":{"kind":"provider","modelId":"gpt-4o","providerId":"openai"},"name":"GPT-4o","languages":[]}]},{"id":"openai-compatible","name":"OpenAI compatible","requiresApiKey":false,"requiresBaseUrl":true,"hasApiKey":false,"baseUrl":"http://127.0.0.1:1/v1","status":"discovery_failed","error":"connection refused","models":[]}]})"},
      {[](auto& w) {
         // Only two of the eight engine groups are filled; the other six must still appear, as
         // empty arrays.
         app::pipeline::EngineCatalog c;
         c.ocr.push_back({"manga-ocr", "Manga OCR", {"OcrText"}});
         c.inpainters.push_back({"lama-manga", "LaMa", {"Inpainted"}});
         serialize_engine_catalog(w, c);
       },
       R"({"detectors":[],"fontDetectors":[],"segmenters":[],"bubbleSegmenters":[],"ocr":[{"id":"manga-ocr","name":"Manga OCR","produces":["OcrText"]}],"translators":[],"inpainters":[{"id":"lama-manga","name":"LaMa","produces":["Inpainted"]}],"renderers":[]})"},
      {[](auto& w) { serialize_meta_info(w, MetaInfo{"0.1.0", "auto"}); }, R"({"version":"0.1.0","mlDevice":"auto"})"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every row that differs.
  for (const auto& r : rows) EXPECT_EQ(written(r.write), r.text);
}

}  // namespace
}  // namespace velumi::rpc::wire
