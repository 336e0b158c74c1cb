#include "rpc/routes/page_import_routes.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/json/writer.h"
#include "core/op/op.h"
#include "rpc/routes/page_import_files.h"
#include "rpc/routes/page_import_natural_order.h"
#include "rpc/server/api_error.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/multipart_reader.h"
#include "rpc/wire/request_records.h"

namespace velumi::rpc {
namespace {

// The replace flag's text can only be "true" or "1" (after an optional
// byte-order mark, in UTF-16 at most 10 bytes); a longer part is kept only
// this far, and known to say no.
constexpr std::size_t max_replace_bytes = 64;

// The import pool, started by the first import.
class ImportPool {
 public:
  explicit ImportPool(std::size_t workers) : workers_(workers) {}
  sync::WorkerPool& get() {
    std::call_once(started_, [&] {
      sync::WorkerPool::Options options;
      options.workers = workers_;
      pool_ = std::make_unique<sync::WorkerPool>(options);
    });
    return *pool_;
  }

 private:
  std::size_t workers_;
  std::once_flag started_;
  std::unique_ptr<sync::WorkerPool> pool_;
};

struct ImportContext {
  ImportContext(std::shared_ptr<RpcState> s, PageImportOptions o) : state(std::move(s)), options(o), pool(o.workers) {}

  std::shared_ptr<RpcState> state;
  PageImportOptions options;
  ImportPool pool;

  // A request's batch; its files' waits for a worker count against `wait`.
  PageImportBatch batch(DecodeWait& wait) {
    sync::WorkerPool& workers = pool.get();
    std::size_t in_flight = options.max_in_flight ? options.max_in_flight : workers.worker_count();
    return PageImportBatch(workers, in_flight, &wait);
  }
};

// Edits go to the project the import started in: its blob store holds the
// images. A project opened meanwhile is refused rather than handed pages
// whose blobs it lacks.
Result<std::uint64_t> apply_to(app::App& app, const std::shared_ptr<app::Project>& project, core::Op op) {
  auto current = app.current_project();
  if (current && current != project) return fail("the open project changed during the import");
  return app.apply(std::move(op));
}

// Removes every page when replacing; the number of pages the new ones go
// after otherwise.
std::expected<std::uint64_t, ApiError> clear_or_count(app::App& app, const std::shared_ptr<app::Project>& project,
                                                      bool replace) {
  core::Scene scene = project->scene();
  if (!replace) return scene.pages.size();
  std::vector<core::Op> removals;
  removals.reserve(scene.pages.size());
  for (std::size_t i = 0; i < scene.pages.size(); ++i) {
    const auto& entry = scene.pages.entry_at(i);
    removals.push_back(core::Op::RemovePage{entry.key, entry.value, i});
  }
  if (removals.empty()) return 0;
  auto applied = apply_to(app, project, core::Op::Batch{std::move(removals), "Replace pages (clear)"});
  if (!applied) return std::unexpected(ApiError::internal(applied.error()));
  return 0;
}

core::Page page_of(const ImportedPageImage& image) {
  core::Page page;
  page.id = core::PageId::generate();
  page.name = image.name;
  page.width = image.width;
  page.height = image.height;
  core::Node node;
  node.id = core::NodeId::generate();
  node.visible = true;
  node.kind = core::ImageData{core::ImageRole::source, image.blob, 1.0f, image.width, image.height, image.name};
  page.nodes.push_back(node.id, std::move(node));
  return page;
}

// Applies "Import pages" (also when empty) and answers the new page ids.
void add_pages(app::App& app, const std::shared_ptr<app::Project>& project, std::uint64_t base,
               const std::vector<ImportedPageImage>& images, HttpResponse& res) {
  std::vector<core::Op> additions;
  std::vector<core::PageId> ids;
  additions.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    core::Page page = page_of(images[i]);
    ids.push_back(page.id);
    additions.push_back(core::Op::AddPage{std::move(page), base + i});
  }
  auto applied = apply_to(app, project, core::Op::Batch{std::move(additions), "Import pages"});
  if (!applied) return ApiError::internal(applied.error()).reply(res);
  std::string body;
  json::Writer w(body);
  w.begin_object().key("pages").begin_array();
  for (const auto& id : ids) w.string(id.to_string());
  w.end_array().end_object();
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

// The parts of a POST "/pages" form as they arrive: replace flags decoded
// and remembered, images handed to the batch one by one.
class PageForm {
 public:
  PageForm(PageImportBatch& batch, app::store::BlobStore& blobs, DecodeBudget& decodes, DecodeWait& wait)
      : batch_(batch), blobs_(blobs), decodes_(decodes), wait_(wait) {}

  wire::MultipartEvents events() {
    return {[this](const wire::MultipartPartHeaders& headers) { return begin(headers); },
            [this](std::string_view data) { return take(data); }, [this] { return end(); }};
  }

  bool replace() const { return replace_; }
  bool in_replace_part() const { return kind_ == Kind::replace; }

 private:
  enum class Kind { replace, image, skipped };

  bool begin(const wire::MultipartPartHeaders& headers) {
    bytes_.clear();
    if (headers.name == "replace") {
      kind_ = Kind::replace;
      replace_type_ = headers.content_type;
      return true;
    }
    ++image_count_;
    name_ = headers.file_name ? *headers.file_name : fmt::format("page-{}.bin", image_count_);
    // After a failure the remaining files are skipped, but the form is read
    // to its end: a later replace flag still decides whether pages go.
    kind_ = batch_.failed() ? Kind::skipped : Kind::image;
    return true;
  }

  bool take(std::string_view data) {
    if (kind_ == Kind::skipped) return true;
    if (kind_ == Kind::replace) data = data.substr(0, max_replace_bytes - std::min(max_replace_bytes, bytes_.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return true;
  }

  bool end() {
    if (kind_ == Kind::replace) {
      std::string_view raw(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
      std::string text = wire::decode_form_text(raw, replace_type_);
      replace_ = text == "true" || text == "1";
    } else if (kind_ == Kind::image) {
      // The file's bytes move into its task: held once, until stored.
      batch_.submit([&blobs = blobs_, &decodes = decodes_, &wait = wait_,
                     file = PageFile{std::move(name_), std::move(bytes_)}]() mutable {
        return import_page_file(blobs, decodes, wait, std::move(file));
      });
    }
    bytes_ = {};
    kind_ = Kind::skipped;
    return true;
  }

  PageImportBatch& batch_;
  app::store::BlobStore& blobs_;
  DecodeBudget& decodes_;
  DecodeWait& wait_;
  Kind kind_ = Kind::skipped;
  std::vector<std::uint8_t> bytes_;
  std::string name_;
  std::optional<std::string> replace_type_;
  std::size_t image_count_ = 0;
  bool replace_ = false;
};

// Reads the whole form into `form`; the refusal of a malformed or cut-off
// body.
std::optional<ApiError> read_form(const RouteRequest& in, const std::string& boundary, PageForm& form) {
  wire::MultipartReader reader(boundary);
  auto events = form.events();
  std::optional<ApiError> refusal;
  // Where a failure to read lands: inside an image, inside a replace flag
  // (the reader's message alone), or between parts.
  auto read_failure = [&](const std::string& reason) {
    if (!reader.in_part_data()) return ApiError::bad_request("multipart: " + reason);
    if (form.in_replace_part()) return ApiError::bad_request(reason);
    return ApiError::bad_request("read file: " + reason);
  };
  std::optional<std::string> transport;
  if (in.read_body) {
    transport = in.read_body([&](std::string_view chunk) {
      if (auto malformed = reader.feed(chunk, events)) {
        refusal = ApiError::bad_request("multipart: " + *malformed);
        return false;
      }
      return true;
    });
  }
  if (refusal) return refusal;
  if (transport) return read_failure(*transport);
  if (auto unfinished = reader.finish()) return read_failure(*unfinished);
  return std::nullopt;
}

void create_pages(ImportContext& context, const RouteRequest& in, HttpResponse& res) {
  auto boundary = wire::multipart_boundary(in.content_type());
  if (!boundary) return ApiError::bad_request(std::string(wire::invalid_boundary_text)).reply(res);
  app::App& app = context.state->app();
  auto project = app.current_project();
  if (!project) return ApiError::bad_request("no project open").reply(res);

  DecodeBudget& decodes = context.state->decodes();
  DecodeWait wait(decodes.wait());
  PageImportBatch batch = context.batch(wait);
  PageForm form(batch, project->blobs(), decodes, wait);
  std::optional<ApiError> refusal = read_form(in, *boundary, form);
  auto images = batch.finish();
  if (refusal) return refusal->reply(res);

  // Every file is decoded and stored before a page goes: a file that
  // fails leaves the pages as they were.
  if (!images) return images.error().reply(res);
  auto base = clear_or_count(app, project, form.replace());
  if (!base) return base.error().reply(res);
  // Files were stored in arrival order; pages follow the names' natural
  // order, equal names keeping their arrival order.
  std::ranges::stable_sort(*images, natural_less,
                           [](const ImportedPageImage& image) -> std::string_view { return image.name; });
  add_pages(app, project, *base, *images, res);
}

void create_pages_from_paths(ImportContext& context, const RouteRequest& in, HttpResponse& res) {
  auto request = wire::read_json_body<wire::CreatePagesFromPathsRequest>(in.content_type(), in.body);
  if (!request) return reply_text(res, request.error().status, request.error().text);
  app::App& app = context.state->app();
  auto project = app.current_project();
  if (!project) return ApiError::bad_request("no project open").reply(res);

  struct Entry {
    std::string key;
    std::string path;
  };
  std::vector<Entry> entries;
  entries.reserve(request->paths.size());
  for (auto& path : request->paths) entries.push_back({path_entry_sort_key(path), std::move(path)});
  std::ranges::stable_sort(entries, natural_less, [](const Entry& e) -> std::string_view { return e.key; });

  DecodeBudget& decodes = context.state->decodes();
  DecodeWait wait(decodes.wait());
  auto images = [&] {
    PageImportBatch batch = context.batch(wait);
    for (auto& entry : entries) {
      batch.submit([&blobs = project->blobs(), &decodes, &wait, path = std::move(entry.path),
                    limit = context.options.max_file_bytes]() -> ImportStepOutcome {
        auto file = read_page_file(path, limit);
        if (!file) return std::unexpected(std::move(file.error()));
        return import_page_file(blobs, decodes, wait, std::move(*file));
      });
    }
    return batch.finish();
  }();
  if (!images) return images.error().reply(res);
  auto base = clear_or_count(app, project, request->replace);
  if (!base) return base.error().reply(res);
  add_pages(app, project, *base, *images, res);
}

}  // namespace

std::vector<Route> page_import_routes(std::shared_ptr<RpcState> state, PageImportOptions options) {
  auto context = std::make_shared<ImportContext>(std::move(state), options);
  Route from_upload{"POST", "/pages", "create_pages",
                    [context](const RouteRequest& in, HttpResponse& res) { create_pages(*context, in, res); }};
  from_upload.streams_body = true;
  from_upload.body_limit = wire::request_body_limit;
  Route from_paths{
      "POST", "/pages/from-paths", "create_pages_from_paths",
      [context](const RouteRequest& in, HttpResponse& res) { create_pages_from_paths(*context, in, res); }};
  return {std::move(from_upload), std::move(from_paths)};
}

}  // namespace velumi::rpc
