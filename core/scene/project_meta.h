#pragma once
// The project's metadata inside the scene. `created_at` is never changed by
// an operation; `updated_at` only by a metadata patch that carries it.

#include <optional>
#include <string>

#include "base/time/date_time.h"

namespace velumi::core {

struct ProjectStyle {
  std::optional<std::string> default_font;  // font family

  bool operator==(const ProjectStyle&) const = default;
};

struct ProjectMeta {
  std::string name;
  DateTime created_at;
  DateTime updated_at;
  ProjectStyle style;  // always present; empty when the project sets none

  bool operator==(const ProjectMeta&) const = default;
};

}  // namespace velumi::core
