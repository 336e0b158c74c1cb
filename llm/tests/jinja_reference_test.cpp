// The template engine against Python's Jinja2, the engine chat templates
// are written for: chat templates of the catalogue's families in every
// message arrangement, one-liners where template engines commonly differ,
// and failures. All cases go to one Python process; each must match byte
// for byte, and a case that fails in Jinja2 must fail here too.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/tests/missing_environment.h"
#include "llm/catalog/local_model.h"
#include "llm/prompt/chat_prompt.h"
#include "llm/prompt/chat_template_environment.h"
#include "llm/prompt/translator_prompt.h"
#include "llm/tests/chat_template_families.h"
#include "llm/tests/jinja2_reference.h"

namespace velumi::llm {
namespace {

using testing::ReferenceCase;

constexpr std::string_view bos = "<|begin_of_text|>";
constexpr std::string_view eos = "<|eot_id|>";
// Holds what tends to go wrong on the way through: multibyte text, a space before a newline, both
// kinds of quotes, and braces that must come out as they are because message text is data and is
// not parsed as a template.
const std::string user_text = "[1]こんにちは\n[2]「大丈夫？」 \n[3]It's \"fine\" — {{ not a tag }}";

// One comparison: the half that goes to Jinja2 as data, and the half that runs in this process.
struct Case {
  // Must be one of the names the test loops over; a case with another group would be sent to
  // Python but not compared.
  std::string group;
  ReferenceCase reference;
  // Run only after Python's results have arrived, and not at all when the run is skipped. The
  // closure outlives the loop that made it, so it has to own copies of what it uses or refer to
  // objects of static lifetime.
  std::function<Result<std::string>()> ours;
};

struct Message {
  std::string role;
  std::string content;
};

// Builds the variables Jinja2 gets. Family cases compare its output with render_chat_prompt, which
// fills in its variables by itself, so a value that differs here shows up as a rendering
// difference although the engine is right.
std::string context_json(const std::vector<Message>& messages, bool add_generation_prompt) {
  std::string out;
  // The writer escapes the quotes and newlines of the message texts; joining strings by hand would
  // break on user_text.
  json::Writer w(out);
  w.begin_object();
  w.key("messages").begin_array();
  for (const Message& m : messages) {
    w.begin_object();
    w.key("role").string(m.role);
    w.key("content").string(m.content);
    w.end_object();
  }
  w.end_array();
  w.key("bos_token").string(bos);
  w.key("eos_token").string(eos);
  w.key("add_generation_prompt").boolean(add_generation_prompt);
  // Set to false rather than left out, since a template can tell a false variable from an
  // undefined one.
  w.key("enable_thinking").boolean(false);
  w.end_object();
  return out;
}

const jinja::Environment& environment() {
  // Built on the first call and kept until the program ends, so the reference stays valid for
  // closures that run long after the cases were made.
  static const jinja::Environment env = chat_template_environment();
  return env;
}

// Renders a template on the same source and JSON text that Jinja2 receives, without the
// prompt-building code in between. It serves the conversations with history, the one-liners and
// the failures.
Result<std::string> render_direct(const std::string& source, const std::string& context) {
  auto tpl = environment().compile(source);
  if (!tpl) return std::unexpected(tpl.error());
  auto json = json::parse(context);
  // Cannot pass for an expected failure in the test: render_with_jinja2 parses the same contexts
  // first and reports a malformed one as a failed run, which ends the test before any case is
  // compared.
  if (!json) return fail("bad test context: {}", json.error().to_string());
  // Going through from_json gives the engine the types JSON has, so null, numbers and nested lists
  // reach the template as they do on the Python side.
  const jinja::Value value = jinja::Value::from_json(*json);
  return tpl->render(value.as_map());
}

// The four arrangements of render_chat_prompt, with the messages Jinja2
// gets for them built here from the arrangement rules.
struct Arrangement {
  std::string_view name;
  LocalModel model;
  Language target;
  // Without a value, translator_system_prompt is asked for its text with no custom prompt.
  std::optional<std::string_view> custom;
};

// The first two share the plain shape of a system and a user message and differ in language and
// custom prompt. The other two each take a branch of their own in expected_messages, so a new
// message shape needs a row here and a branch there.
const Arrangement arrangements[] = {
    {"english_default", LocalModel::qwen3_5_2b, Language::english, std::nullopt},
    {"custom_prompt", LocalModel::gemma4_e2b_it, Language::japanese, " Be brief. "},
    {"vntl_traditional_chinese", LocalModel::vntl_llama3_8b_v2, Language::traditional_chinese, std::nullopt},
    {"hunyuan", LocalModel::hunyuan_mt_7b, Language::english, std::nullopt},
};

// States the message list by hand instead of asking the code under test, so that a wrong
// arrangement in render_chat_prompt shows as a difference. Only the system text comes from shared
// code, and its wording is therefore not checked here.
std::vector<Message> expected_messages(const Arrangement& a) {
  const std::string system = translator_system_prompt(a.target, a.custom);
  // The roles are language names instead of user and assistant. The last message, named for the
  // target language, is empty: it is the turn the model is to fill.
  if (a.model == LocalModel::vntl_llama3_8b_v2)
    return {{"system", system}, {"Japanese", user_text}, {std::string(a.target.english_name()), ""}};
  // There is no system role in this shape: the instructions, a blank line and the text form a
  // single user message.
  if (a.model == LocalModel::hunyuan_mt_7b) return {{"user", system + "\n\n" + user_text}};
  return {{"system", system}, {"user", user_text}};
}

// Crosses every template family with every arrangement, whether or not that model would use that
// template, then adds conversations rendered directly. Cases that Jinja2 refuses may be among
// them, since the test takes the verdict from Jinja2.
std::vector<Case> family_cases() {
  std::vector<Case> cases;
  for (const testing::TemplateFamily& family : testing::template_families) {
    for (const Arrangement& a : arrangements) {
      // This arrangement already ends in the empty message for the reply, so no generation prompt
      // is requested. A template that closes each message would put the end token after it, so
      // trailing copies of eos are removed from Jinja2's text to leave that turn open.
      const bool vntl = a.model == LocalModel::vntl_llama3_8b_v2;
      // The name joins family and arrangement, as in "<family>/hunyuan", and is what a failed
      // comparison prints.
      ReferenceCase ref{std::string(family.name) + "/" + std::string(a.name), std::string(family.source),
                        context_json(expected_messages(a), !vntl), vntl ? std::string(eos) : std::string()};
      // The arrangement is captured by value because the closure runs after this loop is over. The
      // text and the tokens are namespace-scope constants and need no capture.
      cases.push_back({"family", std::move(ref), [source = family.source, a] {
                         const ChatPromptModel model{source, bos, eos, environment(), a.model};
                         return render_chat_prompt(model, user_text, a.target, a.custom);
                       }});
    }
  }
  // Conversations with history, which the translator never sends but the
  // templates are built for.
  auto direct = [&](std::string name, std::string_view source, std::string context) {
    // The suffix stays empty: these cases compare the complete output, end tokens included.
    ReferenceCase ref{std::move(name), std::string(source), std::move(context), {}};
    // The closure keeps its own copy of the case, so both sides work from identical source and
    // context strings.
    cases.push_back({"family", ref, [ref] { return render_direct(ref.template_text, ref.context_json); }});
  };
  // Picked apart by index below. Entries 2 and 4 are assistant turns with a thinking block, one
  // with line breaks around the thought and one without, and entry 3 is a user turn that carries a
  // tool response.
  const std::vector<Message> history = {
      {"system", "Be terse."},
      {"user", "What is 2+2?"},
      {"assistant", "<think>\nadding\n</think>\n\n4"},
      {"user", "<tool_response>ok</tool_response>"},
      {"assistant", "<think>done</think>Four."},
  };
  direct("thinking/history", testing::thinking_template, context_json(history, true));
  // No system message and no generation prompt, which the arrangements above do not combine: the
  // text ends after the assistant's turn.
  direct("chatml/history", testing::chatml_template, context_json({history[1], history[2]}, false));
  direct("gemma/alternating", testing::gemma_template, context_json({history[0], history[1], history[2]}, true));
  // The same user message twice in a row. Whether Jinja2 renders this or refuses it, the engine
  // has to do the same.
  direct("gemma/not_alternating", testing::gemma_template, context_json({history[1], history[1]}, true));
  // Mixes content given as a list of parts, one of them an image without text, with content given
  // as a plain string, and adds a tool role. The context is written by hand because context_json
  // only makes string contents.
  direct("content_parts/parts", testing::content_parts_template,
         R"({"messages":[{"role":"user","content":[{"type":"image"},{"type":"text","text":"OCR:"}]},)"
         R"({"role":"assistant","content":"見出し"},{"role":"tool","content":"x"}],)"
         R"("bos_token":"<s>","eos_token":"</s>","add_generation_prompt":true})");
  // The text part has spaces at both ends and the image comes after it. Neither eos_token nor
  // enable_thinking is given, so a template that reads them meets undefined values.
  direct("gemma/parts", testing::gemma_template,
         R"({"messages":[{"role":"user","content":[{"type":"text","text":"  hi  "},{"type":"image"}]}],)"
         R"("bos_token":"<bos>","add_generation_prompt":true})");
  return cases;
}

// Templates whose result differs between engines that only look alike.
const char* const one_liners[][2] = {
    // Filters bind tighter than operators.
    {"{{ 'a' + ' b ' | trim + 'c' }}", "{}"},
    {"{{ x ~ ' y ' | upper }}", R"({"x":" q "})"},
    // A `set` inside a loop lasts for one iteration only.
    {"{% set x = 5 %}{% for i in range(3) %}[{{ x }}]{% set x = i * 10 %}({{ x }}){% endfor %}{{ x }}", "{}"},
    {"{% for i in range(3) %}{% if i > 0 %}[{{ x }}]{% endif %}{% set x = i %}{% endfor %}", "{}"},
    {"{% set x = 5 %}{% if true %}{% set x = 6 %}{% endif %}{{ x }}", "{}"},
    {"{% set x = 5 %}{% for i in [1] %}{% for j in [1, 2] %}{{ x }}{% set x = j %}{% endfor %}{{ x }}{% endfor %}", "{}"},
    {"{% set ns = namespace(n=0) %}{% for i in range(4) %}{% set ns.n = ns.n + i %}{% endfor %}{{ ns.n }}", "{}"},
    {"{% set x = 1 %}{% macro m() %}{{ x }}{% set x = 3 %}{{ x }}{% endmacro %}{% set x = 2 %}{{ m() }}{{ x }}", "{}"},
    // Python's numbers.
    {"{{ 3/2 }}|{{ 4/2 }}|{{ -7//2 }}|{{ -7%3 }}|{{ 7%-3 }}|{{ -7.5//2 }}|{{ -7.5%2 }}|{{ 2**3**2 }}|{{ 2**-1 }}|{{ -2**2 }}",
     "{}"},
    {"{{ 1e16 }}|{{ 1e15 }}|{{ 0.0001 }}|{{ 0.00001 }}|{{ 1.5e300 * 1e10 }}|{{ -0.0 }}|{{ 0.1 + 0.2 }}|{{ 1/3 }}", "{}"},
    {"{{ 1_000 }}|{{ 0x1F }}|{{ 0o17 }}|{{ 0b101 }}|{{ 1.5e3 }}|{{ 1E2 }}|{{ 10 | float }}|{{ 2.5 | round }}|{{ 3.5 | round }}",
     "{}"},
    {"{{ true + 1 }}|{{ 1 == 1.0 }}|{{ 'a' * 3 }}|{{ [1] * 2 }}|{{ 2 * 'ab' }}|{{ 1 < 2 < 3 }}|{{ 3 > 2 > 2 }}", "{}"},
    {"{{ 2.675 | round(2) }}|{{ 2.5 | round(method='ceil') }}|{{ 7 | round(0, 'floor') }}|{{ ' 12 ' | int }}|{{ '3.9' | int }}",
     "{}"},
    // Slices of text count characters, not bytes.
    {"{{ '日本語テキスト'[1:] }}|{{ '日本語'[::-1] }}|{{ '日本語'[-1] }}|{{ 'abcdef'[1:-1:2] }}|{{ 'abc'[-5:2] }}|{{ [1, 2, 3][::-2] }}",
     "{}"},
    {"{{ 'ñandú'|length }}|{{ 'ñandú'|upper }}|{{ 'STRASSE ß'|lower }}|{{ 'straße'|upper }}|{{ 'ǆemal'|capitalize }}", "{}"},
    // Undefined values: printed as nothing, iterated as nothing, tested.
    {"[{{ missing }}]|{% for x in missing %}a{% else %}none{% endfor %}|{{ missing is defined }}|{{ missing is undefined }}",
     "{}"},
    {"{{ missing | default('d') }}|{{ '' | default('d') }}|{{ '' | default('d', true) }}|{{ none | default('d') }}|{{ missing | length }}",
     "{}"},
    {"{{ missing == missing }}|{{ not missing }}|{{ missing ~ 'x' }}|{{ 'a' in missing }}|{{ m.content is defined }}",
     R"({"m":{"role":"user"}})"},
    {"{{ messages[5] is defined }}|{{ messages[0].nope is defined }}|{{ (none).x is defined }}|{{ 'abc'[9] is defined }}",
     R"({"messages":[{"role":"user"}]})"},
    // White-space control.
    {"  {{- 'a' -}}  \n  {%- if true %} x {% endif -%}\n\n y", "{}"},
    {"a {# c -#}   b {#- d #} c\n{%- raw %} {{ x }} {%- endraw %}|{%- raw -%}  a  {%- endraw -%}  |", "{}"},
    {"line1\r\nline2\rline3\n", "{}"},
    {"{% for i in [1, 2] %}\n  {{ i }}\n{% endfor %}\n", "{}"},
    {"{% if true +%}  x  {%+ endif %}|{{ 'a' }}\n\n", "{}"},
    // String literals and their escapes.
    {R"({{ 'a\tb\x41\u00e9\101\q\N{BLACK STAR}' }}|{{ "it's" }}|{{ 'say "hi"' }}|{{ 'con' "cat" }}|{{ '\\n' }})", "{}"},
    // Values printed as Python prints them.
    {"{{ [1, 'a', none, true, 1.5, (1,), {'k': 'v'}] }}|{{ (1, 2) }}|{{ {'a': \"it's\"} }}|{{ ['a\\nb', 'é\\u2028\\x01'] }}",
     "{}"},
    {"{{ none }}|{{ true }}|{{ False }}|{{ 1, 2 }}|{{ x }}|{{ 'x' ~ none ~ 1.0 ~ [1] }}", R"({"x":{"b":[1,{"c":null}]}})"},
    {"{% set ns = namespace(a=1) %}{{ ns }}|{{ ns.b is defined }}|{{ namespace({'a': 1}, b=2) }}|{{ dict(a=1, b=2) }}", "{}"},
    // Membership, comparison, truth.
    {"{{ 'ab' in 'cabd' }}|{{ 1 in [1, 2] }}|{{ 'a' in {'a': 1} }}|{{ 'x' not in 'abc' }}|{{ [1, 2] < [1, 3] }}|{{ (1, 2) == [1, 2] }}",
     "{}"},
    {"{{ 1 and 2 }}|{{ 0 or 'x' }}|{{ none or [] }}|{{ not 1 == 2 }}|{{ 'a' if true else 'b' }}|{{ 'a' if false }}|{{ [] or {} }}",
     "{}"},
    // Loops.
    {"{% for a, b in [(1, 2), (3, 4)] %}{{ a }}{{ b }}{{ loop.index }}{{ loop.last }}{% endfor %}", "{}"},
    {"{% for x in [1, 2, 3, 4] if x is even %}{{ loop.index }}/{{ loop.length }}:{{ x }} {% else %}none{% endfor %}", "{}"},
    {"{% for k in {'a': 1, 'b': 2} %}{{ k }}{% endfor %}{% for k, v in {'a': 1, 'b': 2}.items() %}{{ k }}={{ v }}{% endfor %}",
     "{}"},
    {"{% for x in 'ab' %}{{ loop.previtem }}-{{ loop.nextitem }}-{{ loop.revindex }}-{{ loop.first }};{% endfor %}", "{}"},
    {"{% for i in range(5) %}{% if i == 1 %}{% continue %}{% endif %}{{ i }}{% if i == 3 %}{% break %}{% endif %}{% endfor %}",
     "{}"},
    {"{% for i in [[1, [2]], [3]] recursive %}<{% if i is iterable %}{{ loop(i) }}{% else %}{{ i }}{{ loop.depth }}{% endif %}>{% endfor %}",
     "{}"},
    {"{% for x in [1, 2, 3] %}{{ loop.cycle('a', 'b') }}{{ loop.changed(x > 1) }}{% endfor %}", "{}"},
    {"{% for m in messages %}{{ loop.index0 }}{{ m.role }}{% endfor %}", R"({"messages":[{"role":"a"},{"role":"b"}]})"},
    {"{% set ns = namespace() %}{% for x in [1, 0, 2] if x %}{% set ns.l = loop %}{% endfor %}{{ ns.l.length }}{{ ns.l.index }}",
     "{}"},
    // Assignment forms.
    {"{% set a, b = 1, 2 %}{{ a }}{{ b }}|{% set s %}hello {{ 1 }}{% endset %}[{{ s }}]|{% set t | upper %}abc{% endset %}{{ t }}",
     "{}"},
    {"{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}{{ a }}|{% filter upper %}x{{ 'y' }}{% endfilter %}", "{}"},
    // Macros.
    {"{% macro m(a, b=2) %}{{ a }}{{ b }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1) }}|{{ m(1, 3, 4) }}|{{ m(1, c=5) }}", "{}"},
    {"{% macro m(a, b=a * 2) %}[{{ a }},{{ b }}]{% endmacro %}{{ m(3) }}{{ m(b=1, a=2) }}|{{ m }}", "{}"},
    // Tests.
    {"{{ 1 is number }}{{ 'a' is string }}{{ {} is mapping }}{{ [] is sequence }}{{ none is none }}{{ 3 is odd }}"
     "{{ 4 is divisibleby 2 }}{{ true is boolean }}{{ 1.0 is float }}{{ 1 is integer }}{{ true is integer }}",
     "{}"},
    {"{{ 'a' is eq 'a' }}{{ 2 is gt 1 }}{{ 2 is ge 3 }}{{ 'a' is in 'abc' }}{{ none is callable }}{{ range is callable }}"
     "{{ x is sequence }}{{ 'upper' is filter }}{{ 'nosuch' is test }}{{ 'A' is upper }}{{ enable is false }}{{ enable is sameas false }}",
     R"({"enable":false})"},
    // Filters.
    {"{{ [1, 2, 3] | join('-') }}|{{ 'abc' | list }}|{{ {'a': 1} | list }}|{{ [3, 1, 2] | sort }}|{{ [1, 2, 2] | unique | list }}",
     "{}"},
    {"{{ 'Hello World' | replace('o', '0') }}|{{ 'x' | center(5) }}|{{ 'hi there-you' | title }}|{{ 'hI' | capitalize }}", "{}"},
    {"{{ [{'a': 1}, {'a': 2}] | map(attribute='a') | list }}|{{ ['A', 'b'] | map('lower') | join }}|{{ [{}] | map(attribute='x', default='d') | list }}",
     "{}"},
    {"{{ {'b': 1, 'A': 2, 'a': 3} | dictsort }}|{{ {'b': 1, 'a': 2} | items | list }}|{{ [1, 2, 3] | sum }}|{{ [1, 5, 3] | max }}|{{ 'ab' | reverse }}",
     "{}"},
    {"{{ 'abc' | first }}{{ 'abc' | last }}|{{ [] | first is defined }}|{{ 'a\\nb\\n\\nc' | indent(2, true) }}|{{ 'x\\n\\ny' | indent(2, blank=true) }}",
     "{}"},
    {"{{ messages | selectattr('role', 'equalto', 'user') | list | length }}|{{ messages | rejectattr('role', 'eq', 'user') | map(attribute='role') | join(',') }}",
     R"({"messages":[{"role":"user"},{"role":"system"},{"role":"user"}]})"},
    {"{{ [1, 2, 3] | select('odd') | list }}|{{ [1, 0, 2] | select | list }}|{{ [1, 2, 3] | reject('odd') | list }}|{{ tools | selectattr('x', 'defined') | list }}",
     R"({"tools":[{"x":1},{"y":2}]})"},
    {"{{ {'b': [1, 'é<'], 'a': {'t': true, 'n': none}} | tojson }}|{{ [1.0, 'x\\n\\u2028'] | tojson }}|{{ {'a': [1, 2]} | tojson(indent=2) }}",
     "{}"},
    {"{{ tools | tojson }}|{{ 'it\\'s <b>&' | tojson }}|{{ {2: 'a', 1: 'b'} | tojson }}",
     R"({"tools":[{"name":"f","parameters":{"type":"object","properties":{"q":{"type":"string"}}}}]})"},
    {"{{ '<a href=\"x\">&\\'</a>' | e }}|{{ 'x' | safe }}|{{ 'one two  three' | wordcount }}|{{ 'Hello world foo' | truncate(9) }}",
     "{}"},
    {"{{ '%s=%d' % ('a', 3) }}|{{ '%s' | format('x') }}|{{ [1, 2, 3, 4, 5] | batch(2) | list }}|{{ ['B', 'a', 'C'] | sort(case_sensitive=true) }}",
     "{}"},
    {"{{ m.content | trim }}|{{ '  x\\u3000' | trim }}|{{ 5 | trim }}|{{ none | string }}|{{ [1] | string }}",
     R"({"m":{"content":"\n  hello \t"}})"},
    // Python's string methods.
    {"{{ 'a b  c'.split() }}|{{ 'a,b'.split(',') }}|{{ ' x '.strip() }}|{{ 'xax'.strip('x') }}|{{ 'a,b,,c'.split(',', 1) }}|{{ 'a-b-c'.rsplit('-', 1) }}",
     "{}"},
    {"{{ 'abcabc'.find('c') }}|{{ 'abcabc'.rfind('c') }}|{{ '日本語'.find('語') }}|{{ 'x'.startswith(('a', 'x')) }}|{{ 'a\\nb\\r\\nc'.splitlines() }}",
     "{}"},
    {"{{ c.split('</think>')[-1].lstrip('\\n') }}|{{ c.startswith('<think>') }}|{{ c.endswith('x') }}|{{ c.replace('\\n', ' ') }}",
     R"({"c":"<think>\nhm\n</think>\n\nanswer"})"},
    {"{{ 'hello world'.title() }}|{{ 'abc'.upper() }}|{{ 'ABC'.lower() }}|{{ 'x'.join(['a', 'b']) }}|{{ '{} {}'.format(1, 'a') }}|{{ 'ab'.count('') }}",
     "{}"},
    {"{{ m.get('role') }}{{ m.get('x') }}{{ m.get('x', 5) }}|{{ m.keys() | list }}|{{ m.values() | list }}|{{ m.items() | list }}",
     R"({"m":{"role":"user","n":1}})"},
    {"{{ '12'.isdigit() }}{{ 'ab'.isalpha() }}{{ ' '.isspace() }}{{ 'Ab'.islower() }}{{ ''.isdigit() }}|{{ [1, 2, 1].count(1) }}{{ [1, 2].index(2) }}",
     "{}"},
    // Grammar corners.
    {"{{ (1) }}|{{ (1,) }}|{{ () }}|{{ [1, 2,] }}|{{ {'a': 1,} }}|{{ 'a' if x else 'b' if y else 'c' }}|{{ not x is defined }}",
     R"({"y":0})"},
    {"{{ -x | abs }}|{{ x.0 }}|{{ d['a'].b }}|{{ d.a['b'] }}|{{ {1: 'x'}[1] }}|{{ {1: 'x'}[1.0] }}|{{ {'a': 1}['a'] }}",
     R"({"x":[3],"d":{"a":{"b":"B"}}})"},
    {"{{ x | nosuch if false }}|{{ 'abc' is string and 'abc' | length > 2 }}|{% set x = x | default(1) %}{{ x }}", "{}"},
    {"{% if x %}a{% elif y %}b{% else %}c{% endif %}{% if y %}a{% elif x %}b{% endif %}", R"({"y":1})"},
    {"{{ '{{' }}|{% raw %}{% if %}{{ }}{% endraw %}|{{ '}}' }}", "{}"},
    {"", "{}"},
    {"a\n\n", "{}"},
    {"{% for (a, b), c in [((1, 2), 3)] %}{{ a }}{{ b }}{{ c }}{% endfor %}{{ loop }}", "{}"},
    {"{% for x in xs %}{% for y in x %}{{ loop.index }}{{ loop.depth }}{{ loop.length }}{% endfor %};{% endfor %}",
     R"({"xs":[[1,2],[3]]})"},
    {"{{ 1.0e-7 }}|{{ 123456789012345678.0 }}|{{ 0.1 * 3 }}|{{ 5 // 2.0 }}|{{ -5 % 2.5 }}|{{ 'x' * -1 }}|{{ [] * 3 }}|{{ 2 ** 0.5 }}",
     "{}"},
    {"{{ 'a' in ['a'] }}|{{ none in [none] }}|{{ 'a' < 'b' }}|{{ 'B' < 'a' }}|{{ 'é' > 'z' }}|{{ 'a\rb' }}|{{ 'é' | length }}", "{}"},
    {"{{ messages | map(attribute='content') | join('\n') }}|{{ messages | map(attribute='content') | map('upper') | list }}",
     R"({"messages":[{"content":"a"},{"content":"b"}]})"},
    {"{{ range(3) | list | last }}|{{ 10 | string | length }}|{{ [3, 1] | sort(reverse=true) }}|{{ [[2, 'b'], [1, 'a']] | sort | first }}",
     "{}"},
    {"{% set d = {'z': 1, 'a': 2} %}{% for k, v in d | dictsort %}{{ k }}{{ v }}{% endfor %}|{{ d | length }}|{{ d.z }}", "{}"},
    {"{{ x is none }}{{ x is not none }}{{ x is string }}{{ x is not defined }}{{ y is mapping }}{{ y.k is number }}",
     R"({"x":null,"y":{"k":1.5}})"},
    // Mixed, from real templates.
    {"{{- bos_token }}{%- for message in messages %}{{ '<|' + message['role'] + '|>\\n' + message['content'] | trim + eos_token }}{% endfor %}",
     R"({"bos_token":"<s>","eos_token":"</s>","messages":[{"role":"user","content":" hi "}]})"},
    {"{% if messages[0]['role'] == 'system' %}{% set system_message = messages[0]['content'] | trim + '\\n\\n' %}{% set messages = messages[1:] %}{% else %}{% set system_message = '' %}{% endif %}{{ system_message }}{{ messages | length }}",
     R"({"messages":[{"role":"system","content":"S "},{"role":"user","content":"U"}]})"},
};

// Templates that must fail, as they fail in Jinja2.
const char* const failures[][2] = {
    {"{{ raise_exception('roles must alternate') }}", "{}"},
    {"{{ 'x' | trim('x') }}", "{}"},
    {"{{ x | trim(1, 2) }}", R"({"x":"a"})"},
    {"{{ missing.attribute }}", "{}"},
    {"{{ missing['key'] }}", "{}"},
    {"{{ 1 / 0 }}", "{}"},
    {"{{ 1 // 0 }}", "{}"},
    {"{{ 5 % 0 }}", "{}"},
    {"{{ 'a' ~ }}", "{}"},
    {"{% for %}", "{}"},
    {"{% if x %}unclosed", "{}"},
    {"{% endfor %}", "{}"},
    {"{{ x | nosuchfilter }}", "{}"},
    {"{{ x is nosuchtest }}", "{}"},
    {"{% if true %}{{ x | nosuchfilter }}{% endif %}", "{}"},
    {"{{ 'a' + 1 }}", "{}"},
    {"{{ missing + 1 }}", "{}"},
    {"{{ -'a' }}", "{}"},
    {"{{ 1 < 'a' }}", "{}"},
    {"{{ [1, 2][0:1:0] }}", "{}"},
    {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", "{}"},
    {"{% macro m(a) %}{% endmacro %}{{ m(b=2) }}", "{}"},
    {"{% set a, b = [1, 2, 3] %}", "{}"},
    {"{% set x.y = 1 %}", R"({"x":{"y":0}})"},
    {"{{ 'unterminated }}", "{}"},
    {"{# never closed", "{}"},
    {"{{ ) }}", "{}"},
    {"{% unknown_tag %}", "{}"},
    {"{{ (1, 2) | tojson | nosuch }}", "{}"},
    {"{{ missing | tojson }}", "{}"},
    {"{{ 'abc'.nosuchmethod() }}", "{}"},
    {"{{ range(2.0) }}", "{}"},
    {"{{ 1 is 2 is 3 }}", "{}"},
    {"{{ [1, 'a'] | sort }}", "{}"},
    {"{{ {[1]: 2} }}", "{}"},
    {"{% for a, b in [1] %}{% endfor %}", "{}"},
    {"{{ none.x.y }}", "{}"},
    {"{% break %}", "{}"},
    {"{% macro %}{% endmacro %}", "{}"},
    {"{{ x(1) }}", R"({"x":"s"})"},
    {"{% set 1 = 2 %}", "{}"},
    {"{{ 1 +* 2 }}", "{}"},
    {"{% for x in 5 %}{% endfor %}", "{}"},
    {"{{ 5 | length }}", "{}"},
    {"{{ [] | first | upper }}{{ ([] | first).x }}", "{}"},
};

// Puts the three groups into one list. Its order is the order of the results from Python, so the
// list must not be sorted or filtered between the call and the comparison.
std::vector<Case> all_cases() {
  std::vector<Case> cases = family_cases();
  // The reference leaves the row count open so that tables of different lengths fit one lambda,
  // which is why the count comes in separately. Column 0 is the template and column 1 its JSON
  // context.
  auto add = [&](const char* group, const char* const (&rows)[][2], std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // The number is the row's index in its table, from zero: "one_liner#0" is the first row.
      // Inserting a row renumbers those after it.
      ReferenceCase ref{std::string(group) + "#" + std::to_string(i), rows[i][0], rows[i][1], {}};
      // Captured by value, since ref ends with each round of the loop while the closure is called
      // much later.
      cases.push_back({group, ref, [ref] { return render_direct(ref.template_text, ref.context_json); }});
    }
  };
  // The rows hold no expected text because Jinja2's output is the expectation. For instance, -7//2
  // has to print -4, since Python rounds down where C++ would give -3, and 2**3**2 has to print
  // 64, since Jinja2 groups powers from the left, unlike Python.
  add("one_liner", one_liners, std::size(one_liners));
  add("failure", failures, std::size(failures));
  return cases;
}

// Every case goes to Jinja2 in one Python call, then each group is checked.
TEST(Jinja2Reference, RendersAsJinja2Renders) {
  // Built once and kept to the end, because both the closures and the names in the messages are
  // read from it during the comparison.
  const std::vector<Case> cases = all_cases();
  std::vector<ReferenceCase> refs;
  // Keeps the order of the cases, so results[i] belongs to cases[i].
  for (const Case& c : cases) refs.push_back(c.reference);
  const testing::ReferenceRun run = testing::render_with_jinja2(refs);
  // Has to come before the checks below: a skipped run has an empty failure text and no results,
  // so the size check would report it as broken.
  if (run.skipped) VELUMI_SKIP_MISSING_ENVIRONMENT() << run.skip_reason;
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  // Guards the indexing by i further down.
  ASSERT_EQ(run.results.size(), cases.size());
  // The cases are walked once per group, so the trace names the group in whatever fails, and each
  // group can be checked for being present at all.
  for (const char* group : {"family", "one_liner", "failure"}) {
    SCOPED_TRACE(group);
    // Without this count, a renamed group would match no case and the loop would pass without
    // comparing anything.
    std::size_t checked = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      if (c.group != group) continue;
      ++checked;
      const testing::ReferenceRender& theirs = run.results[i];
      // The engine renders here, one case at a time, after all of Python's work is done.
      const Result<std::string> ours = c.ours();
      // Jinja2's outcome decides what is expected, not the group's name: a family case may be one
      // that must fail.
      if (theirs.ok) {
        // Fatal because the next check dereferences the result. The message is built only when the
        // assertion fails, which is exactly when there is an error to read.
        ASSERT_TRUE(ours.has_value()) << c.reference.name << ": Jinja2 renders it, we fail with "
                                      << ours.error().to_string() << "\ntemplate: " << c.reference.template_text;
        // Compares the complete text, white space included. It does not stop the test, so one run
        // lists the differing outputs together.
        EXPECT_EQ(*ours, theirs.text) << c.reference.name << "\ntemplate: " << c.reference.template_text;
      } else {
        // Only the fact of failing is compared, as the two engines word their errors differently;
        // Jinja2's text is printed to help explain a mismatch. Reading the rendered text in the
        // message is valid because it happens only when a value is there.
        EXPECT_FALSE(ours.has_value()) << c.reference.name << ": Jinja2 fails (" << theirs.text << "), we render "
                                       << *ours << "\ntemplate: " << c.reference.template_text;
      }
    }
    EXPECT_GT(checked, 0u);
  }
}

}  // namespace
}  // namespace velumi::llm
