/*
 * Finds the boundary in a content type, splits a body fed in chunks into parts, and turns the
 * bytes of form fields into UTF-8. Unconsumed input gathers in pending_: feed appends a chunk and
 * repeats step, which acts on the current state and cuts what it has used from the front. The
 * states run from preamble to after_boundary, headers, data and back to after_boundary, until a
 * closing boundary gives done. One parameter parser serves the request's content type, the part
 * headers and the charset of a field.
 */
#include "rpc/wire/multipart_reader.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/text/utf8.h"
#include "base/text/ascii.h"

namespace velumi::rpc::wire {
namespace {

constexpr std::string_view crlf = "\r\n";
// Spaces and tabs allowed after a boundary before its line ends (RFC 2046's
// transport padding); more than this is not padding.
constexpr std::size_t max_boundary_padding = 256;

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = velumi::text::ascii_lower(c);
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = first_invalid_utf8(bytes);
    if (bad == std::string_view::npos) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, bad));
    append_utf8(out, 0xFFFD);
    // Skip the lead byte and any continuation bytes that cannot start a
    // sequence of their own.
    std::size_t skip = 1;
    // At least one byte and at most four go per replacement, so the loop ends. The bytes 41 FF 42
    // give "A", U+FFFD, "B": bad is 1, and skip stays 1 because 42 is no continuation byte.
    while (bad + skip < bytes.size() && (static_cast<unsigned char>(bytes[bad + skip]) & 0xC0) == 0x80 && skip < 4)
      ++skip;
    bytes.remove_prefix(bad + skip);
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // A Latin-1 byte is its own code point, 0xE9 being U+00E9; without the unsigned cast it could be
  // negative.
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (std::uint32_t{a} << 8 | b) : (std::uint32_t{b} << 8 | a);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i
        // below passes the low half, the loop's own step the high half.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner is replaced alone; the unit after it is read afresh on the
    // next pass.
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  // An odd byte count leaves half a unit at the end, which becomes one replacement character.
  if (i < bytes.size()) append_utf8(out, 0xFFFD);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits after it is kept as text: "%41" becomes "A", while
    // "%4" and "%zz" stay as they are.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// An RFC 5987 extended value: charset ' language ' percent-encoded bytes.
std::optional<std::string> extended_value(std::string_view value) {
  auto first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The language between the two quotes is ignored: in utf-8'en'a%20b the charset is "utf-8" and
  // the decoded bytes are "a b".
  std::string charset = to_lower(value.substr(0, first));
  std::string bytes = percent_decode(value.substr(second + 1));
  if (charset == "utf-8") return lossy_utf8(bytes);
  if (charset == "iso-8859-1") return latin1_to_utf8(bytes);
  return std::nullopt;
}

// A header value's parameters: `; key=value` with a token or a quoted
// string (backslash escapes a quote or a backslash; any other backslash is
// kept, as browsers send Windows paths unescaped).
struct HeaderParams {
  // A view into the value given to parse_header_params, which must outlive it; the parameters own
  // their text.
  std::string_view type;
  std::vector<std::pair<std::string, std::string>> params;

  // The first of repeated keys wins. Keys are stored in lower case, so `key` must be given in
  // lower case.
  std::optional<std::string> get(std::string_view key) const {
    for (const auto& [k, v] : params)
      if (k == key) return v;
    return std::nullopt;
  }
};

HeaderParams parse_header_params(std::string_view value) {
  HeaderParams out;
  std::size_t i = value.find(';');
  out.type = trim(value.substr(0, i));
  // At the top of each pass i stands on a semicolon or is npos, and every branch below has to
  // leave it so.
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = i;
    while (eq < value.size() && value[eq] != '=' && value[eq] != ';') ++eq;
    std::string key = to_lower(trim(value.substr(i, eq - i)));
    // A parameter without "=" is dropped: in "a; b; c=1" the b is skipped and reading resumes at
    // the semicolon after it.
    if (eq >= value.size() || value[eq] == ';') {
      i = eq < value.size() ? eq : std::string_view::npos;
      if (i == std::string_view::npos) break;
      continue;
    }
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string text;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size() && (value[j + 1] == '"' || value[j + 1] == '\\')) ++j;
        text.push_back(value[j++]);
      }
      if (j < value.size()) ++j;  // closing quote
      // Searching from behind the closing quote keeps a semicolon inside the quotes from ending
      // the value; text between that quote and the next semicolon is dropped. Without a closing
      // quote the value takes the rest of the header and the loop ends.
      i = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      text = std::string(trim(value.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    out.params.emplace_back(std::move(key), std::move(text));
  }
  return out;
}

bool is_boundary_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::optional<std::string_view> content_type) {
  if (!content_type) return std::nullopt;
  HeaderParams header = parse_header_params(*content_type);
  if (!text::ascii_iequals(header.type, "multipart/form-data")) return std::nullopt;
  auto boundary = header.get("boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70 || boundary->back() == ' ') return std::nullopt;
  // The permitted set includes the space, which is why a trailing one needs its own test above.
  if (!std::ranges::all_of(*boundary, is_boundary_char)) return std::nullopt;
  return boundary;
}

MultipartReader::MultipartReader(std::string boundary)
    : dash_boundary_("--" + boundary), delimiter_("\r\n--" + boundary) {
  // The first boundary may open the body without a line break before it;
  // a virtual one lets a single search find it either way.
  pending_ = crlf;
}

std::optional<std::string> MultipartReader::feed(std::string_view chunk, const MultipartEvents& events) {
  switch (state_) {
    case MultipartState::done:
    case MultipartState::stopped:
      return std::nullopt;  // the epilogue, or nobody listens
    case MultipartState::failed:
      return std::string("the body was already refused");
    default:
      break;
  }
  pending_.append(chunk);
  for (;;) {
    bool progressed = false;
    if (auto error = step(events, progressed)) {
      // Failure is final: the input is dropped, and later chunks get the fixed refusal above
      // instead of being parsed.
      state_ = MultipartState::failed;
      pending_.clear();
      return error;
    }
    // One chunk may hold several parts, so step runs until it needs more input or reading is over.
    if (!progressed || state_ == MultipartState::done || state_ == MultipartState::stopped) break;
  }
  if (state_ == MultipartState::done || state_ == MultipartState::stopped) pending_.clear();
  return std::nullopt;
}

std::optional<std::string> MultipartReader::finish() const {
  switch (state_) {
    case MultipartState::done:
      return std::nullopt;
    case MultipartState::data:
      return std::string("the body ended inside a part");
    case MultipartState::preamble:
      return std::string("the body holds no boundary");
    // A reader that failed or was stopped by a callback ends up here too, so none is returned only
    // after the close delimiter.
    default:
      return std::string("the body ended before the closing boundary");
  }
}

// Makes one move in the current state and returns the reason if the body is malformed. It leaves
// `progressed` false when what remains in pending_ cannot be acted on without another chunk.
std::optional<std::string> MultipartReader::step(const MultipartEvents& events, bool& progressed) {
  // A view into pending_, invalid after an erase. Slices are therefore parsed or handed to
  // callbacks before the erase, and a callback must copy data it wants to keep.
  std::string_view pending = pending_;
  switch (state_) {
    case MultipartState::preamble: {
      auto at = pending.find(delimiter_);
      if (at == std::string_view::npos) {
        // Keep only what could still begin the delimiter.
        std::size_t keep = std::min(pending.size(), delimiter_.size() - 1);
        pending_.erase(0, pending.size() - keep);
        return std::nullopt;
      }
      pending_.erase(0, at + delimiter_.size());
      state_ = MultipartState::after_boundary;
      progressed = true;
      return std::nullopt;
    }
    case MultipartState::after_boundary: {
      // Two bytes are needed to tell the closing "--" from padding or a line end.
      if (pending.size() < 2) return std::nullopt;
      if (pending.starts_with("--")) {
        state_ = MultipartState::done;
        progressed = true;
        return std::nullopt;
      }
      auto eol = pending.find(crlf);
      if (eol == std::string_view::npos) {
        // The line end may still be on its way, so a missing one is an error only once more bytes
        // wait than padding may take.
        if (pending.size() > max_boundary_padding) return std::string("malformed boundary line");
        return std::nullopt;
      }
      if (!std::ranges::all_of(pending.substr(0, eol), [](char c) { return c == ' ' || c == '\t'; }))
        return std::string("malformed boundary line");
      pending_.erase(0, eol + crlf.size());
      state_ = MultipartState::headers;
      progressed = true;
      return std::nullopt;
    }
    case MultipartState::headers: {
      std::size_t block_end;
      std::size_t consumed;
      // A part without headers starts with the empty line itself, so there is no double line break
      // to search for.
      if (pending.starts_with(crlf)) {
        block_end = 0;
        consumed = crlf.size();
      } else {
        auto at = pending.find("\r\n\r\n");
        if (at == std::string_view::npos) {
          if (pending.size() > max_header_bytes) return std::string("part headers are too large");
          return std::nullopt;
        }
        // A block that arrives whole with its end never meets the size test above, so its length
        // is tested here.
        if (at > max_header_bytes) return std::string("part headers are too large");
        block_end = at;
        consumed = at + 4;
      }
      MultipartPartHeaders headers;
      if (auto error = parse_headers(pending.substr(0, block_end), headers)) return error;
      pending_.erase(0, consumed);
      // Set before the callback runs, so that a false return can still replace it with stopped.
      state_ = MultipartState::data;
      progressed = true;
      if (events.part_begin && !events.part_begin(headers)) state_ = MultipartState::stopped;
      return std::nullopt;
    }
    case MultipartState::data: {
      auto at = pending.find(delimiter_);
      if (at == std::string_view::npos) {
        // The last bytes may be the start of a delimiter cut by the chunk's end, so they are held
        // back. With boundary "x" the delimiter has 5 bytes: of 10 pending bytes 6 are passed on
        // and 4 stay.
        std::size_t keep = std::min(pending.size(), delimiter_.size() - 1);
        std::size_t ready = pending.size() - keep;
        if (ready == 0) return std::nullopt;
        bool go_on = !events.part_data || events.part_data(pending.substr(0, ready));
        pending_.erase(0, ready);
        if (!go_on) state_ = MultipartState::stopped;
        // `progressed` stays false although data was consumed, because the bytes kept are too few
        // to hold a delimiter.
        return std::nullopt;
      }
      // Nothing before the delimiter means no call, so an empty part gives part_begin and part_end
      // without part_data. A callback that is not set counts as a wish to go on.
      bool go_on = at == 0 || !events.part_data || events.part_data(pending.substr(0, at));
      pending_.erase(0, at + delimiter_.size());
      state_ = MultipartState::after_boundary;
      progressed = true;
      // Skipped when part_data has just asked to stop, so a stopped part gets no end event.
      if (go_on && events.part_end) go_on = events.part_end();
      if (!go_on) state_ = MultipartState::stopped;
      return std::nullopt;
    }
    case MultipartState::done:
    case MultipartState::failed:
    case MultipartState::stopped:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> MultipartReader::parse_headers(std::string_view block, MultipartPartHeaders& out) const {
  // Unfold continuation lines first, then read "Name: value" lines.
  std::vector<std::string> lines;
  while (!block.empty()) {
    auto eol = block.find(crlf);
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + crlf.size());
    // A line that starts with a blank continues the one before it; as the first line of the block
    // it has none and is read as a header of its own.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines.empty()) {
      lines.back().push_back(' ');
      lines.back().append(trim(line));
    } else {
      lines.emplace_back(line);
    }
  }
  for (const std::string& line : lines) {
    auto colon = line.find(':');
    // This refuses the whole body, not just the part, since feed turns the error into the failed
    // state.
    if (colon == std::string::npos || colon == 0) return std::string("malformed part header");
    std::string_view name = trim(std::string_view(line).substr(0, colon));
    std::string_view value = trim(std::string_view(line).substr(colon + 1));
    if (text::ascii_iequals(name, "content-disposition")) {
      HeaderParams disposition = parse_header_params(value);
      if (auto field = disposition.get("name")) out.name = lossy_utf8(*field);
      // The assignment inside the condition is deliberate: an extended value that is malformed or
      // in another charset yields none, and the plain "filename" below is then used.
      if (auto extended = disposition.get("filename*"); extended && (out.file_name = extended_value(*extended))) {
        continue;
      }
      if (auto file = disposition.get("filename")) out.file_name = lossy_utf8(*file);
    } else if (text::ascii_iequals(name, "content-type")) {
      out.content_type = std::string(value);
    }
  }
  return std::nullopt;
}

std::string decode_form_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return utf16_to_utf8(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return utf16_to_utf8(bytes.substr(2), true);
  std::string charset;
  if (content_type) {
    if (auto named = parse_header_params(*content_type).get("charset")) charset = to_lower(trim(*named));
  }
  // Plain "utf-16" without a byte-order mark is read as little-endian.
  if (charset == "utf-16le" || charset == "utf-16") return utf16_to_utf8(bytes, false);
  if (charset == "utf-16be") return utf16_to_utf8(bytes, true);
  // Compared with the lower-cased charset, so entries must be in lower case.
  static constexpr std::string_view single_byte[] = {"iso-8859-1", "iso8859-1", "iso_8859-1",   "latin1", "l1",
                                                     "us-ascii",   "ascii",     "windows-1252", "cp1252"};
  if (std::ranges::find(single_byte, charset) != std::end(single_byte)) return latin1_to_utf8(bytes);
  return lossy_utf8(bytes);
}

}  // namespace velumi::rpc::wire
