#pragma once
// Arguments that arrive in the URL rather than in a JSON body:
//  - the query of the mask upload (PUT "/pages/{id}/masks/{role}"): an
//    engine to run and the box to run it over, as form-encoded text;
//  - the two path segments of the font-file route (GET
//    "/google-fonts/{family}/{file}"), taken as text once percent-decoded.
// A refusal answers the request with 400 and a plain-text body.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/utf8.h"

namespace velumi::rpc::wire {

struct ParamRejection {
  int status = 400;
  std::string text;  // the whole plain-text reply body
  bool operator==(const ParamRejection&) const = default;
};

struct PutMaskQuery {
  std::optional<std::string> pipeline;  // engine id; none: store the mask only
  std::optional<float> x;
  std::optional<float> y;
  std::optional<float> width;
  std::optional<float> height;
  // The operation id the caller chose for the engine's run (a UUID), so it
  // can follow and stop the job it has not heard of yet; none: one is made.
  std::optional<std::string> operation;
  bool operator==(const PutMaskQuery&) const = default;
};

// `query`: the text after the first "?" of the URL, empty when there is none.
std::expected<PutMaskQuery, ParamRejection> read_put_mask_query(std::string_view query);

struct FontFilePath {
  std::string family;  // "Noto Sans" or "Noto Sans:700"
  std::string file;    // any text; the font is chosen by the family
  bool operator==(const FontFilePath&) const = default;
};

// The two segments after percent-decoding, in route order; refused when a
// segment is not valid UTF-8.
std::expected<FontFilePath, ParamRejection> read_font_file_path(std::string family, std::string file);

// The decoding of one application/x-www-form-urlencoded name or value: "+"
// is a blank, "%XX" a byte; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view text);

// A 32-bit float from the whole text: optional sign, digits with an optional
// point and fraction, optional exponent; or inf, infinity, nan in any case.
// Fails with "cannot parse float from empty string" or "invalid float literal".
std::expected<float, std::string> parse_float_text(std::string_view text);


}  // namespace velumi::rpc::wire
