// Fuzz target: the page's file calls, one per line of the input as the
// bridge receives them ({"op": "mkdir", "path": "~/own/…"}, "~" standing
// for a sandbox of allowed and outside folders joined by symbolic links).
// Whatever the calls, nothing outside the scope is made, changed or
// removed, and a call that succeeds touched a path that the C library, not
// the scope, resolves inside the scope.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz/lines.h"
#include "base/fuzz/require.h"
#include "base/fuzz/scratch_directory.h"
#include "base/json/value.h"
#include "base/log/log.h"
#include "shell/file_calls.h"
#include "shell/testing/link_sandbox.h"

namespace {

using velumi::fuzz::require;
using velumi::shell::testing::LinkSandbox;

// Enough for a call to make what the next one goes through.
constexpr int kMaxCalls = 8;

LinkSandbox& sandbox() {
  static LinkSandbox sandbox(velumi::fuzz::scratch_directory("file-calls") / "sandbox");
  return sandbox;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each refused path is logged as a warning; millions of them are noise.
  velumi::log::set_filter("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LinkSandbox& box = sandbox();
  box.reset();
  const velumi::shell::PathScope scope = box.scope();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int call = 0; call < kMaxCalls && !rest.empty(); ++call) {
    auto message = velumi::json::parse(velumi::fuzz::take_line(rest));
    if (!message || !message->is_object()) continue;
    const velumi::json::Value* op = message->find("op");
    if (op == nullptr || !op->is_string() || !velumi::shell::is_file_call(op->as_string())) continue;
    std::string path;
    if (const velumi::json::Value* named = message->find("path"); named != nullptr && named->is_string()) {
      path = named->as_string();
      if (path.starts_with("~/")) path = box.root().string() + path.substr(1);
      message->set("path", path);
    }
    auto answer = velumi::shell::answer_file_call(scope, op->as_string(), *message);
    require(!answer || box.resolves_inside(path));
    require(box.outside_untouched());
  }
  return 0;
}
