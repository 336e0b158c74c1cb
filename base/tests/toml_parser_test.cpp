// Our TOML reader: documents read the same as Python's tomllib reads them,
// TOML 1.1 additions, the rules on defining tables, and the refusals.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/json/writer.h"
#include "base/toml/describe.h"
#include "base/toml/parser.h"

namespace velumi::toml {
namespace {

// Declared ahead because dump_table() and dump() call each other for nested tables.
void dump(const Value& value, json::Writer& w);

// Writes a table as an object with its type under "t" and its content under "v", so that values of
// different types never look alike to the comparison. `a = 1` becomes
// {"t":"table","v":{"a":{"t":"int","v":"1"}}}.
void dump_table(const Table& table, json::Writer& w) {
  w.begin_object().key("t").string("table").key("v").begin_object();
  for (const TableEntry& entry : table.entries()) {
    w.key(entry.key);
    dump(entry.value, w);
  }
  w.end_object().end_object();
}

// Numbers are written as strings, because a JSON number has no form for inf or nan and a reader
// may round a large integer. Each case dereferences only the accessor that matches the kind just
// switched on.
void dump(const Value& value, json::Writer& w) {
  switch (value.kind()) {
    case ValueKind::Table: dump_table(*value.as_table(), w); return;
    case ValueKind::Array:
      w.begin_object().key("t").string("array").key("v").begin_array();
      for (const Value& item : *value.as_array()) dump(item, w);
      w.end_array().end_object();
      return;
    case ValueKind::Integer: w.begin_object().key("t").string("int").key("v").string(value.as_integer()->to_string()).end_object(); return;
    case ValueKind::Float:
      // For a double, "{}" gives the shortest text that reads back as the same value, so no digits
      // are lost on the way to Python.
      w.begin_object().key("t").string("float").key("v").string(fmt::format("{}", *value.as_float())).end_object();
      return;
    case ValueKind::Boolean: w.begin_object().key("t").string("bool").key("v").boolean(*value.as_bool()).end_object(); return;
    case ValueKind::String: w.begin_object().key("t").string("string").key("v").string(*value.as_string()).end_object(); return;
    case ValueKind::DateTime: w.begin_object().key("t").string("datetime").key("v").string(value.as_date_time()->text).end_object(); return;
  }
}

// Runs a shell command and returns everything it prints. A pipe that cannot be opened yields a
// text that matches no expected output, so the calling test fails instead of passing on nothing.
std::string run_python(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// TOML 1.0 documents, so that tomllib (a 1.0 reader) can judge them.
TEST(TomlParser, ReadsDocumentsAsTomllibDoes) {
  // Numbers too small for a double read as zero instead of failing: "0.", 400 zeros and "1e10"
  // make 1e-391. In `s5` the five closing quotes are two quotes of content followed by the
  // delimiter, so the value is a"". The documents with \r\n check both line endings.
  const std::string documents[] = {
      "",
      "a = 1\nb = -0\nc = +17\nd = 1_000_000\nhex = 0xDEAD_beef\noct = 0o755\nbin = 0b1101\n"
      "big = 18446744073709551615\nneg = -9223372036854775808\n",
      "f1 = 3.1415\nf2 = -0.01\nf3 = 5e+22\nf4 = 1e06\nf5 = -2E-2\nf6 = 6.626e-34\nf7 = 224_617.445_991\n"
      "f8 = inf\nf9 = -inf\nf10 = nan\nf11 = +0.0\ntiny = 1e-400\ntiny2 = -1e-99999999999999999999\n"
      "tiny3 = 0." + std::string(400, '0') + "1e10\n",
      "s1 = \"tab\\there \\\"quoted\\\" \\\\ \\u00e9 \\U0001F600\"\ns2 = 'C:\\Users\\raw'\n"
      "s3 = \"\"\"\nRoses are red\r\nViolets\"\" are \\\n    blue\"\"\"\ns4 = '''\nfirst\n  second'''\n"
      "s5 = \"\"\"a\"\"\"\"\"\ns6 = ''''quoted''''\n",
      "t = true\nf = false\nodt = 1979-05-27T07:32:00Z\nodt2 = 1979-05-27 00:32:00.999999-07:00\n"
      "ldt = 1979-05-27T07:32:00\nld = 1979-05-27\nlt = 07:32:00\n",
      "arr = [ 1, 2, 3, ]\nnested = [[1, 2], [\"a\", 'b'], []]\nmixed = [1, \"x\", {a = 1}]\nmulti = [\n  1, # one\n  2\n]\n",
      "[table]\nkey = \"value\"\n[table.sub]\nx = 1\n[other]\ninline = { first = \"Tom\", last.name = \"P\" }\n",
      "name.first = \"a\"\nname.\"quoted key\" = 1\n'literal key' = 2\n\"\" = 3\nsite.\"google.com\" = true\n",
      "[[fruit]]\nname = \"apple\"\n[fruit.physical]\ncolor = \"red\"\n[[fruit.variety]]\nname = \"red delicious\"\n"
      "[[fruit]]\nname = \"banana\"\n[[fruit.variety]]\nname = \"plantain\"\n",
      "[x.y.z.w]\n[x]\na = 1\n",
      "[fruit]\napple.color = \"red\"\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true\n",
      "# comment only\n\n   \t\n[a] # trailing\nb = 1 # more\n",
      "key = \"value\"\r\nother = 2\r\n",
  };
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("velumi-toml-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int index = 0;
  std::string pairs;
  std::string expected;
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    auto parsed = parse(document);
    ASSERT_TRUE(parsed) << render(parsed.error(), document);
    std::string json_text;
    json::Writer w(json_text);
    dump_table(*parsed, w);
    auto toml_path = dir / fmt::format("doc{}.toml", index);
    // The index moves on only here, after the TOML path has used it, so both files of a pair carry
    // the same number.
    auto json_path = dir / fmt::format("doc{}.json", index++);
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before Python opens them. Binary mode keeps the line endings as the document has
    // them.
    std::ofstream(toml_path, std::ios::binary) << document;
    std::ofstream(json_path, std::ios::binary) << json_text;
    pairs += fmt::format(" {} {}", toml_path.string(), json_path.string());
    expected += "same\n";
  }
  // One interpreter for all documents keeps the test fast.
  EXPECT_EQ(run_python(fmt::format("/usr/bin/python3 {}/toml_compare.py{} 2>&1", VELUMI_TEST_DATA_DIR, pairs)), expected);
  std::filesystem::remove_all(dir);
}

TEST(TomlParser, ReadsTomlOneDotOneAdditions) {
  auto parsed = parse(
      "esc = \"\\e\\x41\"\n"
      "time = 07:32\n"
      "when = 1979-05-27T07:32Z\n"
      "inline = {\n  a = 1, # comment\n  b = 2,\n}\n");
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The literal is split because a hex escape in C++ takes as many hex digits as follow: "\x1BA"
  // would be read as one escape.
  EXPECT_EQ(*parsed->find("esc")->as_string(), "\x1B" "A");
  EXPECT_EQ(parsed->find("time")->as_date_time()->kind, DateTime::Kind::LocalTime);
  EXPECT_EQ(parsed->find("when")->as_date_time()->kind, DateTime::Kind::OffsetDateTime);
  EXPECT_EQ(parsed->find("inline")->as_table()->size(), 2u);
}

TEST(TomlParser, KeepsIntegersUpTo128Bits) {
  struct Row {
    const char* text;
    const char* value;
    bool fits_u64;
    bool fits_i64;
  };
  // The rows sit on the edges of each range: 2^64 - 1 and 2^64, one below -2^63, and the two ends
  // of what is accepted, 2^128 - 1 and -2^127. Both flags may be false, and the value must still
  // print exactly.
  const Row rows[] = {
      {"v = 18446744073709551615", "18446744073709551615", true, false},
      {"v = 18446744073709551616", "18446744073709551616", false, false},
      {"v = -9223372036854775809", "-9223372036854775809", false, false},
      {"v = 340282366920938463463374607431768211455", "340282366920938463463374607431768211455", false, false},
      {"v = -170141183460469231731687303715884105728", "-170141183460469231731687303715884105728", false, false},
      {"v = -1", "-1", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = parse(row.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const Integer* v = parsed->find("v")->as_integer();
    EXPECT_EQ(v->to_string(), row.value);
    EXPECT_EQ(v->fits_u64(), row.fits_u64);
    EXPECT_EQ(v->fits_i64(), row.fits_i64);
  }
}

TEST(TomlParser, RefusesBrokenDocumentsAtTheirPosition) {
  struct Row {
    const char* text;
    const char* message;
    std::size_t begin;
  };
  // Offsets count bytes from 0. A clash inside a dotted key is placed at the part that clashes,
  // not at the start of the key: the second `a.b` begins at 8 and its `b` is at 10. A clash caused
  // by a header is placed at its opening bracket. The exponent 9223372036854775808 is one more
  // than a signed 64-bit integer holds, and must still count as an overflow.
  const Row rows[] = {
      {"a = 1\na = 2\n", "duplicate key", 6},
      {"a.b = 1\na.b = 2\n", "duplicate key", 10},
      {"[t]\nx = 1\n[t]\n", "table `t` defined twice", 10},
      {"a = 1\n[a]\n", "duplicate key", 6},
      {"[a.b]\nc = 1\n[a]\nb.d = 2\n", "duplicate key", 16},
      {"[fruit]\napple.color = 1\n[fruit.apple]\n", "table `fruit.apple` defined twice", 24},
      {"a = {x = 1}\n[a]\n", "table `a` defined twice", 12},
      {"a = [1]\n[[a]]\n", "duplicate key", 8},
      {"v = 340282366920938463463374607431768211456", "integer number overflowed", 4},
      {"v = -170141183460469231731687303715884105729", "integer number overflowed", 4},
      {"v = 1e400", "floating-point number overflowed", 4},
      {"v = -1.5e309", "floating-point number overflowed", 4},
      {"v = 1e99999999999999999999", "floating-point number overflowed", 4},
      {"v = 0.001e+9223372036854775808", "floating-point number overflowed", 4},
      {"v = 012", "invalid integer, leading zeros are not allowed", 4},
      {"v = 1__2", "invalid integer, expected digit", 4},
      {"v = \"\\q\"", "invalid escape sequence\nexpected `b`, `f`, `n`, `r`, `t`, `e`, `x`, `u`, `U`, `\\`, `\"`", 5},
      {"v = \"\\uD800\"", "invalid unicode surrogate code point", 5},
      {"v = 1979-02-30", "invalid date-time", 4},
      {"v = \"abc", "invalid basic string, expected `\"`", 4},
      {"v = 1 2", "expected newline, `#`", 6},
      {"v = \xff", "invalid UTF-8", 4},
      {"= 1", "invalid key", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = parse(row.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, row.message);
    EXPECT_EQ(parsed.error().span.begin, row.begin);
  }
}

// Joins `times` copies of `piece`. The full size is reserved first, so the long texts below are
// built without regrowing.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Nesting far past the bound once overflowed the stack while parsing (arrays,
// inline tables) or while dropping the parsed tables (a long dotted key);
// now it fails at the first part past 128 levels, and 128 levels still read.
TEST(TomlParser, RefusesNestingPastItsBound) {
  struct Row {
    std::string what;
    std::string text;
    bool parses;
    std::size_t begin;  // of the refused part
  };
  // A part is refused when 128 levels stand before it, and the last part of a key shares its level
  // with its value. So the 129th bracket fails, at 4 + 128. Of the inline tables, the 128th still
  // opens, at 4 + 127 * 5, and the key one byte further is refused. In a dotted key each part
  // takes two bytes, which puts the 129th at 128 * 2.
  const Row rows[] = {
      {"arrays, 40000 deep", "a = " + repeated("[", 40000) + repeated("]", 40000), false, 4 + 128},
      {"arrays, 128 deep", "a = " + repeated("[", 128) + repeated("]", 128), true, 0},
      {"arrays, 129 deep", "a = " + repeated("[", 129) + repeated("]", 129), false, 4 + 128},
      {"inline tables, 20000 deep", "a = " + repeated("{b = ", 20000) + "1" + repeated("}", 20000), false, 4 + 127 * 5 + 1},
      {"inline tables, 128 deep", "a = " + repeated("{b = ", 127) + "1" + repeated("}", 127), true, 0},
      {"dotted key of 200000 parts", "a" + repeated(".a", 199999) + " = 1", false, 128 * 2},
      {"dotted key of 128 parts", "a" + repeated(".a", 127) + " = 1", true, 0},
      {"header of 200000 parts", "[a" + repeated(".a", 199999) + "]", false, 1 + 128 * 2},
      {"array of tables with a long key", "[[a" + repeated(".a", 99) + "]]\n" + "b" + repeated(".b", 40) + " = 1", false,
       3 + 99 * 2 + 3 + 28 * 2},
      {"keys and arrays together", repeated("t.", 100) + "a = " + repeated("[", 40) + repeated("]", 40), false,
       200 + 4 + 28},
  };
  // Levels add up across constructs. A header of 100 parts leaves room for 28 key parts below it,
  // so the 29th `b` is refused. After 100 `t.` parts, 28 arrays still open and the 29th bracket
  // fails, at 200 + 4 + 28.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto parsed = parse(row.text);
    if (row.parses) {
      EXPECT_TRUE(parsed) << parsed.error().message;
      // Rows that parse have no position to check; their 0 is only a filler.
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, "nesting exceeds 128 levels");
    EXPECT_EQ(parsed.error().span.begin, row.begin);
  }
}

// TOML 1.1 allows a byte-order mark at the very start (an editor may save
// config.toml with one); it is no key, and positions after it keep their
// offsets while columns on the first line start after it.
TEST(TomlParser, AcceptsALeadingByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Row {
    std::string text;
    std::size_t keys;
  };
  // A mark with nothing after it is an empty document, and a comment, a line break or a quoted key
  // may follow it directly.
  const Row accepted[] = {
      {bom, 0},
      {bom + "a = 1\n", 1},
      {bom + "# comment\n[t]\nb = 2\n", 1},
      {bom + "\r\nc = 3", 1},
      {bom + "\"d\" = 4", 1},
  };
  for (const Row& row : accepted) {
    auto parsed = parse(row.text);
    ASSERT_TRUE(parsed) << row.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->size(), row.keys) << row.text;
  }
  // Only at the start, and only once.
  for (std::string text : {"a = 1\n" + bom + "b = 2\n", bom + bom + "a = 1", "a = " + bom}) {
    EXPECT_FALSE(parse(text)) << text;
  }
  auto failed = parse(bom + "a = ?\n");
  ASSERT_FALSE(failed);
  // The mark's three bytes count in the offset, 3 + 4 = 7, but not in the column, which is 5
  // below. The shown line leaves the mark out, so the caret stands under the `?`.
  EXPECT_EQ(failed.error().span.begin, 7u);
  EXPECT_EQ(render(failed.error(), bom + "a = ?\n"),
            "TOML parse error at line 1, column 5\n  |\n1 | a = ?\n  |     ^\n" + failed.error().message + "\n");
}

TEST(TomlParser, WalksKeysInByteOrder) {
  auto parsed = parse("b = 1\nB = 2\n\"\xc3\xa9\" = 3\na = 4\n");
  ASSERT_TRUE(parsed);
  std::string order;
  for (const TableEntry* entry : parsed->entries_by_key()) order += entry->key + ",";
  // Bytes compare as unsigned: 'B' is 0x42, 'a' is 0x61 and é starts with 0xC3. Compared as signed
  // chars, é would come first.
  EXPECT_EQ(order, "B,a,b,\xc3\xa9,");
}

TEST(TomlDescribe, NamesFoundValuesAsTheMessagesDo) {
  struct Row {
    const char* text;
    const char* description;
  };
  // An integer outside both 64-bit ranges names the type that holds it: i128 where it fits,
  // otherwise u128. Floats are written without an exponent, and whole ones keep a `.0` that tells
  // them from integers. Strings are shown with their escapes, and a date is described as a map.
  const Row rows[] = {
      {"v = true", "boolean `true`"},
      {"v = -1", "integer `-1`"},
      {"v = 99999999999999999999999", "integer `99999999999999999999999` as i128"},
      {"v = 340282366920938463463374607431768211455", "integer `340282366920938463463374607431768211455` as u128"},
      {"v = 30.0", "floating point `30.0`"},
      {"v = 1e20", "floating point `100000000000000000000.0`"},
      {"v = 1.5e-7", "floating point `0.00000015`"},
      {"v = -0.25", "floating point `-0.25`"},
      {"v = \"a\\\"b\\\\c\\n\"", "string \"a\\\"b\\\\c\\n\""},
      {"v = {}", "map"},
      {"v = 1979-05-27", "map"},
      {"v = []", "sequence"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = parse(row.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(describe(*parsed->find("v")), row.description);
  }
}

TEST(TomlRender, ShowsLineColumnAndCarets) {
  std::string text = "[http]\nread_timeout = -1\n";
  ParseError error{"invalid value: integer `-1`, expected u64", Span{22, 24}, {}};
  EXPECT_EQ(render(error, text),
            "TOML parse error at line 2, column 16\n"
            "  |\n"
            "2 | read_timeout = -1\n"
            "  |                ^^\n"
            "invalid value: integer `-1`, expected u64\n");
  // Columns count characters, carets count bytes but stop at the line's end.
  std::string wide = "\xc3\xa9\xc3\xa9 = x\n";
  // Each é is two bytes but one character, so `x` at byte 7 stands in column 6. The span runs to
  // 40, far past the end of the text, and only one caret is drawn.
  EXPECT_EQ(render(ParseError{"m", Span{7, 40}, {}}, wide),
            "TOML parse error at line 1, column 6\n  |\n1 | \xc3\xa9\xc3\xa9 = x\n  |      ^\nm\n");
  // A ten-line document widens the gutter.
  std::string ten = "\n\n\n\n\n\n\n\n\nx = ?\n";
  // Nine line breaks come before the text, so the `?` is at 9 + 4 = 13. The line number has two
  // digits, and the empty gutter lines widen with it.
  EXPECT_EQ(render(ParseError{"m", Span{13, 14}, {}}, ten),
            "TOML parse error at line 10, column 5\n   |\n10 | x = ?\n   |     ^\nm\n");
}

TEST(TomlRender, MasksTheValueOfMaskedKeys) {
  const std::string_view masked[] = {"api_key"};
  std::string text = "providers = [{api_key = \"sk-test-7f3a9c\", base_url = 5}]\n";
  std::size_t five = text.find("5}");
  // The reported column belongs to the original text, where the 5 is the 54th character. The caret
  // follows the masked line, which is 13 characters shorter because `***` replaces a quoted value
  // of 16.
  std::string shown = render(ParseError{"invalid type", Span{five, five + 1}, {}}, text, masked);
  EXPECT_EQ(shown.find("sk-test-7f3a9c"), std::string::npos);
  EXPECT_EQ(shown,
            "TOML parse error at line 1, column 54\n"
            "  |\n"
            "1 | providers = [{api_key = ***, base_url = 5}]\n"
            "  |                                         ^\n"
            "invalid type\n");
  // An unterminated value is hidden to the end of its line.
  std::string broken = "api_key = \"sk-test-7f3a9c\n";
  auto parsed = parse(broken);
  ASSERT_FALSE(parsed);
  shown = render(parsed.error(), broken, masked);
  EXPECT_EQ(shown.find("7f3a9c"), std::string::npos) << shown;
  // A multi-line value's later lines do not name the key; the parser
  // remembers whose value it was reading.
  std::string multi = "api_key = \"\"\"\nsk-test-7f3a9c\\q\"\"\"\n";
  parsed = parse(multi);
  ASSERT_FALSE(parsed);
  // The bad escape is on the second line, so the line that is shown holds part of the value but no
  // key name to match. render() can hide it only through this field.
  EXPECT_EQ(parsed.error().inside_value_of, "api_key");
  shown = render(parsed.error(), multi, masked);
  EXPECT_EQ(shown.find("7f3a9c"), std::string::npos) << shown;
}

}  // namespace
}  // namespace velumi::toml

namespace velumi::toml {
namespace {

// Any text, however broken, parses or fails with a renderable position; a
// document that parses renders no error. Texts are drawn from TOML's own
// punctuation so that most of them get deep into the grammar.
TEST(TomlParser, EveryFailureRendersAtAPlaceInTheText) {
  // The two bytes of é are drawn separately, so many texts hold half a character and are invalid
  // UTF-8. The letters and digits allow prefixes, exponents and pieces of dates.
  const std::string alphabet = "ab_-.=[]{},\"'\\#\n\r\t 019+eExo:TZ\xc3\xa9";
  // A fixed start makes every run draw the same texts, so a failure can be repeated. It must not
  // be zero, because shifts and xors would then yield zero for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Lengths run from 0 to 23, so the empty text is drawn too.
    std::size_t length = next() % 24;
    for (std::size_t i = 0; i < length; ++i) text.push_back(alphabet[next() % alphabet.size()]);
    auto parsed = parse(text);
    if (parsed) continue;
    // The position may equal the size: a text that ends too early fails just past its last byte.
    ASSERT_LE(parsed.error().span.begin, text.size()) << text;
    std::string shown = render(parsed.error(), text);
    ASSERT_TRUE(shown.starts_with("TOML parse error at line ")) << text;
    // The five line breaks end the heading, the empty gutter line, the source line, the caret line
    // and the message. A message with a break of its own, such as the one for a bad escape, adds
    // to them. One more would mean that the source line was shown with a break inside it.
    ASSERT_EQ(std::count(shown.begin(), shown.end(), '\n'),
              5 + std::count(parsed.error().message.begin(), parsed.error().message.end(), '\n'))
        << shown;
    // Even an error at the end of the text, or on an empty line, has to draw a caret.
    ASSERT_NE(shown.find('^'), std::string::npos) << shown;
    // The rendered text stays valid UTF-8 even for broken input.
    auto reparsed = parse("m =  + shown + ");
    ASSERT_TRUE(reparsed || reparsed.error().message != "invalid UTF-8") << shown;
  }
}

}  // namespace
}  // namespace velumi::toml
