#pragma once
// JSON readers of the configuration patch (the body of PATCH "/config"):
// camelCase member names, every member optional (null = absent), unknown
// members skipped. `providers`, when present, is the whole new list.

#include "app/config/config_patch.h"
#include "base/json/read.h"

namespace velumi::json {

template <>
struct Reader<app::config::DataConfigPatch> {
  static app::config::DataConfigPatch read(Source& src);
};
template <>
struct Reader<app::config::HttpConfigPatch> {
  static app::config::HttpConfigPatch read(Source& src);
};
template <>
struct Reader<app::config::PipelineConfigPatch> {
  static app::config::PipelineConfigPatch read(Source& src);
};
template <>
struct Reader<app::config::ProviderPatch> {
  static app::config::ProviderPatch read(Source& src);
};
template <>
struct Reader<app::config::ConfigPatch> {
  static app::config::ConfigPatch read(Source& src);
};

}  // namespace velumi::json
