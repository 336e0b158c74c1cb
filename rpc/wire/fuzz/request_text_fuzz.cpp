// Fuzz target: what a request carries as text. The first byte chooses how
// the body is cut into chunks, the text up to the first line feed is a
// Content-Type header (and, read again, a query, a path segment and an
// address), the rest a body: multipart/form-data, or JSON of the routes'
// request records. None may crash, and:
//  - the multipart reader reports the same parts, data and failure whether
//    the body comes whole or in chunks, and a form field's text is UTF-8;
//  - a request record read from the body reads alike from its value tree;
//  - a boundary taken from the header is 1 to 70 characters;
//  - a float the query reader accepts is the float strtof reads;
//  - an address shown in a message keeps no query or fragment.
#include <bit>
#include <concepts>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fuzz/chunks.h"
#include "base/fuzz/require.h"
#include "base/json/value.h"
#include "base/text/utf8.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/config_patch_reader.h"
#include "rpc/wire/llm_records.h"
#include "rpc/wire/multipart_reader.h"
#include "rpc/wire/path_params.h"
#include "rpc/wire/request_records.h"
#include "rpc/wire/url_params.h"
#include "runtime/http/url.h"

namespace {

namespace wire = velumi::rpc::wire;

using velumi::fuzz::cut_into_chunks;
using velumi::fuzz::require;

// What the reader reported, consecutive data joined, so that any cut of the
// body gives the same list.
struct PartBegin {
  std::optional<std::string> name, file_name, content_type;
  bool operator==(const PartBegin&) const = default;
};
struct PartData {
  std::string bytes;
  bool operator==(const PartData&) const = default;
};
struct PartEnd {
  bool operator==(const PartEnd&) const = default;
};
struct Reading {
  std::vector<std::variant<PartBegin, PartData, PartEnd>> events;
  std::optional<std::string> failure;  // of a chunk, or else of the end
  bool operator==(const Reading&) const = default;
};

Reading read_multipart(const std::string& boundary, const std::vector<std::string_view>& chunks) {
  Reading reading;
  const wire::MultipartEvents events{
      .part_begin =
          [&](const wire::MultipartPartHeaders& headers) {
            reading.events.push_back(PartBegin{headers.name, headers.file_name, headers.content_type});
            return true;
          },
      .part_data =
          [&](std::string_view data) {
            if (reading.events.empty() || !std::holds_alternative<PartData>(reading.events.back()))
              reading.events.push_back(PartData{});
            std::get<PartData>(reading.events.back()).bytes += data;
            return true;
          },
      .part_end =
          [&] {
            reading.events.push_back(PartEnd{});
            return true;
          },
  };
  wire::MultipartReader reader(boundary);
  for (std::string_view chunk : chunks)
    if ((reading.failure = reader.feed(chunk, events))) return reading;
  reading.failure = reader.finish();
  return reading;
}

void check_multipart(std::string_view content_type, std::string_view body, std::uint8_t seed) {
  auto boundary = wire::multipart_boundary(content_type);
  if (!boundary) return;
  require(!boundary->empty() && boundary->size() <= 70);
  const Reading whole = read_multipart(*boundary, {body});
  require(read_multipart(*boundary, cut_into_chunks(body, seed, 1 + seed % 48)) == whole);

  const PartBegin* part = nullptr;
  for (const auto& event : whole.events) {
    if (const auto* begin = std::get_if<PartBegin>(&event)) part = begin;
    if (const auto* data = std::get_if<PartData>(&event); data != nullptr && part != nullptr)
      require(velumi::is_valid_utf8(wire::decode_form_text(data->bytes, part->content_type)));
  }
}

template <class T>
void check_json_body(std::string_view content_type, std::string_view body) {
  auto record = wire::read_json_body<T>(content_type, body);
  if (!record) return;
  auto tree = velumi::json::parse(body);
  require(tree.has_value());
  auto from_tree = velumi::json::read_value<T>(*tree);
  require(from_tree.has_value());
  if constexpr (std::equality_comparable<T>) require(*from_tree == *record);
}

void check_json_bodies(std::string_view content_type, std::string_view body) {
  check_json_body<wire::StartPipelineRequest>(content_type, body);
  check_json_body<wire::StartPipelineInput>(content_type, body);
  check_json_body<wire::ExportProjectRequest>(content_type, body);
  check_json_body<wire::CreatePagesFromPathsRequest>(content_type, body);
  check_json_body<wire::OpenProjectInput>(content_type, body);
  check_json_body<wire::CodexImageGenerationOptions>(content_type, body);
  check_json_body<wire::LlmLoadRequest>(content_type, body);
  check_json_body<velumi::app::config::ConfigPatch>(content_type, body);
}

void check_float(std::string_view text) {
  auto number = wire::parse_float_text(text);
  if (!number) return;
  const std::string owned(text);
  char* end = nullptr;
  const float expected = std::strtof(owned.c_str(), &end);
  require(end == owned.c_str() + owned.size());
  if (std::isnan(expected))
    require(std::isnan(*number));
  else
    require(std::bit_cast<std::uint32_t>(*number) == std::bit_cast<std::uint32_t>(expected));
}

void check_url_text(std::string_view line) {
  (void)wire::read_put_mask_query(line);
  check_float(line);
  check_float(wire::form_decode(line));
  (void)wire::read_mask_role_segment(line);
  if (auto page = wire::read_page_id_segment("id", line)) {
    auto again = wire::read_page_id_segment("id", page->to_string());
    require(again && *again == *page);
  }

  // "family/file", and a base address and a location.
  const std::size_t slash = line.find('/');
  const std::string_view first = line.substr(0, slash);
  const std::string_view second = slash == std::string_view::npos ? std::string_view() : line.substr(slash + 1);
  (void)wire::read_font_file_path(std::string(first), std::string(second));
  (void)velumi::runtime::resolve_url(first, second);

  require(velumi::runtime::display_url(line).find_first_of("?#") == std::string::npos);
  (void)velumi::runtime::url_scheme_and_host(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t line_end = input.find('\n');
  const std::string_view line = std::string_view(input).substr(0, line_end);
  const std::string_view body =
      line_end == std::string::npos ? std::string_view() : std::string_view(input).substr(line_end + 1);
  check_multipart(line, body, data[0]);
  check_json_bodies(line, body);
  check_url_text(line);
  return 0;
}
