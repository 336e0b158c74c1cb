#pragma once
// Splits a template into tokens as Jinja2's default lexer does: text,
// `{{ … }}` and `{% … %}` tags with their names, literals and operators;
// comments dropped; `{% raw %}` kept as text; `-` trimming white space on
// its side of a tag; line ends normalised to "\n" and one final line end
// dropped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velumi::llm::jinja {

struct Token {
  enum class Kind : std::uint8_t {
    data,
    variable_begin,
    variable_end,
    block_begin,
    block_end,
    name,
    string,
    integer,
    floating,
    op,
    eof,
  };
  Kind kind = Kind::eof;
  int line = 1;
  // The token's piece of the normalised source (a string literal with its
  // quotes).
  std::string_view text;
  union {
    std::int64_t integer_value = 0;
    double float_value;
  };
};

// The value of a string literal (the text between its quotes) with
// Python's escapes applied; throws a `TemplateFailure` for a malformed one.
std::string decode_string_literal(std::string_view body);

// Line ends normalised ("\r\n" and "\r" become "\n") and one final line end
// dropped: the text the tokens point into.
std::string normalize_template_source(std::string_view source);

// Tokens of a normalised source, ending with an `eof` token. Throws a
// `TemplateFailure` naming the line of a lexical error.
std::vector<Token> tokenize(std::string_view normalized_source);

}  // namespace velumi::llm::jinja
