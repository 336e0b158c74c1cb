/*
 * Turns template source into a tree of statements and expressions by recursive descent over a
 * token list made up front. Statement methods read tags and their bodies, and expression methods
 * call one another from the loosest operator down to names and literals, handing the built nodes
 * back up. They share one cursor into the tokens, a table that numbers names, and state for
 * nesting, loops and missing filters that is restored after the construct it covers. Filters and
 * tests are looked up during the parse, but a missing one is reported only once the whole template
 * has been read.
 */
#include "llm/jinja/parser.h"

#include <initializer_list>
#include <unordered_map>

#include "llm/jinja/lexer.h"
#include "llm/jinja/template_error.h"

namespace velumi::llm::jinja {
namespace {

using K = Token::Kind;

// How Jinja2 names a token in its messages.
std::string describe(const Token& token) {
  // Names and operators fall to the default and appear as written, so a message can read "expected
  // token 'end of statement block', got 'foo'".
  switch (token.kind) {
    case K::data: return "template data / text";
    case K::variable_begin: return "begin of print statement";
    case K::variable_end: return "end of print statement";
    case K::block_begin: return "begin of statement block";
    case K::block_end: return "end of statement block";
    case K::eof: return "end of template";
    case K::string: return "string";
    case K::integer: return "integer";
    case K::floating: return "float";
    default: return std::string(token.text);
  }
}

// Used for one template: `run` is called once, and a failure abandons the parse, so no method
// needs to put the cursor or the saved state back before throwing.
class Parser {
 public:
  Parser(CompiledTemplate& out, const Environment& environment) : out_(out), env_(environment) {}

  // The check for missing names waits until the end because a name recorded as strict can still
  // turn soft when an inline `if` shows up after it. The first strict one found gives the error;
  // soft ones stay in the tree with a null function.
  void run() {
    tokens_ = tokenize(out_.source);
    out_.body = subparse({});
    for (const Unresolved& u : unresolved_) {
      if (!u.soft) throw TemplateFailure{fmt::format("No {} named '{}'.", u.is_filter ? "filter" : "test", u.name), u.line};
    }
  }

 private:
  struct Unresolved {
    std::string_view name;
    int line;
    bool is_filter;
    // True when the name may be missing without failing the parse, because it stands inside an
    // `if` that might not run it.
    bool soft;
  };

  // Counts nesting on the way down; past the bound the template fails.
  struct Nesting {
    Parser& parser;
    explicit Nesting(Parser& p) : parser(p) {
      if (++parser.nesting_ > max_template_nesting)
        parser.fail(fmt::format("template nests more than {} levels deep", max_template_nesting));
    }
    // Gives the level back on scope exit, so siblings do not add up: the elements of `[(1), (2)]`
    // each start from the same depth.
    ~Nesting() { --parser.nesting_; }
  };

  // Chains of operators, postfixes and filters build left-leaning trees
  // without recursing here; each link counts as one level of nesting while
  // the chain is parsed, since evaluating the tree recurses that deep.
  struct Chain {
    Parser& parser;
    // How many levels this chain has added, which is what the destructor must give back.
    std::size_t links = 0;
    explicit Chain(Parser& p) : parser(p) {}
    void grow() {
      // Counted before the check, so that when `fail` throws, the destructor also returns the link
      // that went over the bound.
      ++links;
      if (++parser.nesting_ > max_template_nesting)
        parser.fail(fmt::format("template nests more than {} levels deep", max_template_nesting));
    }
    ~Chain() { parser.nesting_ -= links; }
  };

  // ---- token stream -------------------------------------------------------

  const Token& current() const { return tokens_[pos_]; }
  // The token after the current one, or the current one again at the end of the list, so looking
  // ahead does not read past it.
  const Token& look() const { return tokens_[std::min(pos_ + 1, tokens_.size() - 1)]; }
  // Steps forward and returns the token that was current before the step. The last token is not
  // passed and stays current however often this is called. The reference stays valid because
  // `tokens_` does not change once parsing has begun; callers rely on that when they read a
  // token's line or text after moving on.
  const Token& advance() {
    const Token& token = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return token;
  }
  // Compares the whole text of the token, so asking for "/" does not match "//", nor "=" match
  // "==".
  bool is_op(std::string_view op) const { return current().kind == K::op && current().text == op; }
  bool is_name(std::string_view name) const { return current().kind == K::name && current().text == name; }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    advance();
    return true;
  }
  bool skip_name(std::string_view name) {
    if (!is_name(name)) return false;
    advance();
    return true;
  }

  // Reports the line of the current token. After an `advance` that is the next token's line, so
  // use `fail_at` where the error belongs to an earlier one.
  [[noreturn]] void fail(std::string message) const { throw TemplateFailure{std::move(message), current().line}; }
  [[noreturn]] void fail_at(std::string message, int line) const { throw TemplateFailure{std::move(message), line}; }

  [[noreturn]] void fail_expected(std::string_view what) const {
    if (current().kind == K::eof) fail(fmt::format("unexpected end of template, expected '{}'.", what));
    fail(fmt::format("expected token '{}', got '{}'", what, describe(current())));
  }

  const Token& expect_op(std::string_view op) {
    if (!is_op(op)) fail_expected(op);
    return advance();
  }
  const Token& expect_name() {
    if (current().kind != K::name) fail_expected("name");
    return advance();
  }
  void expect_kind(K kind) {
    if (current().kind != kind) {
      // This token exists only to get the wanted kind's wording from `describe`, which has a fixed
      // text for the block and print ends asked for here.
      Token wanted;
      wanted.kind = kind;
      fail_expected(describe(wanted));
    }
    advance();
  }

  // The number is the name's index in `out_.symbols`, and a name seen again gets its first number
  // back. If a template's first names are `messages`, `loop` and `messages`, they give 0, 1 and 0.
  // Scopes play no part: the same name in two macros shares one number.
  int symbol(std::string_view name) {
    const auto [it, added] = symbols_.emplace(name, static_cast<int>(out_.symbols.size()));
    if (added) out_.symbols.push_back(name);
    return it->second;
  }

  // ---- statements ---------------------------------------------------------

  // Statements up to a block tag whose name is one of `ends` (left as the
  // current token) or, with no `ends`, to the end of the template.
  Body subparse(std::initializer_list<std::string_view> ends) {
    // Bodies recurse through `parse_statement`, so each nested block counts here as a level.
    Nesting nesting(*this);
    Body body;
    while (true) {
      const Token& token = current();
      switch (token.kind) {
        case K::data:
          body.push_back(std::make_unique<TextStmt>(token.line, token.text));
          advance();
          break;
        case K::variable_begin: {
          advance();
          ExprPtr expr = parse_tuple(true, false);
          expect_kind(K::variable_end);
          body.push_back(std::make_unique<OutputStmt>(token.line, std::move(expr)));
          break;
        }
        case K::block_begin: {
          // The block begin is consumed before the name is compared, so on return the cursor
          // stands on the end tag's name. An end tag that nobody waits for falls through to
          // `parse_statement`: a stray `{% endif %}` at the top level fails as an unknown tag.
          advance();
          for (std::string_view end : ends)
            if (is_name(end)) return body;
          body.push_back(parse_statement());
          expect_kind(K::block_end);
          break;
        }
        case K::eof:
          // Only the call for the whole template passes no `ends`, and there the end of the tokens
          // is the normal way out. Inside a tag it means the closing tag is absent.
          if (ends.size() == 0) return body;
          fail_eof(ends);
        default:
          fail(fmt::format("unexpected '{}'", describe(token)));
      }
    }
  }

  [[noreturn]] void fail_eof(std::initializer_list<std::string_view> ends) const {
    std::string message = "Unexpected end of template. Jinja was looking for the following tags: ";
    bool first = true;
    for (std::string_view end : ends) {
      message += first ? "" : " or ";
      message += fmt::format("'{}'", end);
      first = false;
    }
    message += '.';
    fail(std::move(message));
  }

  // The block end after a tag's head, then its body up to one of `ends`.
  Body parse_statements(std::initializer_list<std::string_view> ends, bool drop_needle) {
    // A colon may follow the head of a tag, as in `{% if x: %}`.
    skip_op(":");
    expect_kind(K::block_end);
    Body body = subparse(ends);
    if (current().kind == K::eof) fail_eof(ends);
    if (drop_needle) advance();
    return body;
  }

  // Picks the parser by tag name. Each one starts on the tag's name and must stop on the block end
  // of its last tag, which `subparse` then consumes.
  StmtPtr parse_statement() {
    const Token& token = current();
    if (token.kind != K::name) fail("tag name expected");
    const std::string_view tag = token.text;
    if (tag == "if") return parse_if();
    if (tag == "for") return parse_for();
    if (tag == "set") return parse_set();
    if (tag == "macro") return parse_macro();
    if (tag == "with") return parse_with();
    if (tag == "filter") return parse_filter_block();
    if (tag == "print") {
      advance();
      return std::make_unique<OutputStmt>(token.line, parse_tuple(true, false));
    }
    if (tag == "break" || tag == "continue") {
      advance();
      // `loop_depth_` counts only loops whose body directly encloses this point; macros and loop
      // `else` bodies reset it to zero.
      if (loop_depth_ == 0) fail(fmt::format("'{}' outside of a loop", tag));
      return std::make_unique<LoopControlStmt>(token.line, tag == "break" ? Flow::break_loop : Flow::continue_loop);
    }
    if (tag == "block" || tag == "extends" || tag == "include" || tag == "import" || tag == "from" ||
        tag == "call" || tag == "autoescape")
      fail(fmt::format("the '{}' tag is not supported in chat templates", tag));
    fail(fmt::format("Encountered unknown tag '{}'.", tag));
  }

  StmtPtr parse_if() {
    auto node = std::make_unique<IfStmt>(advance().line);
    const bool saved_soft = soft_;
    // Covers the tests as well as the bodies, so in `{% if a %}{{ x|nope }}{% endif %}` the
    // unknown filter does not fail the parse.
    soft_ = true;
    while (true) {
      // Inline `if` is turned off for the test, so a second `if` in the tag is left over and fails
      // at the block end.
      ExprPtr test = parse_tuple(false, false);
      Body body = parse_statements({"elif", "else", "endif"}, false);
      node->branches.emplace_back(std::move(test), std::move(body));
      // Consumes the tag name that ended the body. `elif` loops to read another test, `else` reads
      // the last body and drops its `endif`, and `endif` needs nothing more. In the last two cases
      // the block end is now current.
      const Token& token = advance();
      if (token.text == "elif") continue;
      if (token.text == "else") node->otherwise = parse_statements({"endif"}, true);
      break;
    }
    soft_ = saved_soft;
    return node;
  }

  // Runs `f` outside any `if` (Jinja2 resolves filters strictly again in
  // loop, macro, set-block, with and filter bodies).
  template <class F>
  auto hard(F&& f) {
    const bool saved = soft_;
    soft_ = false;
    auto result = f();
    soft_ = saved;
    return result;
  }

  StmtPtr parse_for() {
    auto node = std::make_unique<ForStmt>(advance().line);
    // Naming `in` as an end allows a trailing comma: `for a, in x` has a one-name tuple as its
    // target.
    node->target = parse_assign_target(true, false, "in");
    if (!skip_name("in")) fail_expected("in");
    // Without inline `if`, the `if` after the iterable is left for the loop's own filter on the
    // next line. `recursive` is named as an end so that it is not read as a further tuple item
    // after a comma.
    node->iterable = parse_tuple(false, false, "recursive");
    if (skip_name("if")) node->filter = hard([&] { return parse_expression(true); });
    node->recursive = skip_name("recursive");
    // Reserves the number for `loop` even when the body does not mention it, so the node has one
    // to bind.
    node->loop_symbol = symbol("loop");
    // Raised only around the body, so the target, iterable and filter are parsed at the outer
    // depth.
    ++loop_depth_;
    node->body = hard([&] { return parse_statements({"endfor", "else"}, false); });
    --loop_depth_;
    if (advance().text == "else") {
      // The `else` body is not part of the loop. Setting the count to zero, rather than one lower,
      // also rejects `break` there when this loop sits inside another one.
      const std::size_t saved_loops = std::exchange(loop_depth_, 0);
      node->otherwise = hard([&] { return parse_statements({"endfor"}, true); });
      loop_depth_ = saved_loops;
    }
    return node;
  }

  // The `=` decides between the two forms: `{% set a, b = 1, 2 %}` assigns a value at once, while
  // `{% set a %}…{% endset %}` captures a body.
  StmtPtr parse_set() {
    const int line = advance().line;
    Target target = parse_assign_target(true, true, {});
    if (skip_op("=")) {
      auto node = std::make_unique<SetStmt>(line);
      node->target = std::move(target);
      node->value = parse_tuple(true, false);
      return node;
    }
    auto node = std::make_unique<SetBlockStmt>(line);
    node->target = std::move(target);
    // Starts from a null input because the block has no expression to filter. `{% set a | trim |
    // upper %}` gives `upper` around `trim`, with nothing inside `trim`; with no bar the filter
    // itself stays null.
    node->filter = parse_filter_chain(nullptr, false);
    node->body = hard([&] { return parse_statements({"endset"}, true); });
    return node;
  }

  StmtPtr parse_macro() {
    auto node = std::make_unique<MacroStmt>(advance().line);
    const Token& name = expect_name();
    node->name = name.text;
    node->symbol = symbol(name.text);
    expect_op("(");
    // Once a parameter has a default, the later ones must have one too: `(a, b=1)` passes and
    // `(a=1, b)` fails at the second name.
    bool has_default = false;
    while (!is_op(")")) {
      if (!node->params.empty()) expect_op(",");
      const Token& param = expect_name();
      MacroParam p{param.text, symbol(param.text), nullptr};
      if (skip_op("=")) {
        p.default_value = parse_expression(true);
        has_default = true;
      } else if (has_default) {
        fail("non-default argument follows default argument");
      }
      node->params.push_back(std::move(p));
    }
    expect_op(")");
    node->varargs_symbol = symbol("varargs");
    node->kwargs_symbol = symbol("kwargs");
    // The stack holds plain pointers, which is sound because `node` owns the macro until it is
    // popped below. Parameter defaults are parsed before this push, so `varargs` in a default does
    // not mark this macro.
    macros_.push_back(node.get());
    // A loop around the macro's definition cannot be left from inside the macro, so `break` needs
    // a loop within the body itself.
    const std::size_t saved_loops = std::exchange(loop_depth_, 0);
    node->body = hard([&] { return parse_statements({"endmacro"}, true); });
    loop_depth_ = saved_loops;
    macros_.pop_back();
    return node;
  }

  StmtPtr parse_with() {
    auto node = std::make_unique<WithStmt>(advance().line);
    // Runs zero or more times, so `{% with %}` without assignments is accepted and only wraps a
    // body.
    while (current().kind != K::block_end) {
      if (!node->assignments.empty()) expect_op(",");
      Target target = parse_assign_target(true, false, {});
      expect_op("=");
      node->assignments.emplace_back(std::move(target), parse_expression(true));
    }
    node->body = hard([&] { return parse_statements({"endwith"}, true); });
    return node;
  }

  StmtPtr parse_filter_block() {
    auto node = std::make_unique<FilterBlockStmt>(advance().line);
    node->filter = parse_filter_chain(nullptr, true);
    node->body = hard([&] { return parse_statements({"endfilter"}, true); });
    return node;
  }

  // A name, `ns.attr` (when `with_namespace`), or a tuple of names.
  Target parse_assign_target(bool with_tuple, bool with_namespace, std::string_view extra_end) {
    // Needs the dot in the next token to tell `ns.attr` from a plain name. Only the part before
    // the dot gets a symbol; the attribute is kept as text, and one level is read.
    if (with_namespace && current().kind == K::name && look().kind == K::op && look().text == ".") {
      Target target;
      target.kind = Target::Kind::attribute;
      target.line = current().line;
      target.name = advance().text;
      target.symbol = symbol(target.name);
      advance();
      target.attribute = expect_name().text;
      return target;
    }
    if (!with_tuple) return parse_target_primary();
    const int line = current().line;
    std::vector<Target> items;
    bool is_tuple = false;
    while (true) {
      if (!items.empty()) expect_op(",");
      // Checked after the comma so that a trailing one ends the list, while `is_tuple` stays set.
      if (is_tuple_end(extra_end)) break;
      items.push_back(parse_target_primary());
      if (is_op(","))
        is_tuple = true;
      else
        break;
    }
    if (!is_tuple) {
      if (items.empty()) fail(fmt::format("Expected an expression, got '{}'", describe(current())));
      return std::move(items.front());
    }
    Target target;
    target.kind = Target::Kind::tuple;
    target.line = line;
    target.items = std::move(items);
    return target;
  }

  Target parse_target_primary() {
    const Token& token = current();
    if (token.kind == K::name) {
      // `parse_primary` reads these words as constants, so a variable with such a name could be
      // set but not read back.
      if (token.text == "true" || token.text == "false" || token.text == "True" || token.text == "False" ||
          token.text == "none" || token.text == "None")
        fail("can't assign to 'const'");
      advance();
      Target target;
      target.line = token.line;
      target.name = token.text;
      target.symbol = symbol(token.text);
      return target;
    }
    if (skip_op("(")) {
      Target target;
      target.kind = Target::Kind::tuple;
      target.line = token.line;
      while (!is_op(")")) {
        if (!target.items.empty()) expect_op(",");
        if (is_op(")")) break;
        target.items.push_back(parse_target_primary());
      }
      expect_op(")");
      if (target.items.size() == 1) return std::move(target.items.front());
      return target;
    }
    fail(fmt::format("can't assign to '{}'", describe(token)));
  }

  // Tokens that can close a tuple without brackets of its own. `extra_end` adds a keyword for
  // places such as the head of a `for`.
  bool is_tuple_end(std::string_view extra_end) const {
    const K kind = current().kind;
    if (kind == K::variable_end || kind == K::block_end || (kind == K::op && current().text == ")")) return true;
    return !extra_end.empty() && is_name(extra_end);
  }

  // ---- expressions --------------------------------------------------------

  template <class T>
  std::unique_ptr<T> node_at(int line, auto&&... args) {
    // The arguments are taken by reference and moved only inside `make_unique`. Calls such as
    // `node_at<BinaryExpr>(line, op, std::move(left), parse_and())` depend on this: `left` is
    // still whole while the right side is parsed, in whichever order the compiler evaluates them.
    return std::make_unique<T>(line, std::forward<decltype(args)>(args)...);
  }

  // A comma-separated list is a tuple; one item alone is itself.
  ExprPtr parse_tuple(bool with_condexpr, bool explicit_parentheses, std::string_view extra_end = {}) {
    const int line = current().line;
    std::vector<ExprPtr> items;
    bool is_tuple = false;
    while (true) {
      if (!items.empty()) expect_op(",");
      if (is_tuple_end(extra_end)) break;
      items.push_back(parse_expression(with_condexpr));
      if (is_op(","))
        is_tuple = true;
      else
        break;
    }
    if (!is_tuple) {
      if (!items.empty()) return std::move(items.front());
      if (!explicit_parentheses) fail(fmt::format("Expected an expression, got '{}'", describe(current())));
    }
    auto node = node_at<ListExpr>(line, true);
    node->items = std::move(items);
    return node;
  }

  // Entry point for a full expression inside brackets, arguments and tags, and so a place where
  // nesting is counted. With `with_condexpr` false an `if` that follows is left unread for the
  // caller.
  ExprPtr parse_expression(bool with_condexpr) {
    Nesting nesting(*this);
    return with_condexpr ? parse_condexpr() : parse_or();
  }

  ExprPtr parse_condexpr() {
    // Remembers where this expression's missing names begin, since the `then` part is parsed
    // before the `if` is seen. In `x|nope if y`, `nope` is recorded as strict first and made soft
    // by the loop below.
    const std::size_t first_unresolved = unresolved_.size();
    ExprPtr expr = parse_or();
    while (is_name("if")) {
      const int line = advance().line;
      auto node = node_at<CondExpr>(line);
      node->then = std::move(expr);
      node->test = parse_or();
      // Recursing for the `else` part groups to the right: `a if b else c if d else e` reads as `a
      // if b else (c if d else e)`. Without `else`, `otherwise` stays null.
      if (skip_name("else")) node->otherwise = parse_condexpr();
      // Filters anywhere in an inline `if` may be missing until run.
      for (std::size_t i = first_unresolved; i < unresolved_.size(); ++i) unresolved_[i].soft = true;
      expr = std::move(node);
    }
    return expr;
  }

  ExprPtr parse_or() {
    ExprPtr left = parse_and();
    Chain chain(*this);
    while (is_name("or")) {
      const int line = advance().line;
      left = node_at<BinaryExpr>(line, BinaryOp::logical_or, std::move(left), parse_and());
      chain.grow();
    }
    return left;
  }

  ExprPtr parse_and() {
    ExprPtr left = parse_not();
    Chain chain(*this);
    while (is_name("and")) {
      const int line = advance().line;
      left = node_at<BinaryExpr>(line, BinaryOp::logical_and, std::move(left), parse_not());
      chain.grow();
    }
    return left;
  }

  // Binds looser than comparison, so `not a == b` negates the whole comparison. The operand
  // recurses here to allow `not not a`.
  ExprPtr parse_not() {
    if (is_name("not")) {
      Nesting nesting(*this);
      const int line = advance().line;
      return node_at<UnaryExpr>(line, UnaryOp::logical_not, parse_not());
    }
    return parse_compare();
  }

  // A run of comparisons becomes one node rather than nested ones: `a < b < c` keeps `a` as the
  // first operand and (lt, b), (lt, c) in `rest`, so it can be evaluated as a chain as in Python.
  // With no operator the operand is returned unwrapped.
  ExprPtr parse_compare() {
    const int line = current().line;
    ExprPtr first = parse_math1();
    std::unique_ptr<CompareExpr> node;
    Chain chain(*this);
    while (true) {
      CompareOp op;
      const Token& token = current();
      if (token.kind == K::op && token.text == "==") op = CompareOp::eq;
      else if (token.kind == K::op && token.text == "!=") op = CompareOp::ne;
      else if (token.kind == K::op && token.text == "<") op = CompareOp::lt;
      else if (token.kind == K::op && token.text == "<=") op = CompareOp::le;
      else if (token.kind == K::op && token.text == ">") op = CompareOp::gt;
      else if (token.kind == K::op && token.text == ">=") op = CompareOp::ge;
      else if (is_name("in")) op = CompareOp::in;
      else if (is_name("not") && look().kind == K::name && look().text == "in") {
        // Consumes `not`; the shared `advance` below then takes `in`. Both words had to be checked
        // first, because a lone `not` here is no comparison.
        advance();
        op = CompareOp::not_in;
      } else {
        break;
      }
      advance();
      if (!node) node = node_at<CompareExpr>(line, std::move(first));
      node->rest.emplace_back(op, parse_math1());
      chain.grow();
    }
    if (!node) return first;
    return node;
  }

  // Sits above `parse_concat`, so `~` binds tighter than `+` and `-`: `1 + 2 ~ 3` groups as `1 +
  // (2 ~ 3)`.
  ExprPtr parse_math1() {
    ExprPtr left = parse_concat();
    Chain chain(*this);
    while (is_op("+") || is_op("-")) {
      const Token& token = advance();
      left = node_at<BinaryExpr>(token.line, token.text == "+" ? BinaryOp::add : BinaryOp::subtract, std::move(left),
                                 parse_concat());
      chain.grow();
    }
    return left;
  }

  ExprPtr parse_concat() {
    ExprPtr left = parse_math2();
    Chain chain(*this);
    while (is_op("~")) {
      const int line = advance().line;
      left = node_at<BinaryExpr>(line, BinaryOp::concat, std::move(left), parse_math2());
      chain.grow();
    }
    return left;
  }

  ExprPtr parse_math2() {
    ExprPtr left = parse_pow();
    Chain chain(*this);
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      const Token& token = advance();
      // The loop condition admits only four operators, so what is left after three tests is `%`.
      const BinaryOp op = token.text == "*"    ? BinaryOp::multiply
                          : token.text == "/"  ? BinaryOp::divide
                          : token.text == "//" ? BinaryOp::floor_divide
                                               : BinaryOp::modulo;
      left = node_at<BinaryExpr>(token.line, op, std::move(left), parse_pow());
      chain.grow();
    }
    return left;
  }

  // Jinja2's `**` groups from the left: 2 ** 3 ** 2 is 64.
  ExprPtr parse_pow() {
    // A sign belongs to the operand, unlike in Python: `-2 ** 2` groups as `(-2) ** 2`, which is
    // 4.
    ExprPtr left = parse_unary(true);
    Chain chain(*this);
    while (is_op("**")) {
      const int line = advance().line;
      left = node_at<BinaryExpr>(line, BinaryOp::power, std::move(left), parse_unary(true));
      chain.grow();
    }
    return left;
  }


  // Reads a sign, then the primary with its postfixes, then filters and tests. The operand after a
  // sign is read with `with_filter` false, so filters apply to the signed value: with x = 3,
  // `-x|abs` takes abs of -3. Postfixes bind tighter than the sign, so `-a.b` negates `a.b`.
  // Filters bind tighter than binary operators: `a ~ b|upper` changes only `b`.
  ExprPtr parse_unary(bool with_filter) {
    Nesting nesting(*this);
    ExprPtr node;
    if (is_op("-") || is_op("+")) {
      const Token& token = advance();
      node = node_at<UnaryExpr>(token.line, token.text == "-" ? UnaryOp::negate : UnaryOp::plus, parse_unary(false));
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprPtr parse_primary() {
    const Token& token = current();
    switch (token.kind) {
      case K::name: {
        advance();
        if (token.text == "true" || token.text == "True") return node_at<ConstExpr>(token.line, Value(true));
        if (token.text == "false" || token.text == "False") return node_at<ConstExpr>(token.line, Value(false));
        if (token.text == "none" || token.text == "None") return node_at<ConstExpr>(token.line, Value::none());
        // Marks all the macros around this point, not just the innermost, because a nested macro's
        // use of the name may refer to an outer one.
        if (token.text == "varargs" || token.text == "kwargs")
          for (MacroStmt* macro : macros_) (token.text == "varargs" ? macro->uses_varargs : macro->uses_kwargs) = true;
        return node_at<NameExpr>(token.line, token.text, symbol(token.text));
      }
      case K::string: {
        std::string text;
        // Adjacent literals join into one constant: `'a' 'b'` is "ab".
        while (current().kind == K::string) {
          const Token& literal = advance();
          try {
            // Drops the quote at each end before decoding: a four-character `'ab'` becomes the two
            // characters from position 1.
            text += decode_string_literal(literal.text.substr(1, literal.text.size() - 2));
          } catch (TemplateFailure& failure) {
            // The decoder is given only the text, so the line is filled in here. Catching by
            // reference matters: the bare `throw` passes on this same object with its new line.
            failure.line = literal.line;
            throw;
          }
        }
        return node_at<ConstExpr>(token.line, Value(std::move(text)));
      }
      case K::integer:
        advance();
        return node_at<ConstExpr>(token.line, Value(token.integer_value));
      case K::floating:
        advance();
        return node_at<ConstExpr>(token.line, Value(token.float_value));
      case K::op:
        if (token.text == "(") {
          advance();
          // Parentheses accept an empty tuple and a trailing comma, and around a single item they
          // leave no node.
          ExprPtr node = parse_tuple(true, true);
          expect_op(")");
          return node;
        }
        if (token.text == "[") return parse_list();
        if (token.text == "{") return parse_dict();
        break;
      default:
        break;
    }
    fail(fmt::format("unexpected '{}'", describe(token)));
  }

  // The second check for "]" after the comma allows `[1, 2,]`. The flag passed to the node is
  // false for a list and true for a tuple.
  ExprPtr parse_list() {
    auto node = node_at<ListExpr>(advance().line, false);
    while (!is_op("]")) {
      if (!node->items.empty()) expect_op(",");
      if (is_op("]")) break;
      node->items.push_back(parse_expression(true));
    }
    expect_op("]");
    return node;
  }

  // Keys are full expressions, not just strings. Entries are kept in written order, and repeated
  // keys are not looked for here.
  ExprPtr parse_dict() {
    auto node = node_at<DictExpr>(advance().line);
    while (!is_op("}")) {
      if (!node->entries.empty()) expect_op(",");
      if (is_op("}")) break;
      ExprPtr key = parse_expression(true);
      expect_op(":");
      node->entries.emplace_back(std::move(key), parse_expression(true));
    }
    expect_op("}");
    return node;
  }

  // Each step wraps what came before: `a.b[0](x)` becomes a call of an item of an attribute of
  // `a`.
  ExprPtr parse_postfix(ExprPtr node) {
    Chain chain(*this);
    while (true) {
      if (is_op(".") || is_op("[")) {
        node = parse_subscript(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
      chain.grow();
    }
  }

  // Called with the dot or bracket as the current token. `a.name` becomes an attribute node, `a.0`
  // an item node with the integer 0 as key, and `a[1, 2]` an item node whose key is a tuple.
  ExprPtr parse_subscript(ExprPtr node) {
    const Token& token = advance();
    if (token.text == ".") {
      const Token& attr = advance();
      if (attr.kind == K::name) return node_at<AttrExpr>(token.line, std::move(node), attr.text);
      if (attr.kind != K::integer) fail_at("expected name or number", attr.line);
      return node_at<ItemExpr>(token.line, std::move(node), node_at<ConstExpr>(attr.line, Value(attr.integer_value)));
    }
    std::vector<ExprPtr> keys;
    while (!is_op("]")) {
      if (!keys.empty()) expect_op(",");
      // `std::move` here only offers the object: it is taken by reference, and `parse_subscribed`
      // empties `node` only if the first subscript is a slice. For an index, `node` still holds
      // the object below.
      keys.push_back(parse_subscribed(std::move(node), keys.empty()));
    }
    expect_op("]");
    if (keys.size() == 1) {
      // A slice already holds its object; an index needs one.
      if (dynamic_cast<SliceExpr*>(keys.front().get())) return std::move(keys.front());
      return node_at<ItemExpr>(token.line, std::move(node), std::move(keys.front()));
    }
    // Must come before `node` is used: if the first of several subscripts was a slice, it has
    // already taken the object and `node` is null.
    for (const ExprPtr& key : keys)
      if (dynamic_cast<SliceExpr*>(key.get())) fail_at("slices inside a tuple index are not supported", token.line);
    auto tuple = node_at<ListExpr>(token.line, true);
    tuple->items = std::move(keys);
    return node_at<ItemExpr>(token.line, std::move(node), std::move(tuple));
  }

  // One subscript: an index expression, or a slice that takes `object` (only
  // the first subscript may be a slice that keeps the object).
  ExprPtr parse_subscribed(ExprPtr&& object, bool first) {
    const int line = current().line;
    ExprPtr start;
    if (!is_op(":")) {
      start = parse_expression(true);
      if (!is_op(":")) return start;
    }
    // Consumes the first colon. Parts left out stay null: `a[::2]` has no start, sees the second
    // colon and so no stop, then reads 2 as the step.
    advance();
    auto node = node_at<SliceExpr>(line);
    node->start = std::move(start);
    if (!is_op(":") && !is_op("]") && !is_op(",")) node->stop = parse_expression(true);
    if (skip_op(":")) {
      if (!is_op("]") && !is_op(",")) node->step = parse_expression(true);
    }
    if (first) node->object = std::move(object);
    return node;
  }

  ExprPtr parse_call(ExprPtr callee) {
    const int line = current().line;
    auto node = node_at<CallExpr>(line, std::move(callee));
    node->args = parse_call_args();
    return node;
  }

  // Enforces the order of arguments: positional ones come before keywords and `*`, and nothing
  // follows `**` but a trailing comma. `f(1, *a, k=2, **d)` passes, `f(k=1, 2)` fails. Repeated
  // keywords are not looked for here.
  ArgExprs parse_call_args() {
    Nesting nesting(*this);
    const int line = expect_op("(").line;
    ArgExprs args;
    bool require_comma = false;
    // Reports the line of the opening parenthesis, since the offending argument may be several
    // lines further down.
    auto ensure = [&](bool ok) {
      if (!ok) fail_at("invalid syntax for function call expression", line);
    };
    while (!is_op(")")) {
      if (require_comma) {
        expect_op(",");
        if (is_op(")")) break;
      }
      if (is_op("*")) {
        ensure(!args.star && !args.star_star);
        advance();
        args.star = parse_expression(true);
      } else if (is_op("**")) {
        ensure(!args.star_star);
        advance();
        // A name is a keyword only if "=" comes next; `f(a == 1)` has the token "==" there and
        // stays positional.
        args.star_star = parse_expression(true);
      } else if (current().kind == K::name && look().kind == K::op && look().text == "=") {
        ensure(!args.star_star);
        const std::string_view key = advance().text;
        advance();
        args.keywords.emplace_back(key, parse_expression(true));
      } else {
        ensure(!args.star && !args.star_star && args.keywords.empty());
        args.positional.push_back(parse_expression(true));
      }
      require_comma = true;
    }
    expect_op(")");
    return args;
  }

  // Filters, tests and calls on their results may alternate, as in `x|f is g`. Dots and brackets
  // are not taken here, so `(x|first).name` needs its parentheses.
  ExprPtr parse_filter_expr(ExprPtr node) {
    Chain chain(*this);
    while (true) {
      if (is_op("|")) {
        node = parse_filter_chain(std::move(node), false);
      } else if (is_name("is")) {
        node = parse_test(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
      chain.grow();
    }
  }

  // `| name(args) | …`; `start_inline` reads a first filter without a bar
  // (`{% filter upper %}`). Returns `input` when no filter follows.
  ExprPtr parse_filter_chain(ExprPtr input, bool start_inline) {
    Chain chain(*this);
    while (is_op("|") || start_inline) {
      if (!start_inline) advance();
      start_inline = false;
      const Token& name = expect_name();
      const FilterFunction function = env_.filter(name.text);
      // Recorded with the softness in force now; the node below is built all the same, with a null
      // function.
      if (!function) unresolved_.push_back({name.text, name.line, true, soft_});
      auto node = node_at<FilterExpr>(name.line, std::move(input), name.text, function);
      if (is_op("(")) node->args = parse_call_args();
      // The new filter becomes the input of the next, so `x|a|b` applies `a` first and `b` to its
      // result.
      input = std::move(node);
      chain.grow();
    }
    return input;
  }

  // Starts on `is`. An argument may follow without parentheses, but only one primary with its
  // postfixes: `x is divisibleby 3 + 1` tests against 3 and then adds 1 to the result. `else`,
  // `or` and `and` are not taken as arguments, so `a is defined and b` works.
  ExprPtr parse_test(ExprPtr input) {
    const int line = advance().line;
    const bool negated = skip_name("not");
    const Token& name = expect_name();
    const TestFunction function = env_.test(name.text);
    if (!function) unresolved_.push_back({name.text, name.line, false, soft_});
    auto node = node_at<TestExpr>(line, std::move(input), name.text, function, negated);
    const Token& next = current();
    if (is_op("(")) {
      node->args = parse_call_args();
    } else if ((next.kind == K::name || next.kind == K::string || next.kind == K::integer ||
                next.kind == K::floating || (next.kind == K::op && (next.text == "[" || next.text == "{"))) &&
               !is_name("else") && !is_name("or") && !is_name("and")) {
      if (is_name("is")) fail("You cannot chain multiple tests with is");
      // `parse_primary` is called directly here, without the level that `parse_unary` would count.
      Nesting nesting(*this);
      node->args.positional.push_back(parse_postfix(parse_primary()));
    }
    return node;
  }

  CompiledTemplate& out_;
  const Environment& env_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  // Keys are views, so the name text must stay in place for the whole parse.
  std::unordered_map<std::string_view, int> symbols_;
  std::vector<Unresolved> unresolved_;
  // Macros whose bodies are being parsed, outermost first.
  std::vector<MacroStmt*> macros_;
  // Shared by `Nesting` and `Chain`, so deep brackets and long operator chains count against the
  // same bound.
  std::size_t nesting_ = 0;
  std::size_t loop_depth_ = 0;
  // Copied into each missing name as it is recorded; changing it later does not affect names
  // already recorded.
  bool soft_ = false;
};

}  // namespace

// The source is stored first and the parser reads that stored text, not the argument. The symbol
// table keeps views of names that outlive the parser and its tokens, so `source` must not change
// once parsing has begun. On failure the exception leaves here and the half-built template is
// freed.
std::shared_ptr<CompiledTemplate> parse_template(std::string_view source, const Environment& environment) {
  auto compiled = std::make_shared<CompiledTemplate>();
  compiled->source = normalize_template_source(source);
  compiled->environment = environment;
  Parser(*compiled, environment).run();
  return compiled;
}

}  // namespace velumi::llm::jinja
