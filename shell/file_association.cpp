#include "shell/file_association.h"

#include <fmt/format.h>

#include <cstdlib>
#include <span>

#include "base/fs/atomic_write.h"
#include "base/log/log.h"

namespace velumi::shell {
namespace {

constexpr std::string_view log_target = "velumi::app";

// Quoted as a desktop entry's Exec key asks: inside double quotes, `"`,
// backquote, `$` and backslash are escaped with a backslash, then every
// backslash of the value (a string key) doubled, and `%` written `%%`.
std::string exec_quoted(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '%') escaped += "%%";
    else escaped += c;
  }
  return escaped;
}

Result<void> write_text(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("failed to create `{}`: {}", path.parent_path().string(), ec.message());
  return write_file_atomically(path, std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace

std::filesystem::path xdg_data_home() {
  if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home == '/') return home;
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "share";
  return {};
}

std::string project_mime_xml() {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
      "  <mime-type type=\"{}\">\n"
      "    <comment>Velumi Document</comment>\n"
      "    <sub-class-of type=\"application/zip\"/>\n"
      "    <glob pattern=\"*.vlm\"/>\n"
      "  </mime-type>\n"
      "</mime-info>\n",
      kProjectMimeType);
}

std::string desktop_entry(const std::filesystem::path& exe) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Velumi\n"
      "Comment=Manga translation tools\n"
      "Exec={} %f\n"
      "Terminal=false\n"
      "Categories=Graphics;\n"
      "MimeType={};\n",
      exec_quoted(exe.string()), kProjectMimeType);
}

Result<void> register_file_association(const std::filesystem::path& data_home, const std::filesystem::path& exe) {
  VELUMI_TRY(write_text(data_home / "mime" / "packages" / "velumi.xml", project_mime_xml()));
  VELUMI_TRY(write_text(data_home / "applications" / "velumi.desktop", desktop_entry(exe)));
  return {};
}

void register_file_association() {
  auto data_home = xdg_data_home();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (data_home.empty() || ec) return;
  if (auto done = register_file_association(data_home, exe); !done) {
    log::warn(log_target, "failed to register the project file type", {{"error", done.error().to_string()}});
  }
}

}  // namespace velumi::shell
