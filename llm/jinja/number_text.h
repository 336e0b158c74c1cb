#pragma once
// Numbers as Python writes them: `repr` of a float (the shortest text that
// reads back to the same double, "1.0", "1e+16", "1e-05", "inf", "nan").

#include <string>

namespace velumi::llm::jinja {

void append_float_repr(std::string& out, double value);

}  // namespace velumi::llm::jinja
