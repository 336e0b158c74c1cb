#include "shell/desktop_entry.h"

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "shell/app_icon.h"

namespace velumi::shell {
namespace {

// Quoted as a desktop entry's Exec key asks: inside double quotes, `"`,
// backquote, `$` and backslash are escaped with a backslash; then, as the
// value is a string key, every backslash doubled, line feed, tab and
// carriage return written `\n`, `\t` and `\r`, and `%` written `%%`. A
// string key holds no other control character, and the file is UTF-8: a
// path with either cannot be written.
Result<std::string> exec_quoted(const std::string& path) {
  if (!is_valid_utf8(path)) return fail("the executable's path is not UTF-8");
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      case '%': escaped += "%%"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          return fail("the executable's path holds the control character {:#04x}", static_cast<unsigned>(c));
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

Result<std::string> desktop_entry(const std::filesystem::path& exe) {
  auto exec = exec_quoted(exe.string());
  if (!exec) return fail(Error("failed to write the desktop entry's Exec key").caused_by(exec.error()));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Velumi\n"
      "Comment=Manga translation tools\n"
      "Exec={} %f\n"
      "Icon={}\n"
      "Terminal=false\n"
      "Categories=Graphics;\n"
      "MimeType={};\n",
      *exec, kIconName, kProjectMimeType);
}

}  // namespace velumi::shell
