/*
 * Turns a template value into JSON text in the style of Python's json.dumps with sorted keys.
 * to_json_text starts a recursive walk that appends every value to one shared string, with the
 * nesting level passed down for indentation and for the depth limit. Strings and map keys go
 * through the same escaping, which leaves pure ASCII that can stand in HTML. Size is checked on
 * entry to each value and once more at the end, so oversized input stops with an error during the
 * walk.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "llm/jinja/builtins.h"
#include "llm/jinja/number_text.h"
#include "llm/jinja/object.h"
#include "llm/jinja/operators.h"
#include "llm/jinja/template_error.h"
#include "llm/jinja/unicode_text.h"

namespace velumi::llm::jinja {
namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 0xF]);
}

// A JSON string with only ASCII in it (`ensure_ascii`), and with the
// characters HTML treats specially escaped, as Jinja2's `tojson` writes it.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    // Moves pos past the character it read, which is why the loop has no increment.
    const char32_t c = unicode::next_code_point(text, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<':
      case '>':
      case '&':
      case '\'': append_u_escape(out, c); break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(static_cast<char>(c));
        } else if (c >= 0x10000) {
          const char32_t v = c - 0x10000;
          append_u_escape(out, 0xD800 + (v >> 10));
          append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
          append_u_escape(out, c);
        }
    }
  }
  out.push_back('"');
}

void append_json_float(std::string& out, double f) {
  // NaN and the infinities have no form in standard JSON; these are the spellings Python's json
  // module writes.
  if (std::isnan(f)) {
    out += "NaN";
  } else if (std::isinf(f)) {
    out += f < 0 ? "-Infinity" : "Infinity";
  } else {
    append_float_repr(out, f);
  }
}

// A map key as JSON text: strings as they are; numbers, booleans and None
// as their JSON spelling.
std::string json_key(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::string: return std::string(key.as_string());
    case Value::Kind::boolean: return key.as_bool() ? "true" : "false";
    case Value::Kind::none: return "null";
    case Value::Kind::integer: return std::to_string(key.as_int());
    case Value::Kind::floating: {
      std::string out;
      append_json_float(out, key.as_float());
      return out;
    }
    default:
      template_error("keys must be str, int, float, bool or None, not {}", key.python_type_name());
  }
}

void newline(std::string& out, int indent, std::size_t level) {
  out.push_back('\n');
  // With indent 2 and level 2 this adds 4 spaces. Callers must not pass a negative indent, which
  // the cast would turn into a huge count.
  out.append(static_cast<std::size_t>(indent) * level, ' ');
}

void append_json(std::string& out, const Value& v, int indent, std::size_t level, std::size_t max_bytes) {
  if (level > Value::max_depth) template_error("value nests more than {} levels deep", Value::max_depth);
  check_text_size(out.size(), 0, max_bytes);
  // A negative indent means everything on one line. Otherwise a line break follows each comma, so
  // the space would only trail; indent 0 still breaks lines.
  const char* item_separator = indent < 0 ? ", " : ",";
  switch (v.kind()) {
    case Value::Kind::none: out += "null"; return;
    case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::integer: out += std::to_string(v.as_int()); return;
    case Value::Kind::floating: append_json_float(out, v.as_float()); return;
    case Value::Kind::string:
      // Tests the unescaped length before any of it is copied. Escaping can make the text up to
      // six times longer, which a later check picks up.
      check_text_size(out.size(), v.as_string().size(), max_bytes);
      append_json_string(out, v.as_string());
      return;
    case Value::Kind::list: {
      const auto& items = v.as_list().items;
      if (items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += item_separator;
        if (indent >= 0) newline(out, indent, level + 1);
        append_json(out, items[i], indent, level + 1, max_bytes);
      }
      if (indent >= 0) newline(out, indent, level);
      out.push_back(']');
      return;
    }
    case Value::Kind::map: {
      const auto& source = v.as_map().entries;
      if (source.empty()) {
        out += "{}";
        return;
      }
      // Sorts pointers, so the map keeps its own order and no value is copied. The original keys
      // are compared, not their text: integer 2 comes before 10.
      std::vector<const std::pair<Value, Value>*> entries;
      for (const auto& entry : source) entries.push_back(&entry);
      // Sorted by key, as `sort_keys=True` does (mixed key types fail).
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto* a, const auto* b) { return less_than(a->first, b->first); });
      out.push_back('{');
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += item_separator;
        if (indent >= 0) newline(out, indent, level + 1);
        append_json_string(out, json_key(entries[i]->first));
        out += ": ";
        append_json(out, entries[i]->second, indent, level + 1, max_bytes);
      }
      if (indent >= 0) newline(out, indent, level);
      out.push_back('}');
      return;
    }
    case Value::Kind::undefined:
      template_error("Object of type Undefined is not JSON serializable");
    case Value::Kind::object:
      template_error("Object of type {} is not JSON serializable", v.python_type_name());
  }
}

}  // namespace

std::string to_json_text(const Value& value, int indent, std::size_t max_bytes) {
  std::string out;
  append_json(out, value, indent, 0, max_bytes);
  // Catches what was added after the last check inside the walk, such as closing brackets or the
  // escapes of a final string.
  check_text_size(out.size(), 0, max_bytes);
  return out;
}

}  // namespace velumi::llm::jinja
