/*
 * Maps project names and identifiers to directories under one projects root, and lists what is
 * there. Names are reduced to ASCII slugs; a new project gets the first slug-based directory that
 * mkdir can create, with a number added on collision. An identifier is the directory name without
 * its suffix, so what the listing returns can be given back to resolve_project_dir. The disk is
 * the only state, and the root is created on demand by each function that needs it.
 */
#include "app/project/project_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/project/utf8_text.h"

namespace velumi::app::projects {
namespace fs = std::filesystem;

namespace {

// Marks a directory under the root as a project; the listing strips it to form the id and
// resolving puts it back.
constexpr std::string_view kSuffix = ".vlmproj";

// Decodes one scalar value of valid UTF-8 at `i`, moving `i` past it; an
// invalid byte reads as U+FFFD (dropped by the slug like any non-ASCII).
char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // Stray continuation bytes and 0xC0 or 0xC1 get length 2 above and are turned away here. Only
  // one byte is skipped, so decoding resumes at the very next one.
  if (c >= 0x80 && (c < 0xC2 || c > 0xF4 || i + len > s.size() || !is_valid_utf8(s.substr(i, len)))) {
    ++i;
    return 0xFFFD;
  }
  // The lead byte gives its low bits and each further byte six more: C3 A9 starts as 3, then (3 <<
  // 6) | 0x29 makes 0xE9.
  char32_t value = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) value = (value << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return value;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The name line of a manifest read as plain lines (no TOML parse): the
// first "name = value" with a value left after trimming quotes.
std::optional<std::string> manifest_name(const fs::path& manifest) {
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  for (bool first = true; std::getline(in, line); first = false) {
    std::string_view text = line;
    if (first && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark
    text = trim(text);
    // A longer key such as "names" passes this test but fails the next, as its rest does not start
    // with '='.
    if (!text.starts_with("name")) continue;
    std::string_view rest = trim(text.substr(4));
    if (!rest.starts_with('=')) continue;
    std::string_view value = trim(rest.substr(1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// A name the listing could have shown as an identifier: one plain path
// component, so that joining it to the root cannot leave the root.
bool is_plain_component(std::string_view id) {
  // The explicit length 3 keeps the NUL byte in the set of refused characters; a plain literal
  // would end before it.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         is_valid_utf8(id);
}

bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  // Links are not followed, so a link to a directory does not count as a project.
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

}  // namespace

Result<fs::path> projects_root(const fs::path& data_dir) {
  fs::path root = data_dir / "projects";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(Error("create projects root {}", root.string()).caused_by(ec.message()));
  return root;
}

// Runs of separators become one dash and other characters are dropped: "My  Page_01!" gives
// "my-page-01". Dashes are stripped at the end, after the length cut, because the cut itself can
// leave one last.
std::string slugify(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_scalar(text, i);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '_' || is_white_space(c)) {
      if (!out.empty() && out.back() != '-') out.push_back('-');
    }
  }
  // The slug is ASCII: any cut is on a character boundary.
  if (out.size() > kMaxSlugBytes) out.resize(kMaxSlugBytes);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// "My Comic" gives "my-comic.vlmproj" for n = 0 and "my-comic-1.vlmproj" for n = 1.
std::string candidate_dir_name(std::string_view name, int n) {
  std::string base = slugify(name);
  if (base.empty()) base = "untitled";
  return n == 0 ? base + std::string(kSuffix) : fmt::format("{}-{}{}", base, n, kSuffix);
}

Result<fs::path> resolve_project_dir(const fs::path& data_dir, std::string_view id) {
  std::string slug = slugify(id);
  // Refused before projects_root, so a bad id does not create the root.
  if (slug.empty() && !is_plain_component(id)) return fail("invalid project id: {}", id);
  fs::path root = VELUMI_TRY_VALUE(projects_root(data_dir));
  if (is_plain_component(id)) {
    fs::path listed = root / (std::string(id) + std::string(kSuffix));
    // The exact name goes first, because a listed folder need not be named by its own slug, such
    // as one with capitals or spaces.
    if (is_real_directory(listed)) return listed;
  }
  if (slug.empty()) return fail("invalid project id: {}", id);
  // The path need not exist. A slug holds only a-z, 0-9 and dashes, so "../x" ends up as
  // "x.vlmproj" inside the root.
  return root / (slug + std::string(kSuffix));
}

Result<std::vector<ProjectSummary>> list_projects(const fs::path& data_dir) {
  fs::path root = VELUMI_TRY_VALUE(projects_root(data_dir));
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // The root may vanish between its creation and this read; that counts as no projects.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<ProjectSummary>{};
  if (ec) return fail(Error("read directory {}", root.string()).caused_by(ec.message()));

  std::vector<ProjectSummary> list;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_real_directory(path)) continue;
    const std::string name = path.filename().native();
    if (!is_valid_utf8(name) || !name.ends_with(kSuffix)) continue;
    ProjectSummary summary;
    summary.id = name.substr(0, name.size() - kSuffix.size());
    // A missing manifest or one without a usable name does not hide the project; its id is shown
    // instead.
    summary.name = manifest_name(path / "project.toml").value_or(summary.id);
    summary.path = path.string();
    summary.updated_at_ms = modified_at_ms(path);
    list.push_back(std::move(summary));
  }
  // A failed increment makes the iterator equal to the end, so the loop can stop without reaching
  // its own check; this tells a failure from a complete listing.
  if (ec) return fail(Error("read directory {}", root.string()).caused_by(ec.message()));
  // Newest first; equal times keep the order the directory gave.
  std::stable_sort(list.begin(), list.end(),
                   [](const ProjectSummary& a, const ProjectSummary& b) { return a.updated_at_ms > b.updated_at_ms; });
  return list;
}

Result<fs::path> allocate_project_dir(const fs::path& data_dir, std::string_view name) {
  fs::path root = VELUMI_TRY_VALUE(projects_root(data_dir));
  for (int n = 0; n < kMaxAllocationAttempts; ++n) {
    fs::path candidate = root / candidate_dir_name(name, n);
    // Creating is the test: two allocations at once never get one directory.
    if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
    if (errno == EEXIST) continue;
    // Only a taken name is worth another number; other errors, such as a missing permission, end
    // the search at once.
    return fail(Error("create {}", candidate.string()).caused_by(Error::from_errno("mkdir", errno)));
  }
  return fail("could not allocate a fresh project directory (1024 collisions)");
}

Result<fs::path> allocate_import_dir(const fs::path& data_dir, std::optional<std::string_view> name) {
  // Only an absent name becomes "imported"; one that is given but has an empty slug becomes
  // "untitled".
  return allocate_project_dir(data_dir, name.value_or("imported"));
}

}  // namespace velumi::app::projects
