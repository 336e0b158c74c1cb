// Chat templates come from downloaded model files: whatever a template
// does, a render ends, and past a bound it fails with an error naming the
// line instead of crashing, hanging or eating memory.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "base/tests/peak_memory.h"
#include "llm/jinja/environment.h"
#include "llm/prompt/chat_template_environment.h"

namespace velumi::llm::jinja {
namespace {

// Compile errors and render errors come back through the same Result, so a row can expect either
// without saying at which stage the template is refused. The variable map is empty: templates here
// see only their own names and what the environment provides.
Result<std::string> render(const std::string& source, const Environment& env = chat_template_environment()) {
  auto tpl = env.compile(source);
  if (!tpl) return std::unexpected(tpl.error());
  return tpl->render(Map{});
}

// Builds sources too long to write out: repeat("(", 5000) opens 5000 parentheses. With n = 0 it
// gives an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Filters, methods and operators that build a list or a string check the
// bounds as they build, so neither these rows nor any other take more than a
// few tens of megabytes before a bound refuses them. Before, "list of a long
// string" peaked at 1.57 GB, the texts of the shared lists grew without end,
// and the overflowing pad width or the huge fill of `batch` never stopped.
TEST(JinjaLimits, HostileTemplatesFailWithAClearError) {
  // Rows that need much work to reach the default bounds run with lower ones.
  Environment small = chat_template_environment();
  RenderLimits limits;
  // This is 1,048,576 bytes, the figure the shared-list row expects in its error. The strings of
  // 1,000,000 bytes in other rows stay just below it, so those rows get past the repetition and
  // reach the list bound they are about.
  limits.max_output_bytes = 1 << 20;
  // The nested loops ask for 1000 * 1000 = 1,000,000 rounds. Neither range is over the bound
  // alone, so the row passes only if rounds are counted across loops.
  limits.max_loop_iterations = 100'000;
  // The split row has 500,000 commas but expects "100001 items", the first count past this bound:
  // the pieces are counted while they are made. For batch the size is known beforehand, so its
  // error gives the full 1000000000000.
  limits.max_list_length = 100'000;
  // The quadratic row would copy 50,000 items in each of 50,000 rounds, 2.5 billion in all, while
  // its list and its loop both stay under their own bounds. The work bound is what ends it.
  limits.max_work = 5'000'000;
  small.set_limits(limits);
  // Keeps the default bounds. In the row that lists a long string, 16,000,000 bytes fit the
  // 16,777,216 allowed for text, so it is the bound of 1,000,000 list items that refuses it.
  const Environment standard = chat_template_environment();
  // A list whose text doubles with each of 40 rounds: 2^40 copies of 1000 bytes.
  const std::string shared =
      "{% set ns = namespace(v=['x' * 1000]) %}{% for i in range(40) %}{% set ns.v = [ns.v, ns.v] %}{% endfor %}";

  struct Row {
    std::string name;
    std::string source;
    std::string message;  // part of the expected error
    // A reference, so both environments must be declared before the rows and outlive them.
    const Environment& env;
  };
  // Some numbers are chosen to slip past a naive check. The pad width 4611686018427387904 is 2^62,
  // and the pad character takes four bytes in UTF-8: 2^62 * 4 = 2^64, which wraps to 0 in a 64-bit
  // count. The doubling list crosses 100,000 items in round 17, at 2^17 = 131,072. The character
  // lists hold exactly 100,000 items each and their outer list at most 150, so neither breaks the
  // length bound, yet together they would reach 15 million items.
  const Row rows[] = {
      {"nested parentheses", "{{ " + repeat("(", 5000) + "1" + repeat(")", 5000) + " }}", "nests more than", standard},
      {"nested lists", "{{ " + repeat("[", 5000) + repeat("]", 5000) + " }}", "nests more than", standard},
      {"nested blocks", repeat("{% if true %}", 3000) + repeat("{% endif %}", 3000), "nests more than", standard},
      {"long operator chain", "{{ 1" + repeat(" + 1", 5000) + " }}", "nests more than", standard},
      {"long filter chain", "{{ 'a'" + repeat(" | upper", 5000) + " }}", "nests more than", standard},
      {"unary chain", "{{ " + repeat("-", 5000) + "1 }}", "nests more than", standard},
      {"not chain", "{{ " + repeat("not ", 5000) + "1 }}", "nests more than", standard},
      {"macro recursion", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "nest more than", standard},
      {"recursive loop", "{% for x in [1] recursive %}{{ loop([1]) }}{% endfor %}", "nest more than", standard},
      {"huge range", "{{ range(10000000000) | length }}", "exceeds the limit", standard},
      {"output of 16 MiB and one byte", "{{ 'x' * 16777217 }}", "would exceed 16777216 bytes", standard},
      {"string repetition", "{{ 'x' * 100000000000 }}", "would exceed", standard},
      {"list repetition", "{{ [1] * 100000000000 }}", "would exceed", standard},
      {"integer overflow", "{{ 2 ** 64 }}", "does not fit in 64 bits", standard},
      {"self-referencing namespace", "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}", "levels deep", standard},
      {"deep value", "{% set ns = namespace(v=[]) %}{% for i in range(10000) %}{% set ns.v = [ns.v] %}{% endfor %}",
       "levels deep", standard},
      {"nested loops", "{% for a in range(1000) %}{% for b in range(1000) %}{% endfor %}{% endfor %}", "iterations", small},
      {"output in a loop", "{% for i in range(10000) %}{{ 'x' * 1000 }}{% endfor %}", "output exceeds", small},
      {"doubling string",
       "{% set ns = namespace(s='x') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
       "exceeds the limit", small},
      {"doubling list",
       "{% set ns = namespace(l=[1]) %}{% for i in range(64) %}{% set ns.l = ns.l + ns.l %}{% endfor %}",
       "exceeds the limit", small},
      {"quadratic work",
       "{% set ns = namespace(l=range(50000) | list) %}{% for i in range(50000) %}{% set x = ns.l + [] %}{% endfor %}",
       "more work than allowed", small},
      {"list of a long string", "{{ ('x' * 16000000) | list | length }}",
       "a list of 16000000 items exceeds the limit of 1000000 items", standard},
      {"loop over a long string", "{% for c in 'x' * 1000000 %}{% endfor %}", "a list of 1000000 items", small},
      {"join of a long string", "{{ ('x' * 1000000) | join(',') }}", "a list of 1000000 items", small},
      {"split", "{{ ('x,' * 500000).split(',') | length }}", "a list of 100001 items", small},
      {"split on white space", "{{ ('x ' * 500000).split() | length }}", "a list of 100001 items", small},
      {"splitlines", "{{ ('\\n' * 1000000).splitlines() | length }}", "a list of 100001 items", small},
      {"indent of a long text", "{{ ('\\n' * 1000000) | indent }}", "a list of 100001 items", small},
      {"batch filled far", "{{ [1] | batch(1000000000000, 0) | length }}",
       "a list of 1000000000000 items exceeds", small},
      {"indent width", "{{ 'a' | indent(1000000000000) }}", "a string of 1000000000000 bytes exceeds", small},
      {"pad width whose bytes overflow", "{{ 'a'.center(4611686018427387904, '\U0001F600') }}", "would exceed", small},
      {"output of a shared list", shared + "{{ ns.v }}", "the text of a value exceeds the limit of 1048576 bytes", small},
      {"~ of a shared list", shared + "{{ (ns.v ~ '') | length }}", "the text of a value exceeds", small},
      {"string of a shared list", shared + "{{ ns.v | string | length }}", "the text of a value exceeds", small},
      {"tojson of a shared list", shared + "{{ ns.v | tojson | length }}", "the text of a value exceeds", small},
      {"join of a shared list", shared + "{{ ns.v | join | length }}", "the text of a value exceeds", small},
      {"format of a shared list", shared + "{{ ('%s' % (ns.v,)) | length }}", "the text of a value exceeds", small},
      {"str.format of a shared list", shared + "{{ '{}'.format(ns.v) | length }}", "the text of a value exceeds",
       small},
      {"unique compares every pair", "{{ range(100000) | unique | list | length }}", "more work than allowed", small},
      {"dict looks up every pair", "{{ dict(range(100000) | batch(2)) | length }}", "more work than allowed", small},
      {"lists of characters kept across a loop",
       "{% set ns = namespace(a=[]) %}{% for i in range(150) %}{% set ns.a = ns.a + [('x' * 100000) | list] %}"
       "{% endfor %}",
       "more work than allowed", small},
  };
  for (const Row& row : rows) {
    ::malloc_trim(0);  // what earlier rows freed goes back, so each row's peak shows
    // Must be set up after the trim and before the render, so that the growth read below belongs
    // to this row alone.
    velumi::testing::PeakMemory peak;
    const auto result = render(row.source, row.env);
    // The ceiling is 40 MiB, which leaves room for the 16,000,000-byte string that one row builds
    // before it is refused.
    EXPECT_LT(peak.growth_bytes(), std::uint64_t{40} << 20) << row.name;
    // Has to stop the test here, because the checks below read error(), which a successful result
    // does not have.
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_NE(result.error().to_string().find(row.message), std::string::npos)
        << row.name << ": " << result.error().to_string();
    // Checks only that a line is mentioned; the exact numbers are compared in NameTheLine.
    EXPECT_NE(result.error().to_string().find("line"), std::string::npos) << row.name;
  }
}

// Tries bounds at their value and one past it: 10 bytes pass and 11 fail, 3 rounds pass and 4
// fail. This pins the limits as inclusive.
TEST(JinjaLimits, BoundsAreSettings) {
  Environment env = chat_template_environment();
  RenderLimits limits;
  limits.max_output_bytes = 10;
  limits.max_loop_iterations = 3;
  env.set_limits(limits);
  EXPECT_EQ(render("{{ 'x' * 10 }}", env).value(), std::string(10, 'x'));
  EXPECT_FALSE(render("{{ 'x' * 11 }}", env).has_value());
  EXPECT_EQ(render("{% for i in range(3) %}{{ i }}{% endfor %}", env).value(), "012");
  EXPECT_FALSE(render("{% for i in range(4) %}{% endfor %}", env).has_value());
  // Builders refuse only past the bounds.
  RenderLimits lists;
  lists.max_list_length = 100'000;
  // Replaces the whole set of limits, not just the list length. The 10-byte output bound from
  // above is gone with it, otherwise the strings of 100,000 characters below would be refused
  // first.
  env.set_limits(lists);
  EXPECT_EQ(render("{{ ('x' * 100000) | list | length }}", env).value(), "100000");
  EXPECT_FALSE(render("{{ ('x' * 100001) | list | length }}", env).has_value());
  // 99,999 commas make 100,000 parts, because the text ends in a comma and leaves an empty last
  // part.
  EXPECT_EQ(render("{{ ('x,' * 99999).split(',') | length }}", env).value(), "100000");
  // One item in batches of 100,000 gives a single row padded with zeros, and first picks that row,
  // so the length printed is that of the padding plus one.
  EXPECT_EQ(render("{{ [1] | batch(100000, 0) | first | length }}", env).value(), "100000");
  EXPECT_FALSE(render("{{ [1] | batch(100001, 0) | first | length }}", env).has_value());
}

TEST(JinjaErrors, NameTheLine) {
  const struct {
    std::string source;
    std::string error;
  } rows[] = {
      {"a\nb\n{{ 1 / 0 }}", "template error at line 3: division by zero"},
      {"a\n{% if x %}\n{{ raise_exception('stop') }}\n{% endif %}", "template error at line 3: 'raise_exception' is undefined"},
      {"line 1\n{{ x | trim(1) }}", "template error at line 2: trim() takes at most 0 argument(s) (1 given)"},
      {"\n\n\n{{ 'a' ~ }}", "template syntax error at line 4: unexpected 'end of print statement'"},
      {"{% for x in y %}\n", "template syntax error at line 1: Unexpected end of template. Jinja was looking for the "
                             "following tags: 'endfor' or 'else'."},
      {"\n{{ x | nosuch }}", "template syntax error at line 2: No filter named 'nosuch'."},
      {"{{ m.a.b }}", "template error at line 1: 'dict object' has no attribute 'a'"},
  };
  const Environment env = chat_template_environment();
  for (const auto& row : rows) {
    auto tpl = env.compile(row.source);
    Map vars;
    // Not empty, so the branch that calls raise_exception is taken.
    vars.set(Value("x"), Value(" a "));
    vars.set(Value("y"), Value::list({}));
    vars.set(Value("m"), Value::map({}));
    // Both arms need the same type, so a compile error is wrapped into the Result that a render
    // would have returned.
    const auto result = tpl ? tpl->render(vars) : Result<std::string>(std::unexpected(tpl.error()));
    ASSERT_FALSE(result.has_value()) << row.source;
    EXPECT_EQ(result.error().to_string(), row.error);
  }
}

// The two environments differ in both directions: the default one lacks Python's string methods
// but lets trim take the characters to strip, the chat one has the methods and refuses the
// argument.
TEST(JinjaEnvironment, PythonMethodsOnlyWhereEnabledAndTrimTakesOneArgument) {
  const Environment standard;
  EXPECT_FALSE(render("{{ 'abc'.startswith('a') }}", standard).has_value());
  EXPECT_EQ(render("{{ 'xax' | trim('x') }}", standard).value(), "a");
  const Environment chat = chat_template_environment();
  EXPECT_EQ(render("{{ 'abc'.startswith('a') }}", chat).value(), "True");
  EXPECT_FALSE(render("{{ 'xax' | trim('x') }}", chat).has_value());
  // White space as Unicode defines it, not only ASCII.
  EXPECT_EQ(render("{{ '\\u3000\\u00a0x\\u2029' | trim }}", chat).value(), "x");
}

// Changing an environment after compiling must not alter templates that already exist. The call to
// upper compiles either way and is refused only at render, so the first template fails there and
// one compiled after the switch prints ABC.
TEST(JinjaEnvironment, TemplatesKeepTheEnvironmentTheyWereCompiledIn) {
  Environment env;
  auto tpl = env.compile("{{ 'abc'.upper() }}");
  ASSERT_TRUE(tpl.has_value());
  env.set_python_methods(true);
  EXPECT_FALSE(tpl->render({}).has_value());
  EXPECT_EQ(env.compile("{{ 'abc'.upper() }}")->render({}).value(), "ABC");
}

// A string prints raw on its own but quoted and escaped inside a container, which is why the tab
// appears once as itself and once as \t. An undefined value prints as nothing, unlike none.
TEST(JinjaValues, PrintLikePython) {
  Map entries;
  entries.set(Value("q"), Value("it's"));
  // The second argument of Value::list makes it print as a tuple. The integer key follows a string
  // key to show that entries keep their insertion order.
  entries.set(Value(std::int64_t{1}), Value::list({Value(1.0), Value::none(), Value(true)}, true));
  const struct {
    Value value;
    std::string str;
  } rows[] = {
      {Value(), ""},
      {Value::none(), "None"},
      {Value(false), "False"},
      {Value(-3), "-3"},
      {Value(1e22), "1e+22"},
      {Value(123.456), "123.456"},
      {Value(std::nan("")), "nan"},
      {Value("tab\t"), "tab\t"},
      {Value::list({Value("tab\t"), Value("\x7f")}), "['tab\\t', '\\x7f']"},
      {Value::list({Value(1)}, true), "(1,)"},
      {Value::map(entries), "{'q': \"it's\", 1: (1.0, None, True)}"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.value.str(), row.str);
}

}  // namespace
}  // namespace velumi::llm::jinja
