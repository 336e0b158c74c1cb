#pragma once
// The per-file work of a page import and the batch that runs it in
// parallel. Each file is decoded only to learn its pixel size (and to refuse
// what is not an image), then its own bytes are stored unchanged as a blob;
// the decoded pixels are dropped before the blob is written.
//
// A batch keeps at most `max_in_flight` files in work at once and makes its
// submitter wait for a free slot, so an import of any length holds at most
// that many files (and one decoded image per worker) in memory:
//
//   PageImportBatch batch(pool, pool.worker_count());
//   for (auto& upload : uploads) batch.submit([&, bytes = std::move(upload.bytes)] {
//     return import_uploaded_page_file(blobs, decodes, upload.name, bytes); });
//   auto images = batch.finish();   // in submission order, or the first failure

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/blob_store.h"
#include "base/sync/worker_pool.h"
#include "core/scene/ids.h"
#include "rpc/server/api_error.h"
#include "rpc/server/decode_budget.h"

namespace velumi::rpc {

struct ImportedPageImage {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  core::BlobRef blob;
  bool operator==(const ImportedPageImage&) const = default;
};

using ImportStepResult = std::expected<ImportedPageImage, ApiError>;

// Decodes `bytes` under `decodes` (400 "decode `{name}`: {reason}", or 503
// when the budget stays taken; see uploaded_image.h) and stores them (500
// with the store's error chain).
ImportStepResult import_uploaded_page_file(app::store::BlobStore& blobs, DecodeBudget& decodes, std::string name,
                                           std::span<const std::uint8_t> bytes);

// Reads the file at `path` (400 "read `{name}`: {reason}"), then as an
// upload. Only regular files are read (following symbolic links, as the
// desktop picker may hand them out); directories, devices, FIFOs and sockets
// are refused before any byte is read, and files beyond `max_file_bytes`
// too.
ImportStepResult import_page_from_path(app::store::BlobStore& blobs, DecodeBudget& decodes, const std::string& path,
                                       std::uint64_t max_file_bytes);

// The name of a path entry: its last component when there is one and it is
// valid UTF-8, otherwise "page.bin".
std::string path_entry_name(std::string_view path);
// The sort key of a path entry: its last component when there is one and it
// is valid UTF-8, otherwise the whole path.
std::string path_entry_sort_key(std::string_view path);

class PageImportBatch {
 public:
  using Step = std::function<ImportStepResult()>;

  PageImportBatch(sync::WorkerPool& pool, std::size_t max_in_flight);
  // Waits for the steps still running.
  ~PageImportBatch();
  PageImportBatch(const PageImportBatch&) = delete;
  PageImportBatch& operator=(const PageImportBatch&) = delete;

  // Queues the next entry's step, waiting while the batch is full. Once a
  // failure is recorded, steps are no longer started (their entries count as
  // skipped).
  void submit(Step step);
  bool failed() const;
  // Waits for every started step; the results in submission order, or the
  // first failure recorded. A step that throws fails the batch with 500
  // "import task panicked: {reason}".
  std::expected<std::vector<ImportedPageImage>, ApiError> finish();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t in_flight = 0;
    std::vector<std::optional<ImportedPageImage>> results;
    std::optional<ApiError> failure;
  };
  void wait_idle();

  sync::WorkerPool& pool_;
  std::size_t max_in_flight_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace velumi::rpc
