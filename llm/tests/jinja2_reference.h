#pragma once
// Python's Jinja2 (Debian's python3-jinja2) as the reference of the template
// engine: every case of a test run goes to one Python process, which renders
// them in the chat-template environment (see ref/jinja2_render.py).

#include <string>
#include <vector>

namespace velumi::llm::testing {

struct ReferenceCase {
  std::string name;
  std::string template_text;
  std::string context_json = "{}";
  // Trailing copies of this text are removed from the rendered text.
  std::string strip_suffix;
};

struct ReferenceRender {
  bool ok = false;
  std::string text;  // the rendered text, or the failure
};

struct ReferenceRun {
  bool skipped = false;
  std::string skip_reason;
  std::vector<ReferenceRender> results;  // one per case, in order
  std::string failure;                   // set when Python ran but failed
};

ReferenceRun render_with_jinja2(const std::vector<ReferenceCase>& cases);

}  // namespace velumi::llm::testing
