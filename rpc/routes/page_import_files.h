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
//   DecodeWait wait(decodes.wait());
//   PageImportBatch batch(pool, pool.worker_count(), &wait);
//   for (auto& upload : uploads) batch.submit([&, file = PageFile{upload.name, std::move(upload.bytes)}] {
//     return import_page_file(blobs, decodes, wait, file); });
//   auto images = batch.finish();   // in submission order, or the first failure
//
// The workers never wait for room to decode: a file whose decode does not
// fit in the budget at once waits on a blocking thread of the pool, so that
// the files of other imports that fit go ahead of it. A large image (one
// that may not use the budget's room for small ones) decodes there too. The request's wait
// for a worker and for room counts against one allowance (decode_wait.h).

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
#include <variant>
#include <vector>

#include "app/store/blob_store.h"
#include "base/sync/worker_pool.h"
#include "core/scene/ids.h"
#include "rpc/server/api_error.h"
#include "rpc/server/decode_budget.h"
#include "rpc/server/decode_wait.h"

namespace velumi::rpc {

struct ImportedPageImage {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  core::BlobRef blob;
  bool operator==(const ImportedPageImage&) const = default;
};

using ImportStepResult = std::expected<ImportedPageImage, ApiError>;
// The rest of a step that has to wait, and what a step's first half gives
// back: its result, or that rest.
using ImportStepRest = std::move_only_function<ImportStepResult()>;
using ImportStepOutcome = std::variant<ImportStepResult, ImportStepRest>;

// A file of an import, its bytes held whole.
struct PageFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// Decodes the file under `decodes` (400 "decode `{name}`: {reason}") and
// stores its bytes (500 with the store's error chain). When its decode does
// not fit at once, or the image is large, the rest, which waits for room
// and then decodes, is given back; it is refused with 503 (see uploaded_image.h) when `wait`
// runs out first, and at once when the request's allowance is already spent.
ImportStepOutcome import_page_file(app::store::BlobStore& blobs, DecodeBudget& decodes, DecodeWait& wait,
                                   PageFile file);

// Reads the file at `path` (400 "read `{name}`: {reason}"). Only regular
// files are read (following symbolic links, as the desktop picker may hand
// them out); directories, devices, FIFOs and sockets are refused before any
// byte is read, and files beyond `max_file_bytes` too.
std::expected<PageFile, ApiError> read_page_file(const std::string& path, std::uint64_t max_file_bytes);

// The name of a path entry: its last component when there is one and it is
// valid UTF-8, otherwise "page.bin".
std::string path_entry_name(std::string_view path);
// The sort key of a path entry: its last component when there is one and it
// is valid UTF-8, otherwise the whole path.
std::string path_entry_sort_key(std::string_view path);

class PageImportBatch {
 public:
  // Run on a worker; the rest it may give back runs on a blocking thread.
  using Step = std::function<ImportStepOutcome()>;

  // A step counts as waiting on `queue_wait` from its submission until a
  // worker takes it.
  PageImportBatch(sync::WorkerPool& pool, std::size_t max_in_flight, DecodeWait* queue_wait = nullptr);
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
  static void record(Shared& shared, std::size_t index, ImportStepResult result);

  sync::WorkerPool& pool_;
  std::size_t max_in_flight_;
  DecodeWait* queue_wait_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace velumi::rpc
