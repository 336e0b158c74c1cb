/*
 * Builds the JSON schemas of the account and image-generation records, each type as a pair of
 * functions. schema() describes the record itself and points at other described types through ref,
 * while schemas() hands those same types to collect. The two have to change together: a ref added
 * to a schema() needs its type passed on in the schemas() beside it.
 */
#include "rpc/wire/codex_schema.h"

#include "core/scene/ids_schema.h"

namespace velumi::json {

namespace wire = rpc::wire;

Schema Described<wire::CodexAuthAttemptStatus>::schema() {
  return Schema::string_enum({"pending", "succeeded", "failed"});
}
void Described<wire::CodexAuthAttemptStatus>::schemas(ComponentList&) {}

Schema Described<wire::CodexDeviceLoginStatus>::schema() {
  return Schema::object()
      .member("loginId", Schema::string())
      .member("status", ref<wire::CodexAuthAttemptStatus>())
      .optional("accountId", Schema::nullable(Schema::string()))
      .optional("error", Schema::nullable(Schema::string()));
}
void Described<wire::CodexDeviceLoginStatus>::schemas(ComponentList& out) { collect<wire::CodexAuthAttemptStatus>(out); }

Schema Described<wire::CodexAuthStatus>::schema() {
  return Schema::object()
      .member("signedIn", Schema::boolean())
      .optional("accountId", Schema::nullable(Schema::string()))
      .optional("login", Schema::nullable(ref<wire::CodexDeviceLoginStatus>()));
}
// Passes on just the type that schema() refers to directly; the attempt status inside the login
// record is passed on by that record's own schemas().
void Described<wire::CodexAuthStatus>::schemas(ComponentList& out) { collect<wire::CodexDeviceLoginStatus>(out); }

Schema Described<wire::CodexDeviceLogin>::schema() {
  return Schema::object()
      .member("loginId", Schema::string())
      .member("verificationUrl", Schema::string())
      .member("userCode", Schema::string())
      .member("intervalSeconds", Schema::u64())
      .member("timeoutSeconds", Schema::u64());
}
void Described<wire::CodexDeviceLogin>::schemas(ComponentList&) {}

Schema Described<wire::CodexImageGenerationOptions>::schema() {
  // A request needs only the page and the prompt; the other four may be left out or sent as null.
  return Schema::object()
      .member("pageId", ref<core::PageId>())
      .member("prompt", Schema::string())
      .optional("model", Schema::nullable(Schema::string()))
      .optional("instructions", Schema::nullable(Schema::string()))
      .optional("quality", Schema::nullable(Schema::string()))
      .optional("size", Schema::nullable(Schema::string()));
}
void Described<wire::CodexImageGenerationOptions>::schemas(ComponentList& out) { collect<core::PageId>(out); }

}  // namespace velumi::json
