/*
 * Answers file requests that arrive as an operation name with JSON arguments: listing a folder,
 * reading or writing a whole file, and creating a folder. `answer_file_call` has the path admitted
 * by the `PathScope` before any helper touches the disk, then passes on the admitted path together
 * with the text as given, which error messages quote. File contents travel as base64 in both
 * directions, and operations with nothing to return answer with JSON null.
 */
#include "shell/file_calls.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs/atomic_write.h"
#include "base/fs/read_file.h"
#include "base/log/log.h"
#include "base/text/base64.h"

namespace velumi::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view file_log = "velumi::shell";

// Null stands for a missing argument and for one of another type alike. The pointer leads into
// `args` and is valid only as long as that is.
const std::string* string_argument(const json::Value& args, std::string_view name) {
  const json::Value* v = args.find(name);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

Result<json::Value> read_dir(const fs::path& path, const std::string& named) {
  json::Array entries;
  std::error_code error;
  fs::directory_iterator it(path, error);
  // `increment` reports through `error` where `++` would throw. A failure midway ends the loop,
  // and the entries gathered so far are dropped for an error.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code kind_error;
    // An entry whose kind cannot be read is listed with `isFile` false instead of failing the
    // whole listing. Links are followed, so a link to a regular file counts as a file.
    const bool is_file = it->is_regular_file(kind_error);
    entries.push_back(json::Value::from_members({{"name", it->path().filename().string()}, {"isFile", is_file}}));
  }
  if (error) return fail("failed to read folder `{}`: {}", named, error.message());
  return json::Value(std::move(entries));
}

// The whole file is held in memory, and base64 makes four characters of every three bytes: 3 MB
// are answered as 4 MB of text.
Result<json::Value> read_whole_file(const fs::path& path) {
  const std::vector<std::byte> bytes = VELUMI_TRY_VALUE(read_file(path));
  return json::Value(encode_base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

Result<json::Value> write_whole_file(const fs::path& path, const json::Value& args) {
  const std::string* data = string_argument(args, "data");
  if (data == nullptr) return fail("no bytes to write");
  // Decoded in full before the file is touched, so malformed data leaves an existing file as it
  // was.
  std::optional<std::string> bytes = decode_base64(*data);
  if (!bytes) return fail("the bytes to write are not base64");
  VELUMI_TRY(write_file_atomically(path, std::as_bytes(std::span(bytes->data(), bytes->size()))));
  return json::Value(nullptr);
}

Result<json::Value> make_folder(const fs::path& path, const std::string& named) {
  std::error_code error;
  // Missing parents are created too, and a folder that already exists counts as success.
  fs::create_directories(path, error);
  if (error) return fail("failed to create folder `{}`: {}", named, error.message());
  return json::Value(nullptr);
}

// A path that ends in "/", "/." or "/.." names a folder whatever it leads
// to: the file system would refuse it as a file, so the calls do too
// (resolving it would quietly drop the ending).
bool names_a_folder(std::string_view text) {
  // "a/b/" leaves an empty last part and "a/.." leaves "..", so both name folders; "a/b" leaves
  // "b" and does not. Text without a slash is judged whole.
  const std::size_t slash = text.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

}  // namespace

// These names must match the branches of `answer_file_call`; one added only here would end in its
// "unknown file call" error.
bool is_file_call(std::string_view op) {
  return op == "readDir" || op == "readFile" || op == "writeFile" || op == "mkdir";
}

Result<json::Value> answer_file_call(const PathScope& scope, std::string_view op, const json::Value& args) {
  const std::string* named = string_argument(args, "path");
  if (named == nullptr) return fail("a path is needed");
  const std::optional<fs::path> path = scope.admit(*named);
  if (!path) {
    log::warn(file_log, "refused a path outside the chosen folders", {{"path", *named}});
    return fail("access to this path is not allowed: choose it in a dialog first");
  }
  if (op == "readDir") return read_dir(*path, *named);
  // Tested on the text as given, since the admitted path may have lost the ending. `readDir` and
  // `mkdir` accept such paths.
  if ((op == "readFile" || op == "writeFile") && names_a_folder(*named)) {
    return fail("`{}` names a folder, not a file", *named);
  }
  if (op == "readFile") return read_whole_file(*path);
  if (op == "writeFile") return write_whole_file(*path, args);
  if (op == "mkdir") return make_folder(*path, *named);
  return fail("unknown file call `{}`", op);
}

}  // namespace velumi::shell
