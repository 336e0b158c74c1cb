#include "rpc/routes/page_import_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "rpc/routes/uploaded_image.h"

namespace velumi::rpc {
namespace {

// The last component as Rust's `Path::file_name` gives it: trailing
// separators and "." components ignored; none for a root, an empty path
// or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  if (path.empty() || path == ".") return std::nullopt;
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == ".." || last.empty()) return std::nullopt;
  return last;
}

std::optional<std::string_view> utf8_last_component(std::string_view path) {
  auto last = last_component(path);
  if (!last || !is_valid_utf8(*last)) return std::nullopt;
  return last;
}

// The file's bytes; the error is the system's reason alone, for the route
// to put behind the entry's name.
std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const std::string& path,
                                                                        std::uint64_t max_bytes) {
  // Non-blocking, so that opening a FIFO cannot hang the import.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
    return std::unexpected(fmt::format("file is larger than {} bytes", max_bytes));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // The file may have grown since fstat; read on in steps, under the cap.
      if (bytes.size() >= max_bytes) break;
      bytes.resize(std::min<std::uint64_t>(max_bytes, bytes.size() + 65536));
    }
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

ImportStepOutcome import_page_file(app::store::BlobStore& blobs, DecodeBudget& decodes, DecodeWait& wait,
                                   PageFile file) {
  std::string context = fmt::format("decode `{}`", file.name);
  auto cost = uploaded_image_cost(file.bytes, context);
  if (!cost) return std::unexpected(std::move(cost.error()));
  // Decoded only for its size; the pixels go before the blob is written.
  auto decode_and_store = [&blobs](const PageFile& file, const std::string& context) -> ImportStepResult {
    auto size = decode_uploaded_image(file.bytes, context);
    if (!size) return std::unexpected(std::move(size.error()));
    auto blob = blobs.put(file.bytes);
    if (!blob) return std::unexpected(ApiError::internal(blob.error()));
    return ImportedPageImage{file.name, size->width, size->height, std::move(*blob)};
  };
  auto busy = [] { return std::unexpected(ApiError{503, std::string(kDecodeBudgetBusy)}); };
  // A request that has waited its whole allowance for a worker is refused
  // like one that found no room in time.
  if (wait.spent(DecodeWait::Clock::now())) return busy();
  // Large images decode off the workers even when they fit, so that the
  // workers are never all held by large decodes while a small image waits
  // for one of them.
  if (decodes.is_small(*cost))
    if (auto share = decodes.try_reserve(*cost)) return decode_and_store(file, context);
  wait.begin(DecodeWait::Clock::now());
  return ImportStepRest([&decodes, &wait, decode_and_store, busy, bytes = *cost, file = std::move(file),
                         context = std::move(context)]() -> ImportStepResult {
    auto share = decodes.reserve_until(bytes, wait.deadline(DecodeWait::Clock::now()));
    wait.end(DecodeWait::Clock::now());
    if (!share) return busy();
    return decode_and_store(file, context);
  });
}

std::expected<PageFile, ApiError> read_page_file(const std::string& path, std::uint64_t max_file_bytes) {
  std::string name = path_entry_name(path);
  auto bytes = read_regular_file(path, max_file_bytes);
  if (!bytes) return std::unexpected(ApiError::bad_request(fmt::format("read `{}`: {}", name, bytes.error())));
  return PageFile{std::move(name), std::move(*bytes)};
}

std::string path_entry_name(std::string_view path) {
  auto last = utf8_last_component(path);
  return last ? std::string(*last) : std::string("page.bin");
}

std::string path_entry_sort_key(std::string_view path) {
  auto last = utf8_last_component(path);
  return std::string(last ? *last : path);
}

namespace {

ImportStepResult panicked(std::string_view reason) {
  return std::unexpected(ApiError{500, fmt::format("import task panicked: {}", reason)});
}

// A step's work, with what it throws turned into the batch's 500.
template <class F>
auto guarded(F& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    return panicked(e.what());
  } catch (...) {
    return panicked("unknown exception");
  }
}

}  // namespace

PageImportBatch::PageImportBatch(sync::WorkerPool& pool, std::size_t max_in_flight, DecodeWait* queue_wait)
    : pool_(pool), max_in_flight_(std::max<std::size_t>(1, max_in_flight)), queue_wait_(queue_wait) {}

PageImportBatch::~PageImportBatch() { wait_idle(); }

void PageImportBatch::wait_idle() {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->in_flight == 0; });
}

bool PageImportBatch::failed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->failure.has_value();
}

void PageImportBatch::submit(Step step) {
  std::size_t index;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return shared_->in_flight < max_in_flight_ || shared_->failure; });
    if (shared_->failure) return;
    index = shared_->results.size();
    shared_->results.emplace_back();
    ++shared_->in_flight;
  }
  if (queue_wait_) queue_wait_->begin(DecodeWait::Clock::now());
  // The handles are dropped: the tasks report through the shared state, and
  // catch everything themselves so that the count always comes down.
  (void)pool_.spawn([&pool = pool_, queue_wait = queue_wait_, shared = shared_, index,
                     step = std::move(step)]() mutable {
    if (queue_wait) queue_wait->end(DecodeWait::Clock::now());
    ImportStepOutcome outcome = guarded(step);
    step = nullptr;  // its captured bytes go now, not when the pool drops the task
    if (auto* rest = std::get_if<ImportStepRest>(&outcome)) {
      // It waits on a thread of its own, and the worker goes on to files
      // that can be decoded now.
      try {
        (void)pool.spawn_blocking([shared, index, rest = std::move(*rest)]() mutable {
          ImportStepResult result = guarded(rest);
          rest = nullptr;
          record(*shared, index, std::move(result));
        });
      } catch (const std::exception& e) {
        // No thread to wait on (none could be started): the file fails as
        // a step that threw, and the count still comes down.
        record(*shared, index, panicked(e.what()));
      }
      return;
    }
    record(*shared, index, std::move(std::get<ImportStepResult>(outcome)));
  });
}

void PageImportBatch::record(Shared& shared, std::size_t index, ImportStepResult result) {
  std::lock_guard lock(shared.mutex);
  if (result) {
    shared.results[index] = std::move(*result);
  } else if (!shared.failure) {
    shared.failure = std::move(result.error());
  }
  --shared.in_flight;
  shared.changed.notify_all();
}

std::expected<std::vector<ImportedPageImage>, ApiError> PageImportBatch::finish() {
  wait_idle();
  std::lock_guard lock(shared_->mutex);
  if (shared_->failure) return std::unexpected(*shared_->failure);
  std::vector<ImportedPageImage> images;
  images.reserve(shared_->results.size());
  for (auto& result : shared_->results) images.push_back(std::move(*result));
  return images;
}

}  // namespace velumi::rpc
