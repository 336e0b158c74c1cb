/*
 * Writes the cases as one JSON array, passes that file to a Python script and reads back an array
 * of equal length, so a single process start serves the whole batch. A machine that cannot import
 * jinja2 gives a skipped run, while a malformed context, a nonzero exit or a wrong result count
 * sets failure. Results carry no case names, so callers pair them with their cases by index.
 */
#include "llm/tests/jinja2_reference.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/json/read.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace velumi::llm::testing {

ReferenceRun render_with_jinja2(const std::vector<ReferenceCase>& cases) {
  ReferenceRun run;
  // A missing interpreter gives a nonzero status just as a missing module does, so both end in a
  // skip.
  if (std::system("/usr/bin/python3 -c 'import jinja2' 2>/dev/null") != 0) {
    run.skipped = true;
    run.skip_reason = "python3-jinja2 is not installed: the comparison with Jinja2 is skipped";
    return run;
  }
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("velumi-jinja2-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto cases_path = dir / "cases.json";
  const auto results_path = dir / "results.json";
  {
    std::string text;
    json::Writer w(text);
    w.begin_array();
    for (const ReferenceCase& c : cases) {
      auto context = json::parse(c.context_json);
      if (!context) {
        run.failure = fmt::format("case `{}` has a malformed context: {}", c.name, context.error().to_string());
        return run;
      }
      w.begin_object();
      w.key("template").string(c.template_text);
      w.key("context").value(*context);
      w.key("strip_suffix").string(c.strip_suffix);
      w.end_object();
    }
    w.end_array();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(cases_path, std::ios::binary) << text;
  }
  const std::string command = fmt::format("/usr/bin/python3 '{}/llm/tests/ref/jinja2_render.py' '{}' '{}'",
                                          VELUMI_SOURCE_DIR, cases_path.string(), results_path.string());
  if (std::system(command.c_str()) != 0) {
    run.failure = "the reference script failed: " + command;
    return run;
  }
  std::ifstream in(results_path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto results = json::parse(buffer.str());
  std::filesystem::remove_all(dir);
  if (!results || !results->is_array() || results->as_array().size() != cases.size()) {
    run.failure = "the reference script wrote no result per case";
    return run;
  }
  for (const json::Value& r : results->as_array())
    run.results.push_back({r.find("ok")->as_bool(), r.find("text")->as_string()});
  return run;
}

}  // namespace velumi::llm::testing
