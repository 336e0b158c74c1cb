#pragma once
// One image job's work: a page's source image and a prompt go to the
// image-generation service, and the picture it returns becomes the page's
// Rendered image layer through one history batch ("codex-image: page {id}"),
// so that one undo reverts it. The result keeps the size the service gave;
// an existing Rendered layer keeps whether it is shown, a new one is added
// hidden on top.
//
// The cancel flag is read before the request, after it and before the scene
// changes; the cancel token ends the request (or the fetch of its result)
// under way at once. Either fails the work with "cancelled" and leaves the
// scene as it was.
//
// A failure's text never holds a secret of the account: every quoted reply
// is masked where it is quoted, and the whole text once more at the end.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "ai/codex_client.h"
#include "app/project/project.h"
#include "base/error/error.h"
#include "base/sync/cancellation_token.h"
#include "core/scene/ids.h"

namespace velumi::app {

// The body of POST "/ai/codex/images". A blank optional member counts as
// absent; a present one is sent as it is. The prompt is sent trimmed.
struct CodexImageGenerationOptions {
  core::PageId page_id;
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> instructions;
  std::optional<std::string> quality;
  std::optional<std::string> size;
  bool operator==(const CodexImageGenerationOptions&) const = default;
};

// The request the options make, with the page's source image as
// `source_data_url`: model "gpt-5.5", the usual instructions, quality
// "high" and size "auto" unless given, action "edit".
ai::CodexImageRequest codex_image_request(const CodexImageGenerationOptions& options, std::string prompt,
                                          std::string source_data_url);

Result<void> codex_image_generation_workflow(Project& project, const ai::CodexClient& client,
                                             const CodexImageGenerationOptions& options,
                                             const std::atomic<bool>& cancel,
                                             const sync::CancellationToken& interrupt = {});

}  // namespace velumi::app
