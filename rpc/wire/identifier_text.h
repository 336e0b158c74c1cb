#pragma once
// Identifiers that name things on the server (projects, providers, pages,
// font families and files) come in URL path segments and in request bodies.
// One with a control character or a path separator is refused where it is
// read, before anything looks it up: a NUL cuts it short wherever it
// becomes a C string, a separator makes it name something else wherever it
// becomes part of a path, and a name made of other characters can name
// another thing once it is turned into a file name ("alpha\0" and "alpha/"
// both named "alpha").
//
//   if (!is_plain_identifier(id)) return refuse(400);
//   out.id = read_identifier(src);  // in a body reader: a 422 refusal

#include <string>
#include <string_view>

#include "base/json/source.h"

namespace velumi::rpc::wire {

// No C0 control character, no DEL, and (unless allowed) no "/" and no "\".
bool is_plain_identifier(std::string_view text, bool separators_allowed = false);

// A string that is a plain identifier; any other fails as JSON data.
std::string read_identifier(json::Source& src);

}  // namespace velumi::rpc::wire
