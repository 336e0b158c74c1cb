/*
 * Redraws a page through the image service and puts the result into the project as the page's
 * rendered layer. The source image is loaded and encoded, sent with the prompt, and the answer is
 * fetched, decoded and stored as a blob; only then is the scene changed, by one operation at the
 * very end. A failure or cancel before that leaves the scene untouched. Cancelling is checked
 * between the stages, and the token also goes into both network calls.
 */
#include "app/ai/codex_image_workflow.h"

#include <fmt/format.h>

#include "app/ai/codex_image_result.h"
#include "app/layers/page_layers.h"
#include "base/image/decode.h"
#include "base/log/span.h"
#include "base/text/unicode_trim.h"

namespace velumi::app {
namespace {

constexpr std::string_view kCodexImageWorkflowLog = "velumi_app::ai";

// The member when it holds more than white space.
std::optional<std::string> given(const std::optional<std::string>& member) {
  // Decides on the trimmed text but returns the member as it was: " a " keeps its spaces, while "
  // " counts as not given and gets the default.
  if (!member || trim_unicode_whitespace(*member).empty()) return std::nullopt;
  return member;
}

// The job's cancel: its flag, or the token that also ends a request under way.
struct JobCancel {
  // Both are references to the caller's objects, which must outlive the run. The flag is only
  // polled in check(), so setting it alone does not break off a request that is waiting.
  const std::atomic<bool>& flag;
  const sync::CancellationToken& interrupt;

  Result<void> check() const {
    if (flag.load() || interrupt.is_cancelled()) return fail("cancelled");
    return {};
  }
};

}  // namespace

ai::CodexImageRequest codex_image_request(const CodexImageGenerationOptions& options, std::string prompt,
                                          std::string source_data_url) {
  ai::CodexImageRequest request =
      ai::CodexImageRequest::create(std::move(prompt), given(options.model).value_or("gpt-5.5"))
          .with_source_image(std::move(source_data_url));
  request.instructions = given(options.instructions).value_or("Generate or edit the requested image.");
  request.quality = given(options.quality).value_or("high");
  request.size = given(options.size).value_or("auto");
  request.action = "edit";
  return request;
}

namespace {

// Each stage runs inside a span named after it, below the workflow's span
// (which carries the page).
template <class F>
auto in_stage(std::string_view name, F&& stage) {
  // The span lives until the stage has returned, so its log lines and its duration belong to it,
  // also when the stage fails.
  log::Span span(log::Level::info, kCodexImageWorkflowLog, name);
  return stage();
}

Result<void> run_workflow(Project& project, const ai::CodexClient& client, const CodexImageGenerationOptions& options,
                          const JobCancel& cancel) {
  const std::string page = options.page_id.to_string();
  std::string prompt(trim_unicode_whitespace(options.prompt));
  // Refused before the image is loaded or anything is sent; a prompt of white space alone is empty
  // after the trim.
  if (prompt.empty()) return fail("prompt is required");

  store::SharedImage source = VELUMI_TRY_VALUE(in_stage(
      "codex_source_image_load", [&] { return load_source_image(project.scene(), options.page_id, project.blobs()); }));
  std::string data_url =
      VELUMI_TRY_VALUE(in_stage("codex_source_image_encode", [&] { return image_to_png_data_url(*source); }));
  // The encoded copy is all that the request needs, so this hold on the decoded pixels is given up
  // before the long wait.
  source.reset();
  log::info(kCodexImageWorkflowLog, "encoded Codex source image", {{"bytes", data_url.size()}});
  VELUMI_TRY(cancel.check());

  ai::CodexImage result = VELUMI_TRY_VALUE(in_stage("codex_image_request", [&] {
    return client.generate_image(codex_image_request(options, std::move(prompt), std::move(data_url)),
                                 cancel.interrupt);
  }));
  log::info(kCodexImageWorkflowLog, "Codex image request completed");
  VELUMI_TRY(cancel.check());

  std::string bytes = VELUMI_TRY_VALUE(in_stage("codex_generated_image_load", [&] {
    // The token is passed on here as well, since the result may be an address whose download takes
    // time.
    return load_generated_image_bytes(client, std::move(result).url(), cancel.interrupt);
  }));
  log::info(kCodexImageWorkflowLog, "loaded Codex generated image bytes", {{"bytes", bytes.size()}});

  struct Stored {
    core::BlobRef blob;
    std::uint32_t width;
    std::uint32_t height;
  };
  Stored stored = VELUMI_TRY_VALUE(in_stage("codex_generated_image_store", [&]() -> Result<Stored> {
    auto decoded = image::decode_image(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!decoded) return fail(Error("failed to decode Codex image result").caused_by(decoded.error()));
    // The encoded bytes are released once decoded, so that they do not take up memory while the
    // WebP is made.
    bytes = {};
    core::BlobRef blob = VELUMI_TRY_VALUE(project.blobs().put_webp_image(*decoded));
    return Stored{std::move(blob), decoded->width, decoded->height};
  }));
  log::info(kCodexImageWorkflowLog, "decoded and stored Codex generated image",
            {{"width", stored.width}, {"height", stored.height}});
  // A cancel here leaves the stored blob unreferenced and the scene as it was.
  VELUMI_TRY(cancel.check());

  // The scene is read only now, after the slow stages, because the page may have been removed
  // meanwhile; the operation is built on this same copy.
  const core::Scene scene = project.scene();
  if (!scene.page(options.page_id)) return fail("page {} not found", page);
  core::Op op =
      upsert_image_op(scene, options.page_id, core::ImageRole::rendered, stored.blob, stored.width, stored.height);
  // A batch of one, which gives the single change a label naming the page.
  core::Op batch = core::Op::Batch{.ops = {std::move(op)}, .label = fmt::format("codex-image: page {}", page)};
  VELUMI_TRY(project.apply(std::move(batch)));
  log::info(kCodexImageWorkflowLog, "finished Codex image generation workflow");
  return {};
}

}  // namespace

Result<void> codex_image_generation_workflow(Project& project, const ai::CodexClient& client,
                                             const CodexImageGenerationOptions& options,
                                             const std::atomic<bool>& cancel,
                                             const sync::CancellationToken& interrupt) {
  log::Span span(log::Level::info, kCodexImageWorkflowLog, "codex_image_generation_workflow",
                 {{"page_id", options.page_id}});
  // Failures of every stage come back through this one value, so masking it once covers them all.
  Result<void> outcome = run_workflow(project, client, options, JobCancel{cancel, interrupt});
  // Every text is masked where it quotes the service; this catches any
  // other way a secret could reach the job's error (a URL, a message).
  if (!outcome) return fail(client.account_secrets().apply(outcome.error()));
  return outcome;
}

}  // namespace velumi::app
