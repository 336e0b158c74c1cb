#include "rpc/wire/codex_schema.h"

#include "core/scene/ids_schema.h"

namespace velumi::json {

using namespace rpc::wire;

Schema Described<CodexAuthAttemptStatus>::schema() {
  return Schema::string_enum({"pending", "succeeded", "failed"});
}
void Described<CodexAuthAttemptStatus>::schemas(ComponentList&) {}

Schema Described<CodexDeviceLoginStatus>::schema() {
  return Schema::object()
      .member("loginId", Schema::string())
      .member("status", ref<CodexAuthAttemptStatus>())
      .optional("accountId", Schema::nullable(Schema::string()))
      .optional("error", Schema::nullable(Schema::string()));
}
void Described<CodexDeviceLoginStatus>::schemas(ComponentList& out) { collect<CodexAuthAttemptStatus>(out); }

Schema Described<CodexAuthStatus>::schema() {
  return Schema::object()
      .member("signedIn", Schema::boolean())
      .optional("accountId", Schema::nullable(Schema::string()))
      .optional("login", Schema::nullable(ref<CodexDeviceLoginStatus>()));
}
void Described<CodexAuthStatus>::schemas(ComponentList& out) { collect<CodexDeviceLoginStatus>(out); }

Schema Described<CodexDeviceLogin>::schema() {
  return Schema::object()
      .member("loginId", Schema::string())
      .member("verificationUrl", Schema::string())
      .member("userCode", Schema::string())
      .member("intervalSeconds", Schema::u64())
      .member("timeoutSeconds", Schema::u64());
}
void Described<CodexDeviceLogin>::schemas(ComponentList&) {}

Schema Described<CodexImageGenerationOptions>::schema() {
  return Schema::object()
      .member("pageId", ref<core::PageId>())
      .member("prompt", Schema::string())
      .optional("model", Schema::nullable(Schema::string()))
      .optional("instructions", Schema::nullable(Schema::string()))
      .optional("quality", Schema::nullable(Schema::string()))
      .optional("size", Schema::nullable(Schema::string()));
}
void Described<CodexImageGenerationOptions>::schemas(ComponentList& out) { collect<core::PageId>(out); }

}  // namespace velumi::json
