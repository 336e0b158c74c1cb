#pragma once

#include <utility>

#include "base/json/value.h"

namespace velumi::rpc::mcp {

// A JSON object from its members: the tool schemas and results are built of them.
inline json::Value object(json::Object members) { return json::Value::from_members(std::move(members)); }

}  // namespace velumi::rpc::mcp
