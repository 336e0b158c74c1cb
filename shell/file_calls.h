#pragma once
// The page's file operations through the shell bridge: list a folder, read
// a file, write one, make a folder. Each works on the path the scope admits
// (the path as the file system resolves it), never on the text the page
// sent, and a path outside the scope is refused before anything is touched.

#include <string_view>

#include "base/error/error.h"
#include "base/json/value.h"
#include "shell/path_scope.h"

namespace velumi::shell {

// Whether `op` names one of the operations below.
bool is_file_call(std::string_view op);

// Answers one call, its arguments as the page sent them ({"path": …} and,
// for "writeFile", {"data": base64 bytes}):
//   readDir    [{"name", "isFile"}, …]
//   readFile   the file's bytes as base64
//   writeFile  null, the file created or replaced whole
//   mkdir      null, the folder and any missing ones above it made
// An error's text is what the page's promise is rejected with.
Result<json::Value> answer_file_call(const PathScope& scope, std::string_view op, const json::Value& args);

}  // namespace velumi::shell
