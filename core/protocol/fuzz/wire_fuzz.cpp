// Fuzz target: the JSON readers of the document's records (operations,
// pages, nodes, patches, text records) on any text. None may crash, and:
//  - an operation the value reader (the apply tool's) accepts, the body
//    reader (the apply route's) accepts as the same operation, unless the
//    text gives an object a member twice: the body reader refuses that,
//    while the value tree keeps the last;
//  - a record the body reader accepts, the value reader accepts alike;
//  - an accepted record written back reads back equal, unless the text
//    holds a number beyond the 32-bit float range: it is read as an
//    infinity, which the writer writes as null.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz/require.h"
#include "base/json/read.h"
#include "base/json/tokenizer.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "core/protocol/op_readers.h"
#include "core/protocol/op_writers.h"
#include "core/protocol/patch_readers.h"
#include "core/protocol/scene_readers.h"
#include "core/protocol/scene_writers.h"
#include "core/protocol/text_readers.h"

namespace {

namespace core = velumi::core;
namespace json = velumi::json;
namespace protocol = velumi::core::protocol;

using velumi::fuzz::require;

// Whether the tree holds a number whose magnitude no 32-bit float reaches.
bool beyond_f32(const json::Value& tree) {
  std::vector<const json::Value*> pending{&tree};
  while (!pending.empty()) {
    const json::Value* value = pending.back();
    pending.pop_back();
    if (value->is_number() && std::fabs(value->as_number().as_double()) > std::numeric_limits<float>::max())
      return true;
    if (value->is_array())
      for (const json::Value& item : value->as_array()) pending.push_back(&item);
    if (value->is_object())
      for (const json::Member& member : value->as_object()) pending.push_back(&member.value);
  }
  return false;
}

// Whether some object of the text (which parses) names a member twice.
bool repeats_a_name(std::string_view text) {
  json::Tokenizer tokens(text);
  struct Open {
    bool object;
    std::set<std::string, std::less<>> names;
  };
  std::vector<Open> open;
  const auto enter_value = [&] {
    const json::Tokenizer::Start start = tokens.peek_value();
    if (start == json::Tokenizer::Start::object) {
      tokens.begin_object();
      open.push_back({true, {}});
    } else if (start == json::Tokenizer::Start::array) {
      tokens.begin_array();
      open.push_back({false, {}});
    } else {
      tokens.skip_value();
    }
  };
  enter_value();
  while (!open.empty()) {
    Open& top = open.back();
    const bool more = top.object ? tokens.next_member() : tokens.next_element();
    if (!more) {
      open.pop_back();
    } else if (!top.object) {
      enter_value();
    } else {
      if (!top.names.emplace(tokens.read_key()).second) return true;
      tokens.read_colon();
      enter_value();
    }
  }
  return false;
}

void check_op(std::string_view text, const std::expected<json::Value, json::Error>& tree) {
  auto body = protocol::parse_json_body_op(text);
  if (tree) {
    auto value = protocol::op_from_json_value(*tree);
    if (value && !repeats_a_name(text)) require(body && *body == *value);
  }
  if (!body) return;
  require(tree.has_value());  // a readable body is well-formed JSON
  if (protocol::has_cleared_member(*body) || beyond_f32(*tree)) return;  // null reads back as "leave"
  const std::string written = protocol::op_to_json(*body);
  auto again = protocol::parse_json_body_op(written);
  require(again && *again == *body);
}

template <class T, class Write>
void check_record(std::string_view text, const std::expected<json::Value, json::Error>& tree, Write write) {
  auto body = json::read_body<T>(text);
  if (!body) return;
  require(tree.has_value());
  auto value = json::read_value<T>(*tree);
  require(value && *value == *body);
  if (beyond_f32(*tree)) return;
  std::string written;
  json::Writer w(written);
  write(w, *body);
  auto again = json::read_body<T>(written);
  require(again && *again == *body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input, in its own allocation, so a read past the end is seen.
  const std::string owned(reinterpret_cast<const char*>(data), size);
  const std::string_view text = owned;
  const auto tree = json::parse(text);

  check_op(text, tree);
  check_record<core::Page>(text, tree, protocol::write_page);
  check_record<core::Node>(text, tree, protocol::write_node);
  check_record<core::ProjectStyle>(text, tree, protocol::write_project_style);
  check_record<core::TextStyle>(text, tree, protocol::write_text_style);
  check_record<core::TextData>(text, tree, protocol::write_text_data);
  check_record<core::FontPrediction>(text, tree, protocol::write_font_prediction);
  check_record<core::Transform>(text, tree, protocol::serialize_transform);
  check_record<core::NodePatch>(text, tree, protocol::write_node_patch);
  check_record<core::PagePatch>(text, tree, protocol::write_page_patch);
  check_record<core::ProjectMetaPatch>(text, tree, protocol::write_project_meta_patch);
  return 0;
}
