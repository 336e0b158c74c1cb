/*
 * Reads request bodies and tool arguments from a json::Source into plain records. Each Reader
 * holds a table of member names and hands it to read_record, which calls back with the index of
 * the member found; the callback then reads that member's value from the same source into the
 * record. Table and callback are tied together by position alone, so they must be changed
 * together. Members that are not given keep the defaults of the record. The small helpers in the
 * unnamed namespace read the lists and optional values that several records share.
 */
#include "rpc/wire/request_records.h"

#include <span>
#include <utility>

#include "core/protocol/identifier_readers.h"
#include "rpc/wire/identifier_text.h"

namespace velumi::rpc::wire {

// The position of the matched name is cast straight to the enumeration, so reading_order_names
// must follow the enumerators' values: "ltr" stands at index 1 and ReadingOrder::ltr is 1.
ReadingOrder read_reading_order(json::Source& src) {
  return static_cast<ReadingOrder>(json::read_unit_variant(src, reading_order_names));
}

// Relies on the same pairing of position and value: "rendered" is at index 2 and gives
// ExportFormat::rendered. A format added in the middle of only one of the two lists would shift
// the later ones.
ExportFormat read_export_format(json::Source& src) {
  return static_cast<ExportFormat>(json::read_unit_variant(src, export_format_names));
}

}  // namespace velumi::rpc::wire

namespace velumi::json {

using namespace velumi::rpc::wire;

namespace {

constexpr auto req = Presence::required;
// Goes with members whose callbacks read through an optional reader, so that null as well as
// absence gives none.
constexpr auto opt = Presence::optional_defaulted;

// Appends in input order and drops nothing: repeated and empty strings stay in the list, and []
// gives an empty vector.
std::vector<std::string> strings(Source& src) {
  std::vector<std::string> out;
  read_list(src, [&](std::size_t) { out.push_back(read_string(src)); });
  return out;
}

// Keeps null and [] apart: null gives no list, which for `pages` means every page, while [] gives
// a list that is present and empty. A route that tests only for emptiness would lose that
// difference.
std::optional<std::vector<core::PageId>> optional_page_ids(Source& src) {
  return read_optional(src, [&] {
    std::vector<core::PageId> out;
    read_list(src, [&](std::size_t) { out.push_back(core::protocol::read_page_id(src)); });
    return out;
  });
}

// Same shape as the page list, but with the reader for node ids, so the two kinds of identifier
// keep their own types.
std::optional<std::vector<core::NodeId>> optional_node_ids(Source& src) {
  return read_optional(src, [&] {
    std::vector<core::NodeId> out;
    read_list(src, [&](std::size_t) { out.push_back(core::protocol::read_node_id(src)); });
    return out;
  });
}

std::optional<ReadingOrder> optional_reading_order(Source& src) {
  return read_optional(src, [&] { return read_reading_order(src); });
}

}  // namespace

// All four members are required, so the zeros in Region never stand in for a missing coordinate.
// The form is all that is read here: a width of 0 passes, and nothing compares the box with the
// page's size.
Region Reader<Region>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"x", req}, {"y", req}, {"width", req}, {"height", req}};
  Region out;
  read_record(src, {"Region", members}, [&](std::size_t m) {
    // Read once before the switch because the four members have the same type; a member of another
    // type would need its own read inside its case.
    const std::uint32_t v = read_u32(src);
    switch (m) {
      case 0: out.x = v; break;
      case 1: out.y = v; break;
      case 2: out.width = v; break;
      case 3: out.height = v; break;
    }
  });
  return out;
}

StartPipelineRequest Reader<StartPipelineRequest>::read(Source& src) {
  // The position in this table is the index the switch below receives, and for the array form it
  // is the element's place as well. The first eight entries therefore have to stay where they are,
  // and a new member belongs after them.
  static constexpr MemberSpec members[] = {{"steps", req},          {"pages", opt},          {"region", opt},
                                           {"textNodeIds", opt},    {"targetLanguage", opt}, {"systemPrompt", opt},
                                           {"defaultFont", opt},    {"readingOrder", opt},   {"undoWithEdit", opt},
                                           {"editEpoch", opt}};
  // `undoWithEdit` and `editEpoch` are read from the object form only (the
  // interface sends objects): the array form keeps its eight elements and
  // refuses a ninth.
  const std::span<const MemberSpec> read_members =
      src.peek() == Source::Kind::array ? std::span(members).first(8) : std::span(members);
  StartPipelineRequest out;
  // For {"steps":["a"],"editEpoch":7} the callback runs with index 0 and then 9; the other members
  // keep their defaults. The last two cases are reached only from the object form, since the
  // array's table ends at index 7.
  read_record(src, {"StartPipelineRequest", read_members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.steps = strings(src); break;
      case 1: out.pages = optional_page_ids(src); break;
      case 2: out.region = read_optional(src, [&] { return Reader<Region>::read(src); }); break;
      case 3: out.text_node_ids = optional_node_ids(src); break;
      case 4: out.target_language = read_optional_string(src); break;
      case 5: out.system_prompt = read_optional_string(src); break;
      case 6: out.default_font = read_optional_string(src); break;
      case 7: out.reading_order = optional_reading_order(src); break;
      // The field is a plain bool, so null collapses to false here instead of staying a separate
      // third state.
      case 8: out.undo_with_edit = read_optional(src, [&] { return read_bool(src); }).value_or(false); break;
      // Stays optional because 0 is a value the member can carry: "no epoch given" must not look
      // like epoch 0.
      case 9: out.edit_epoch = read_optional(src, [&] { return read_u64(src); }); break;
    }
  });
  return out;
}

// Has its own table because the region is left out: from `textNodeIds` on, each index is one lower
// than in StartPipelineRequest, so cases cannot be copied between the two unchanged.
StartPipelineInput Reader<StartPipelineInput>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"steps", req},          {"pages", opt},        {"textNodeIds", opt},
                                           {"targetLanguage", opt}, {"systemPrompt", opt}, {"defaultFont", opt},
                                           {"readingOrder", opt}};
  StartPipelineInput out;
  read_record(src, {"StartPipelineInput", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.steps = strings(src); break;
      case 1: out.pages = optional_page_ids(src); break;
      case 2: out.text_node_ids = optional_node_ids(src); break;
      case 3: out.target_language = read_optional_string(src); break;
      case 4: out.system_prompt = read_optional_string(src); break;
      case 5: out.default_font = read_optional_string(src); break;
      case 6: out.reading_order = optional_reading_order(src); break;
    }
  });
  return out;
}

OpenProjectInput Reader<OpenProjectInput>::read(Source& src) {
  // With two members, index 0 is the path and the other branch takes whatever else the table
  // holds; a third entry would need a switch.
  static constexpr MemberSpec members[] = {{"path", req}, {"createName", opt}};
  OpenProjectInput out;
  read_record(src, {"OpenProjectInput", members}, [&](std::size_t m) {
    if (m == 0)
      out.path = read_string(src);
    else
      out.create_name = read_optional_string(src);
  });
  return out;
}

ApplyInput Reader<ApplyInput>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"op", req}};
  ApplyInput out;
  // Takes the whole value of `op` unread, whatever its JSON type, so a malformed operation is
  // noticed only in the later conversion. The index is ignored because the table has a single
  // entry.
  read_record(src, {"ApplyInput", members}, [&](std::size_t) { out.op = src.take_value(); });
  return out;
}

OpenProjectRequest Reader<OpenProjectRequest>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"id", req}};
  OpenProjectRequest out;
  // Read as identifier text and stored as a string, not parsed as a PageId or NodeId would be.
  read_record(src, {"OpenProjectRequest", members}, [&](std::size_t) { out.id = read_identifier(src); });
  return out;
}

CreateProjectRequest Reader<CreateProjectRequest>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"name", req}};
  CreateProjectRequest out;
  read_record(src, {"CreateProjectRequest", members}, [&](std::size_t) { out.name = read_string(src); });
  return out;
}

// The format is required, so the vlm default in the record is only a starting value and does not
// decide for a client that leaves it out.
ExportProjectRequest Reader<ExportProjectRequest>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"format", req}, {"pages", opt}, {"defaultFont", opt}};
  ExportProjectRequest out;
  read_record(src, {"ExportProjectRequest", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.format = read_export_format(src); break;
      case 1: out.pages = optional_page_ids(src); break;
      case 2: out.default_font = read_optional_string(src); break;
    }
  });
  return out;
}

ProviderSecretRequest Reader<ProviderSecretRequest>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"secret", req}};
  ProviderSecretRequest out;
  read_record(src, {"ProviderSecretRequest", members}, [&](std::size_t) { out.secret = read_string(src); });
  return out;
}

StartDownloadRequest Reader<StartDownloadRequest>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"modelId", req}};
  StartDownloadRequest out;
  read_record(src, {"StartDownloadRequest", members}, [&](std::size_t) { out.model_id = read_string(src); });
  return out;
}

CreatePagesFromPathsRequest Reader<CreatePagesFromPathsRequest>::read(Source& src) {
  // `replace` may be absent, which leaves false, but unlike the optional members elsewhere its
  // value goes straight to read_bool with no step that turns null into a default.
  static constexpr MemberSpec members[] = {{"paths", req}, {"replace", Presence::defaulted}};
  CreatePagesFromPathsRequest out;
  read_record(src, {"CreatePagesFromPathsRequest", members}, [&](std::size_t m) {
    if (m == 0)
      out.paths = strings(src);
    else
      out.replace = read_bool(src);
  });
  return out;
}

// Only the page and the prompt are required. Model, instructions, quality and size are taken as
// free text, so an unknown quality passes this reader and is left to the code that uses the
// record.
CodexImageGenerationOptions Reader<CodexImageGenerationOptions>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"pageId", req},      {"prompt", req},  {"model", opt},
                                           {"instructions", opt}, {"quality", opt}, {"size", opt}};
  CodexImageGenerationOptions out;
  read_record(src, {"CodexImageGenerationOptions", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.page_id = core::protocol::read_page_id(src); break;
      case 1: out.prompt = read_string(src); break;
      case 2: out.model = read_optional_string(src); break;
      case 3: out.instructions = read_optional_string(src); break;
      case 4: out.quality = read_optional_string(src); break;
      case 5: out.size = read_optional_string(src); break;
    }
  });
  return out;
}

}  // namespace velumi::json
