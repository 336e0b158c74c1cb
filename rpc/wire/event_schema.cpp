/*
 * Describes what the event stream sends: job, download and language-model records, and the event
 * union built from them. Each schema() refers to other described types by ref, and the schemas()
 * beside it passes those types to collect, so a new ref needs a change in both. The strings and
 * member names here are written out a second time by the event writer, and nothing in the code
 * ties the two together. A renamed state, step or member therefore has to be changed on both
 * sides, or clients receive events that do not match their description.
 */
#include "rpc/wire/event_schema.h"

namespace velumi::json {

namespace {

// Describes the warning record itself; the union's jobWarning alternative carries a different
// text, defined below.
constexpr const char* kJobWarningEventText =
    "A non-fatal step failure during a pipeline run. The pipeline recovers by\n"
    "skipping the rest of the current page's steps and moving on to the next\n"
    "page; the UI accumulates these into a list during the job.";

constexpr const char* kJobWarningMessageText =
    "The error with its whole context chain, outer message first. A step that went well but left blocks as they were edited while it ran sends instead, and counts no failure: \"{n} blocks were edited while the job ran and were left as edited\" (\"1 block was edited while the job ran and was left as edited\"); over a job these counts add up, each block counted once.";

// What the event union says of its jobWarning alternative.
constexpr const char* kJobWarningAlternativeText =
    "A single step on one page failed but the pipeline kept running.\n"
    "Emitted per failed step so clients can show a non-fatal warning while\n"
    "the job continues with the next page.";

// A union variant that carries only a tag member, or a failure reason
// beside it: the state unions of downloads and pipeline runs.
Schema status_variants(std::initializer_list<const char*> plain) {
  // "failed" is added here and must not be in `plain`, or it would appear twice. For downloads,
  // {"started", "downloading", "completed"} gives four variants, of which the last is "failed"
  // with its "reason" string.
  Schema one_of = Schema::one_of();
  for (const char* name : plain) one_of.add_item(tagged_variant("status", name));
  one_of.add_item(tagged_variant("status", "failed", Schema::object().member("reason", Schema::string())));
  return one_of;
}

// The optional members that name what a job works on, after its others.
Schema with_subject(Schema record) {
  // Takes the record by value and extends it, so the two members come after those the caller has
  // already added. It serves both the jobStarted event and the job summary, which keeps their
  // subject members alike.
  return std::move(record)
      .optional("pageId", Schema::string().with_description(
                              "The page the job runs on, when it runs on one page (a repair stroke, or a\n"
                              "pipeline run given one page); left out for a run over several pages."))
      .optional("repairStroke", Schema::boolean().with_description(
                                    "true for a stroke of the repair brush (its kind is \"pipeline\");\n"
                                    "left out for every other job."));
}

// The members of `body` stand beside the "event" tag in one object. The default empty body is for
// an event that has nothing but its tag, such as llmUnloaded.
Schema event_tag(const char* value, Schema body = Schema::object()) {
  return tagged_variant("event", value, std::move(body));
}

}  // namespace

// ---- Jobs and downloads.

Schema Described<app::JobStatus>::schema() {
  // These five texts are the ones text_of(JobStatus) returns. Unlike the step names, the one of
  // several words keeps its underscores.
  return Schema::string_enum({"running", "completed", "completed_with_errors", "cancelled", "failed"});
}
void Described<app::JobStatus>::schemas(ComponentList&) {}

Schema Described<app::JobSummary>::schema() {
  // "error" may be missing or null for clients, though the writer leaves it out when there is none
  // and does not send null.
  return with_subject(Schema::object()
                          .member("id", Schema::string())
                          .member("kind", Schema::string())
                          .member("status", ref<app::JobStatus>())
                          .optional("error", Schema::nullable(Schema::string())));
}
void Described<app::JobSummary>::schemas(ComponentList& out) { collect<app::JobStatus>(out); }

Schema Described<app::DownloadStatus>::schema() { return status_variants({"started", "downloading", "completed"}); }
void Described<app::DownloadStatus>::schemas(ComponentList&) {}

Schema Described<app::DownloadProgress>::schema() {
  // "total" is optional because a download's record may have no total; the writer then omits the
  // member, and clients cannot work out a percentage from "downloaded" alone.
  return Schema::object()
      .member("id", Schema::string())
      .member("filename", Schema::string())
      .member("downloaded", Schema::u64())
      .optional("total", Schema::nullable(Schema::u64()))
      .member("status", ref<app::DownloadStatus>());
}
void Described<app::DownloadProgress>::schemas(ComponentList& out) { collect<app::DownloadStatus>(out); }

// ---- Language-model targets.

Schema Described<llm::LlmTargetKind>::schema() { return Schema::string_enum({"local", "provider"}); }
void Described<llm::LlmTargetKind>::schemas(ComponentList&) {}

Schema Described<llm::LlmTarget>::schema() {
  // "providerId" is described as optional, yet the writer sends it each time, as null when the
  // target has none.
  return Schema::object()
      .member("kind", ref<llm::LlmTargetKind>())
      .member("modelId", Schema::string())
      .optional("providerId", Schema::nullable(Schema::string()));
}
void Described<llm::LlmTarget>::schemas(ComponentList& out) { collect<llm::LlmTargetKind>(out); }

// ---- Pipeline progress.

Schema Described<app::PipelineStep>::schema() {
  // The step names are camelCase on the wire: the enumerator llm_generate appears as
  // "llmGenerate".
  return Schema::string_enum({"detect", "ocr", "inpaint", "llmGenerate", "render"});
}
void Described<app::PipelineStep>::schemas(ComponentList&) {}

Schema Described<app::PipelineStatus>::schema() { return status_variants({"running", "completed", "cancelled"}); }
void Described<app::PipelineStatus>::schemas(ComponentList&) {}

Schema Described<app::events::JobProgress>::schema() {
  // "status" is an object with its own tag, not a bare string as in the finished event. "step" is
  // null when the progress record names no step.
  return Schema::object()
      .member("jobId", Schema::string())
      .member("status", ref<app::PipelineStatus>())
      .optional("step", Schema::nullable(ref<app::PipelineStep>()))
      .member("currentPage", Schema::unsigned_integer())
      .member("totalPages", Schema::unsigned_integer())
      .member("currentStepIndex", Schema::unsigned_integer())
      .member("totalSteps", Schema::unsigned_integer())
      .member("overallPercent", Schema::u32());
}
void Described<app::events::JobProgress>::schemas(ComponentList& out) {
  collect<app::PipelineStatus, app::PipelineStep>(out);
}

Schema Described<app::events::JobWarning>::schema() {
  return Schema::object()
      .member("jobId", Schema::string())
      .member("pageIndex",
              Schema::unsigned_integer().with_description("0-based page index where the failure happened."))
      .member("totalPages", Schema::unsigned_integer())
      .member("stepId",
              Schema::string().with_description("Engine id (e.g. `\"lama-manga\"`) of the step that failed."))
      .member("message", Schema::string().with_description(kJobWarningMessageText))
      .with_description(kJobWarningEventText);
}
void Described<app::events::JobWarning>::schemas(ComponentList&) {}

Schema Described<app::events::JobFinished>::schema() {
  // "status" uses the job's states, which include "completed_with_errors"; the progress event uses
  // the pipeline's states, which do not.
  return Schema::object()
      .member("id", Schema::string())
      .member("status", ref<app::JobStatus>())
      .optional("error", Schema::nullable(Schema::string()));
}
void Described<app::events::JobFinished>::schemas(ComponentList& out) { collect<app::JobStatus>(out); }

Schema Described<app::events::Snapshot>::schema() {
  // Its items are the same records as the stand-alone summaries and progress, so a change to
  // either one also changes the snapshot.
  return Schema::object()
      .member("jobs", Schema::array(ref<app::JobSummary>()))
      .member("downloads", Schema::array(ref<app::DownloadProgress>()));
}
void Described<app::events::Snapshot>::schemas(ComponentList& out) {
  collect<app::JobSummary, app::DownloadProgress>(out);
}

// ---- The event union, in the order of its alternatives.

Schema Described<app::AppEvent>::schema() {
  using llm::LlmTarget;
  // Events with their own named record refer to it through tagged_wrapper_variant; the others
  // spell out their members through event_tag. In both cases the writer puts the members next to
  // "event", with no nested object for the record. The warning text is set on the reference and
  // again on the variant around it. A new event needs its place here, in the writer's name table
  // and among the writer's write_members overloads.
  return Schema::one_of({
      event_tag("jobStarted",
                with_subject(Schema::object().member("id", Schema::string()).member("kind", Schema::string()))),
      tagged_wrapper_variant("event", "jobProgress", ref<app::events::JobProgress>()),
      tagged_wrapper_variant("event", "jobWarning",
                             ref<app::events::JobWarning>().with_description(kJobWarningAlternativeText))
          .with_description(kJobWarningAlternativeText),
      tagged_wrapper_variant("event", "jobFinished", ref<app::events::JobFinished>()),
      tagged_wrapper_variant("event", "downloadProgress", ref<app::DownloadProgress>()),
      event_tag("llmLoading", Schema::object().member("target", ref<LlmTarget>())),
      event_tag("llmLoaded", Schema::object().member("target", ref<LlmTarget>())),
      event_tag("llmFailed", Schema::object().optional("target", Schema::nullable(ref<LlmTarget>()))),
      event_tag("llmUnloaded"),
      tagged_wrapper_variant("event", "snapshot", ref<app::events::Snapshot>()),
  });
}

void Described<app::AppEvent>::schemas(ComponentList& out) {
  using namespace app::events;
  // Follows the order of the union. LlmTarget stands three times, once for each event that refers
  // to it, and DownloadProgress is also reached through Snapshot, so collect meets some types more
  // than once. jobStarted adds nothing, since its members are plain strings and a boolean.
  collect<JobProgress, JobWarning, JobFinished, app::DownloadProgress, llm::LlmTarget, llm::LlmTarget,
          llm::LlmTarget, Snapshot>(out);
}

}  // namespace velumi::json
