#pragma once
// Reading of URL path segments (already percent-decoded by the server) into
// identifiers and enumerations. A refusal answers the request with 400 and a
// plain-text body starting "Invalid URL: ", before the handler runs:
//
//   auto page = wire::read_page_id_segment("id", req.path_params.at("id"));
//   if (!page) return reply_text(page.error().status, page.error().text);

#include <expected>
#include <string>
#include <string_view>

#include "core/scene/ids.h"
#include "core/scene/mask_data.h"

namespace velumi::rpc::wire {

struct PathRejection {
  static constexpr int status = 400;
  static constexpr std::string_view content_type = "text/plain; charset=utf-8";
  std::string text;
  bool operator==(const PathRejection&) const = default;
};

// "Invalid URL: Cannot parse `{name}` with value `{segment}`: UUID parsing failed: ..."
std::expected<core::PageId, PathRejection> read_page_id_segment(std::string_view name, std::string_view segment);

// "Invalid URL: unknown variant `{segment}`, expected one of `brushInpaint`, `segment`, `bubble`"
std::expected<core::MaskRole, PathRejection> read_mask_role_segment(std::string_view segment);

}  // namespace velumi::rpc::wire
