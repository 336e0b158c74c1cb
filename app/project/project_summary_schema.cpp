#include "app/project/project_summary_schema.h"

namespace velumi::json {

// `updatedAtMs` is always written but described as a member that takes a
// default when absent, so it stays outside the required list.
Schema Described<app::ProjectSummary>::schema() {
  return Schema::object()
      .member("id", Schema::string().with_description(
                        "Stable identifier — the `.vlmproj` directory basename (without the\n"
                        "extension). Clients address projects by this."))
      .member("name", Schema::string())
      .member("path", Schema::string().with_description(
                          "Absolute filesystem path. Informational; clients never need to pass\n"
                          "it back in — they use `id`."))
      .optional("updatedAtMs", Schema::u64().with_description(
                                   "Last modification time of the project directory on disk (ms since\n"
                                   "UNIX epoch). Used for \"recent projects\" ordering."));
}
void Described<app::ProjectSummary>::schemas(ComponentList&) {}

}  // namespace velumi::json
