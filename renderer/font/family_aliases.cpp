/*
 * Maps some common font family names to substitute families through a small fixed table.
 */
#include "renderer/font/family_aliases.h"

#include <utility>

namespace velumi::renderer {
namespace {

constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"microsoft yahei", "Noto Sans CJK SC"},
    {"segoe ui", "DejaVu Sans"},
    {"leelawadee ui", "Noto Sans Thai"},
    {"leelawadee", "Noto Sans Thai"},
    {"tahoma", "Noto Sans Thai"},
    {"comic sans ms", "Comic Neue"},
    {"arial", "Liberation Sans"},
    {"arialmt", "Liberation Sans"},
};

}  // namespace

// Matching is exact, so the caller must lower-case the name first: "Arial" finds nothing. The
// returned view points at a string literal and stays valid.
std::optional<std::string_view> family_alias(std::string_view lowered_name) {
  for (const auto& [name, alias] : kAliases)
    if (name == lowered_name) return alias;
  return std::nullopt;
}

}  // namespace velumi::renderer
