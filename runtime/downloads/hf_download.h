#pragma once
// Model files from Hugging Face repositories, into the model cache of
// `Downloads` in the hub's cache layout (see hf_cache.h), at the revision
// "main".
//
// A file in the cache (refs/main names a commit whose snapshot holds it) is
// returned without the network. Otherwise the hub is asked for the file's
// metadata (a one-byte ranged GET of "{endpoint}/{repo}/resolve/main/{file}"
// under a 30 s limit: commit from "x-repo-commit", entity tag from
// "x-linked-etag" or "etag", size from the last reply's Content-Range), the
// content is fetched by `download_to` into blobs/<entity tag> with progress
// under the file's name, linked from snapshots/<commit>/<file>, and the
// commit written to refs/main (written aside and renamed into place). The
// progress says "completed" only after that, when `find_cached_hf_file`
// finds the file.
//
// The endpoint is the public hub unless HF_ENDPOINT names another. An access
// token in "models/token" (beside the cache folder) is sent to the hub, and
// never to another host a redirect leads to.
//
// Beyond the plain fetch: an entity tag or commit that could not be one
// path component is refused; a blob whose size differs from the hub's is
// fetched again; a blob whose entity tag is a SHA-256 (large-file storage)
// is checked against it before it is kept; two calls for the same file
// take turns, so the second finds the first one's blob. The size a mirror
// declares may not exceed the hub's "x-linked-size" (see `download_to` for
// the other bounds), and cancelling `downloads.cancellation()` ends the
// fetch with "cancelled", leaving no staging file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "runtime/downloads/downloads.h"

namespace velumi::runtime {

Result<std::filesystem::path> download_hf_model_file(const Downloads& downloads, std::string_view repository,
                                                     std::string_view file_name);

// Whether `error` (any chain that holds one of this file's failures) says a
// model file could not be fetched from the hub: an outside service failed,
// which a route answers with 502 rather than as its own fault. A fetch that
// was cancelled is not one.
bool is_hf_download_failure(const Error& error);

// A hub that gave no answer: no connection could be made or it closed
// before replying ("unreachable"), or the metadata exchange ran out of time
// ("timed_out"). The chain says so in this file's own words ("the model hub
// could not be reached", "HF metadata request timed out for `…`"), the HTTP
// library's reason after them, so the interface can tell the user to check
// the connection without reading that reason.
enum class HubFailure : std::uint8_t { unreachable, timed_out };
std::optional<HubFailure> hub_failure(const Error& error);

// "{endpoint}/{repository}/resolve/main/{file_name}".
std::string hf_resolve_url(std::string_view endpoint, std::string_view repository, std::string_view file_name);

}  // namespace velumi::runtime
