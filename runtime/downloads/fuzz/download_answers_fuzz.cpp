// Fuzz target: what a download server answers that the program reads
// without the body: the Content-Range and Content-Length headers, and the
// repository names, commits and entity tags that become paths in the
// model cache. Each line of the input is read as each of them:
//  - a span read from a Content-Range is its two numbers, and its total
//    the number after its last "/";
//  - a Content-Length that reads is the number its digits spell;
//  - a path built in the cache stays below the cache's folder, one name
//    per checked component, with no "." or ".." among them;
//  - an error quotes a bounded excerpt of the answer, however long it is;
//  - the hub's own reason on a refusal is one bounded line of valid UTF-8,
//    neither blank nor padded, with no control character, no line or
//    paragraph separator and no direction control.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fuzz/require.h"
#include "base/text/excerpt.h"
#include "base/text/utf8.h"
#include "runtime/downloads/content_headers.h"
#include "runtime/hf_cache.h"

namespace {

namespace fs = std::filesystem;
using velumi::fuzz::require;
using namespace velumi::runtime;

constexpr std::size_t kMaxMessage = 2 * velumi::kMaxQuotedBytes + 256;

std::uint64_t number(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  require(error == std::errc() && end == digits.data() + digits.size());
  return value;
}

void check_headers(std::string_view line) {
  if (auto range = parse_content_range(line)) {
    const std::string_view span = line.substr(6, line.find('/') - 6);
    const std::size_t dash = span.find('-');
    require(range->first == number(span.substr(0, dash)) && range->last == number(span.substr(dash + 1)));
  }
  if (auto total = content_range_total(line)) {
    require(*total == number(line.substr(line.rfind('/') + 1)));
  } else {
    require(total.error().to_string().size() <= kMaxMessage);
  }
  if (auto said = hub_error_message(line)) {
    require(!said->empty() && said->size() <= velumi::kMaxQuotedBytes + 3);
    require(said->front() != ' ' && said->back() != ' ');
    require(velumi::is_valid_utf8(*said));
    for (std::size_t pos = 0; pos < said->size();) {
      const char32_t code = velumi::next_code_point(*said, pos);
      require(code >= 32 && !(code >= 0x7F && code <= 0x9F) && (code == ' ' || !velumi::is_white_space(code)));
      require(!velumi::is_format_character(code));
    }
    require(said->find("  ") == std::string::npos);
  }
  if (auto length = parse_content_length(line, "https://example.org/model.bin")) {
    const std::string digits = std::to_string(*length);
    require(line.find(digits) != std::string_view::npos || *length == 0);
  } else {
    require(length.error().to_string().size() <= kMaxMessage);
  }
}

void require_inside(const velumi::Result<fs::path>& path, const fs::path& cache, std::size_t tail) {
  if (!path) {
    require(path.error().to_string().size() <= kMaxMessage);
    return;
  }
  const fs::path relative = path->lexically_relative(cache);
  require(!relative.empty() && !relative.is_absolute());
  std::size_t parts = 0;
  for (const fs::path& part : relative) {
    require(part != "." && part != ".." && !part.empty());
    ++parts;
  }
  require(parts >= tail);
}

void check_cache_paths(std::string_view first, std::string_view second) {
  const fs::path cache = "/cache/models/huggingface";
  require_inside(hf_repository_dir(cache, first), cache, 1);
  require_inside(hf_ref_path(cache, first), cache, 3);
  require_inside(hf_blob_path(cache, first, second), cache, 3);
  require_inside(hf_snapshot_dir(cache, first, second), cache, 3);
  require_inside(hf_snapshot_path(cache, "owner/name", second, first), cache, 4);
  if (auto checked = check_hf_cache_component(first, "entity tag"); !checked)
    require(checked.error().to_string().size() <= kMaxMessage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view previous = "main";
  while (true) {
    const std::size_t feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed);
    check_headers(line);
    check_cache_paths(line, previous);
    previous = line;
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  return 0;
}
