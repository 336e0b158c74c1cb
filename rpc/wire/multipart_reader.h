#pragma once
// A multipart/form-data body read as it arrives: the body is fed in chunks
// of any size and the reader reports each part's headers, its data (in
// slices, never buffered whole) and its end. Upload routes act on a part
// while the next one is still on the wire, so an upload is never held twice.
//
//   auto boundary = wire::multipart_boundary(content_type);
//   if (!boundary) return ApiError::bad_request(std::string(wire::invalid_boundary_text));
//   wire::MultipartReader reader(*boundary);
//   ... reader.feed(chunk, events) for every chunk, then reader.finish() ...
//
// The syntax is RFC 2046's with the RFC 7578 form fields: a preamble, parts
// separated by CRLF "--" boundary, header lines up to an empty line, and the
// close delimiter "--" boundary "--" (anything after it is ignored).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velumi::rpc::wire {

// The refusal of a request whose content type is not multipart/form-data
// with a usable boundary.
inline constexpr std::string_view invalid_boundary_text = "Invalid `boundary` for `multipart/form-data` request";

// The boundary of a "multipart/form-data" content type (media type in any
// letter case; the boundary parameter plain or quoted, 1 to 70 characters of
// RFC 2046's set, not ending in a space); none for anything else.
std::optional<std::string> multipart_boundary(std::optional<std::string_view> content_type);

// What a part says about itself. `name` and `file_name` come from its
// Content-Disposition ("filename*" in RFC 5987 form wins over "filename");
// `content_type` is the part's own Content-Type header.
struct MultipartPartHeaders {
  std::optional<std::string> name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

// Callbacks of the reader; each returns false to stop reading (the reader
// then refuses further input).
struct MultipartEvents {
  std::function<bool(const MultipartPartHeaders&)> part_begin;
  std::function<bool(std::string_view data)> part_data;
  std::function<bool()> part_end;
};

enum class MultipartState { preamble, headers, data, after_boundary, done, failed, stopped };

class MultipartReader {
 public:
  // Header lines of one part beyond this many bytes are refused, so a
  // malicious body cannot make the reader buffer without end.
  static constexpr std::size_t max_header_bytes = 16 * 1024;

  explicit MultipartReader(std::string boundary);

  // Consumes `chunk`. Fails with the reason of a malformed body; returns
  // none when the chunk was taken or a callback stopped the reading.
  std::optional<std::string> feed(std::string_view chunk, const MultipartEvents& events);
  // The end of the body: fails unless the close delimiter was read.
  std::optional<std::string> finish() const;

  MultipartState state() const { return state_; }
  // True while a part's data is being read: a transport failure now lost
  // part of a part rather than the structure between parts.
  bool in_part_data() const { return state_ == MultipartState::data; }
  bool done() const { return state_ == MultipartState::done; }

 private:
  std::optional<std::string> step(const MultipartEvents& events, bool& progressed);
  std::optional<std::string> parse_headers(std::string_view block, MultipartPartHeaders& out) const;

  std::string dash_boundary_;  // "--" boundary
  std::string delimiter_;      // CRLF "--" boundary
  std::string pending_;        // input not yet consumed
  MultipartState state_ = MultipartState::preamble;
};

// The text of a form field sent in `bytes` with the part content type
// `content_type`: a leading byte-order mark picks UTF-8 or UTF-16 and is
// dropped; otherwise the type's charset parameter decides (UTF-8, UTF-16LE,
// UTF-16BE, or a single-byte Latin charset), UTF-8 when it names none or one
// not known here. Undecodable sequences become U+FFFD.
std::string decode_form_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace velumi::rpc::wire
