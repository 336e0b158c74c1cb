/*
 * Sorts one page's text nodes by their boxes and applies the result as a single operation. The
 * handler copies the scene, collects a `ReadingItem` per text node, sorts the items and lets
 * `with_text_order` merge them back among the other nodes. The operation is applied only when the
 * merged order differs from the current one.
 */
#include "rpc/routes/reorder_routes.h"

#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "core/op/op.h"
#include "rpc/reading/reading_order_sort.h"
#include "rpc/server/api_error.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/path_params.h"
#include "rpc/wire/request_records.h"

namespace velumi::rpc {
namespace {

constexpr std::string_view kReorderRoutesLog = "velumi_rpc::routes::pages";

// The whole body is one `ReadingOrder` string.
struct ReadingOrderBody {
  wire::ReadingOrder order;
};

std::string ids_text(const std::vector<core::NodeId>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += ids[i].to_string();
  }
  return text + "]";
}

// The page's node order with the text positions refilled from `sorted`;
// none when `sorted` runs out.
std::optional<std::vector<core::NodeId>> with_text_order(const core::Page& page,
                                                         const std::vector<reading::ReadingItem>& sorted) {
  // Example: for nodes [image A, text B, mask C, text D] and `sorted` [D, B], A and C are copied
  // in place while the text positions take D, then B, giving [A, D, C, B].
  std::vector<core::NodeId> order;
  order.reserve(page.nodes.size());
  std::size_t next = 0;
  for (const auto& entry : page.nodes) {
    if (core::kind_tag(entry.value.kind) != core::NodeKindTag::text) {
      order.push_back(entry.key);
      continue;
    }
    if (next == sorted.size()) return std::nullopt;
    order.push_back(sorted[next++].id);
  }
  return order;
}

}  // namespace
}  // namespace velumi::rpc

namespace velumi::json {
// Lets `read_json_body` parse a body that is a bare string such as "rtl" and not an object. The
// specialization has to stand before the handler that first uses it.
template <>
struct Reader<rpc::ReadingOrderBody> {
  static rpc::ReadingOrderBody read(Source& src) { return {rpc::wire::read_reading_order(src)}; }
};
}  // namespace velumi::json

namespace velumi::rpc {

std::vector<Route> reorder_routes(std::shared_ptr<RpcState> state) {
  auto reorder_text_nodes = [state](const RouteRequest& in, HttpResponse& res) {
    auto page_id = wire::read_page_id_segment("page_id", in.params.at("page_id"));
    if (!page_id) return reply_text(res, page_id.error().status, page_id.error().text);
    auto body = wire::read_json_body<ReadingOrderBody>(in.content_type(), in.body);
    if (!body) return reply_text(res, body.error().status, body.error().text);
    // Set early because the plain returns below, for nothing to do, leave it as the answer.
    res.status = 200;
    const wire::ReadingOrder order = body->order;
    // Leaves before the project and page are looked up, so "custom" gets 200 even when the page
    // does not exist.
    if (order == wire::ReadingOrder::custom) return;

    log::debug(kReorderRoutesLog, fmt::format("Reordering text nodes for page {} with order {}", *page_id,
                                       order == wire::ReadingOrder::rtl ? "Rtl" : "Ltr"));
    auto project = state->app().current_project();
    if (!project) return ApiError::bad_request("no project open").reply(res);
    // `page` points into this local copy, so the copy must outlive every use of it below.
    const core::Scene scene = project->scene();
    const core::Page* page = scene.page(*page_id);
    if (!page) return ApiError{404, "page not found"}.reply(res);

    std::vector<reading::ReadingItem> items;
    std::vector<core::NodeId> current;
    for (const auto& entry : page->nodes) {
      current.push_back(entry.key);
      if (core::kind_tag(entry.value.kind) != core::NodeKindTag::text) continue;
      const core::Transform& t = entry.value.transform;
      // Position and size become left, top, right and bottom: x 10, y 20, width 30, height 40
      // gives 10, 20, 40, 60.
      items.push_back({t.x, t.y, t.x + t.width, t.y + t.height, entry.key});
    }
    std::vector<core::NodeId> text_ids;
    for (const auto& item : items) text_ids.push_back(item.id);
    log::debug(kReorderRoutesLog,
               fmt::format("Found {} text nodes. Current order: {}", items.size(), ids_text(text_ids)));
    // With no text node or just one there is nothing to rearrange.
    if (items.size() < 2) return;

    reading::sort_text_nodes_reading_order(items, order);
    auto new_order = with_text_order(*page, items);
    if (!new_order) return ApiError{500, "text node count mismatch during reorder"}.reply(res);
    // `current` holds every node, not just text, so it compares directly with the merged order.
    if (*new_order == current) {
      log::debug(kReorderRoutesLog, "Order unchanged, skipping Op::ReorderNodes");
      return;
    }
    log::debug(kReorderRoutesLog, fmt::format("Applying new order: {}", ids_text(*new_order)));
    auto applied = state->app().apply(core::Op::ReorderNodes{*page_id, std::move(*new_order), {}});
    if (!applied) return ApiError::internal(applied.error()).reply(res);
  };
  return {Route{"POST", "/pages/{page_id}/reorder-text-nodes", "reorder_text_nodes", std::move(reorder_text_nodes)}};
}

}  // namespace velumi::rpc
