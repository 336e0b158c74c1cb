#pragma once
// Builds a value tree from the value at the tokenizer's position (used where
// a body reader must buffer one member's value whole).

#include "base/json/tokenizer.h"
#include "base/json/value.h"

namespace velumi::json {

// With `keep_repeated_names`, an object keeps every member as written, a
// repeated name included (for readers that must refuse repeats).
Value parse_subtree(Tokenizer& t, bool keep_repeated_names = false);

}  // namespace velumi::json
