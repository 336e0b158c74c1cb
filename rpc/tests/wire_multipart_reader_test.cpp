// The streaming multipart reader: which content types carry a usable
// boundary, the parts it reports whatever the chunking of the body, the
// malformed bodies it refuses, and the decoding of form text fields.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rpc/wire/multipart_reader.h"

namespace velumi::rpc::wire {
namespace {

// The boundary comes back ready for the reader: without its quotes and with its case kept. An
// empty result means that the body cannot be read as a form.
TEST(MultipartBoundary, AcceptsOnlyFormDataWithAUsableBoundary) {
  // 70 characters is the most the multipart format allows in a boundary; a row below adds one more
  // and is refused.
  const std::string longest(70, 'b');
  struct Row {
    std::optional<std::string> type;
    std::optional<std::string> boundary;
  };
  // The type and the parameter's name are matched without regard to case. Quotes allow characters
  // such as a space inside the boundary, but a space at its end is refused even there, and so are
  // an empty boundary, a stray quote and a tab.
  const Row rows[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b'c\"", "a b'c"},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxk", "----WebKitFormBoundary7MA4YWxk"},
      {"multipart/form-data; boundary=" + longest, longest},
      {std::nullopt, std::nullopt},
      {"text/plain; boundary=abc", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=" + longest + "b", std::nullopt},  // 71 characters
      {"multipart/form-data; boundary=\"ends in space \"", std::nullopt},
      {"multipart/form-data; boundary=semi\"colon", std::nullopt},
      {"multipart/form-data; boundary=tab\there", std::nullopt},
  };
  for (const auto& row : rows) {
    // The view points into the row's own string, which outlives the call. The optional is turned
    // over by hand so that a missing header stays missing and does not become an empty text.
    auto type = row.type ? std::optional<std::string_view>(*row.type) : std::nullopt;
    EXPECT_EQ(multipart_boundary(type), row.boundary) << (row.type ? *row.type : "(none)");
  }
}

struct Seen {
  MultipartPartHeaders headers;
  std::string data;
  // Set by the end callback alone, so a part whose data simply stops can be told from a finished
  // one.
  bool ended = false;
};

// The parts are kept even when an error is set, as they are gathered while the body is being read.
struct Outcome {
  std::vector<Seen> parts;
  std::optional<std::string> error;
};

// Feeds `body` in chunks of `chunk` bytes (0: whole), then finishes.
Outcome read_all(const std::string& body, std::size_t chunk, const std::string& boundary = "XyZ") {
  Outcome out;
  MultipartReader reader(boundary);
  // The headers open a new entry, and the two callbacks after it work on the last one. This rests
  // on the reader's order: headers, then data, then the end, one part after another. Returning
  // true lets the reading go on.
  MultipartEvents events{[&](const MultipartPartHeaders& h) {
                           out.parts.push_back({h, "", false});
                           return true;
                         },
                         [&](std::string_view data) {
                           // Data is appended, not assigned, since one part's data may come in
                           // several pieces, depending on how the body was cut.
                           out.parts.back().data.append(data);
                           return true;
                         },
                         [&] {
                           out.parts.back().ended = true;
                           return true;
                         }};
  // For an empty body the step is 0, but the loop below then does not run at all, so it cannot
  // spin.
  std::size_t step = chunk == 0 ? body.size() : chunk;
  for (std::size_t at = 0; at < body.size() && !out.error; at += step)
    out.error = reader.feed(std::string_view(body).substr(at, step), events);
  // finish() is what finds a body that ended too early. It is asked only when feeding went well,
  // so that the first error is the one kept.
  if (!out.error) out.error = reader.finish();
  return out;
}

TEST(MultipartReader, ReportsTheSamePartsWhateverTheChunking) {
  // Data that almost holds the delimiter, a CRLF inside data, an empty part
  // and a part without headers.
  const std::string body =
      "preamble to ignore\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\".png\"\r\n"
      "Content-Type: image/png\r\n"
      "\r\n"
      "\x89PNG\r\n--XyQ not the end\r\n--Xy\r\n"
      "--XyZ  \r\n"
      "content-disposition: form-data;\r\n name=replace\r\n"
      "\r\n"
      "\r\n"
      "--XyZ\r\n"
      "\r\n"
      "no headers\r\n"
      "--XyZ--\r\n"
      "epilogue --XyZ\r\n";
  // With one byte at a time each delimiter and header is cut at every place it can be; the other
  // sizes cut at shifting places, 64 takes in several lines at once, and 0 gives the body whole.
  for (std::size_t chunk : {0, 1, 2, 3, 5, 7, 64}) {
    SCOPED_TRACE(chunk);
    Outcome out = read_all(body, chunk);
    ASSERT_EQ(out.error, std::nullopt);
    // Three parts and no more: the text before the first delimiter is dropped, and so is the one
    // after the closing delimiter, although it holds "--XyZ" again.
    ASSERT_EQ(out.parts.size(), 3u);
    EXPECT_EQ(out.parts[0].headers.name, "file");
    EXPECT_EQ(out.parts[0].headers.file_name, "a \"q\".png");
    EXPECT_EQ(out.parts[0].headers.content_type, "image/png");
    // The line break before a delimiter belongs to the delimiter and not to the data. The bytes
    // "\r\n--XyQ" and "\r\n--Xy" start like one but turn out otherwise, and must be given back as
    // data in full.
    EXPECT_EQ(out.parts[0].data, "\x89PNG\r\n--XyQ not the end\r\n--Xy");
    // This part's header name is in lower case, its value is folded onto a second line and the
    // name has no quotes. Spaces also follow its boundary.
    EXPECT_EQ(out.parts[1].headers.name, "replace");
    EXPECT_EQ(out.parts[1].headers.file_name, std::nullopt);
    EXPECT_EQ(out.parts[1].data, "");
    // A part without headers is still reported; it has no name, which is not an error to the
    // reader.
    EXPECT_EQ(out.parts[2].headers.name, std::nullopt);
    EXPECT_EQ(out.parts[2].data, "no headers");
    for (const auto& part : out.parts) EXPECT_TRUE(part.ended);
  }
}

TEST(MultipartReader, FileNamesInTheirSeveralForms) {
  struct Row {
    std::string disposition;
    std::optional<std::string> file_name;
  };
  // A backslash escapes a quote but is kept before other characters, so a Windows path comes
  // through whole. filename* is percent-decoded and wins over a plain filename: %E2%82%AC becomes
  // the three bytes of the euro sign. A byte that is not UTF-8 is replaced by U+FFFD. The name is
  // not cut down to its last component here, so a caller must not use it as a path as it stands.
  const Row rows[] = {
      {"form-data; name=\"f\"; filename=\"C:\\dir\\x.png\"", "C:\\dir\\x.png"},
      {"form-data; name=\"f\"; filename=plain.png", "plain.png"},
      {"form-data; name=\"f\"; filename*=UTF-8''%E2%82%AC%20page.png; filename=\"fallback.png\"",
       "\xE2\x82\xAC page.png"},
      {"form-data; name=\"f\"; filename=\"bad\xFF.png\"", "bad\xEF\xBF\xBD.png"},
      {"form-data; name=\"f\"", std::nullopt},
  };
  for (const auto& row : rows) {
    // The body starts right at a delimiter and ends right after the closing one; neither needs a
    // line break on its outer side.
    Outcome out = read_all("--XyZ\r\nContent-Disposition: " + row.disposition + "\r\n\r\nx\r\n--XyZ--", 0);
    ASSERT_EQ(out.error, std::nullopt) << row.disposition;
    ASSERT_EQ(out.parts.size(), 1u);
    EXPECT_EQ(out.parts[0].headers.file_name, row.file_name) << row.disposition;
  }
}

TEST(MultipartReader, RefusesMalformedAndUnfinishedBodies) {
  struct Row {
    std::string body;
    std::string error;
    bool in_data;  // whether the failure came inside a part's data
  };
  // Over 20,000 bytes of header that are otherwise well formed, so that it is the size alone that
  // is refused.
  const std::string huge_header = "--XyZ\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\n";
  const Row rows[] = {
      {"", "the body holds no boundary", false},
      {"no boundary anywhere", "the body holds no boundary", false},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\npartial data", "the body ended inside a part", true},
      {"--XyZ\r\nContent-Disposition: form-data", "the body ended before the closing boundary", false},
      {"--XyZ junk\r\n\r\nx\r\n--XyZ--", "malformed boundary line", false},
      {"--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", "malformed part header", false},
      {huge_header, "part headers are too large", false},
  };
  for (const auto& row : rows) {
    // Whole and byte by byte: the error must not depend on how the body was cut.
    for (std::size_t chunk : {0, 1}) {
      MultipartReader reader("XyZ");
      // No callbacks are set. The reader has to work without them, even where the fourth row
      // brings it into a part's data.
      MultipartEvents events{};
      std::optional<std::string> error;
      for (std::size_t at = 0; at < row.body.size() && !error; at += chunk ? chunk : row.body.size())
        error = reader.feed(std::string_view(row.body).substr(at, chunk ? chunk : row.body.size()), events);
      // Asked before finish(), so that it tells where the feeding left the reader and not what
      // finishing made of it.
      bool in_data = reader.in_part_data();
      if (!error) error = reader.finish();
      EXPECT_EQ(error, row.error) << row.body.substr(0, 60) << " chunk " << chunk;
      EXPECT_EQ(in_data, row.in_data) << row.body.substr(0, 60);
    }
  }
}

TEST(MultipartReader, ACallbackStopsTheReading) {
  MultipartReader reader("XyZ");
  int parts = 0;
  // True for the first part and false for the second, so the third part must never be reported.
  // The data and end callbacks are left null, which is allowed.
  MultipartEvents events{[&](const MultipartPartHeaders&) { return ++parts < 2; }, nullptr, nullptr};
  auto error = reader.feed("--XyZ\r\n\r\na\r\n--XyZ\r\n\r\nb\r\n--XyZ\r\n\r\nc\r\n--XyZ--", events);
  // Being stopped by a callback is no error of the body. A caller that needs to tell it from a
  // body read to its end has to look at state().
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(parts, 2);
  EXPECT_EQ(reader.state(), MultipartState::stopped);
}

TEST(FormText, ByteOrderMarksAndCharsets) {
  using namespace std::string_literals;
  struct Row {
    std::string bytes;
    std::optional<std::string> type;
    std::string text;
  };
  // A byte order mark is removed and decides the encoding; without one the charset parameter does,
  // and an unknown charset is no failure. What cannot be decoded becomes U+FFFD: the bytes 00 D8
  // are half of a UTF-16 pair with nothing after it. The s suffix keeps the zero bytes inside a
  // text, at which a plain literal would end, and "1" stands apart so that it is not read as part
  // of the escape before it.
  const Row rows[] = {
      {"true", std::nullopt, "true"},
      {"\xEF\xBB\xBFtrue", std::nullopt, "true"},
      {"\xFF\xFEt\0r\0u\0e\0"s, std::nullopt, "true"},
      {"\xFE\xFF\0"
       "1"s,
       "text/plain; charset=utf-8", "1"},  // the mark wins over the charset
      {"t\0r\0u\0e\0"s, "text/plain; charset=UTF-16LE", "true"},
      {"\0t\0r\0u\0e"s, "text/plain; charset=\"utf-16be\"", "true"},
      {"caf\xE9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9"},
      {"1", "text/plain; charset=klingon", "1"},
      {"tr\xFFue", std::nullopt, "tr\xEF\xBF\xBDue"},
      {"\xFF\xFEt\0\0\xD8"s, std::nullopt, "t\xEF\xBF\xBD"},  // a lone surrogate
  };
  for (const auto& row : rows) {
    auto type = row.type ? std::optional<std::string_view>(*row.type) : std::nullopt;
    EXPECT_EQ(decode_form_text(row.bytes, type), row.text) << row.text;
  }
}

}  // namespace
}  // namespace velumi::rpc::wire
