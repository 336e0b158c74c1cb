#pragma once
// The tree a template compiles to: expressions that evaluate to values and
// statements that write output. Each node knows its template line; the
// interpreter (interpreter.cpp) gives every node its `eval` or `exec`.
// Names are resolved to symbol numbers of the template when parsing, so
// scopes compare numbers, not texts.

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/jinja/environment.h"
#include "llm/jinja/value.h"

namespace velumi::llm::jinja {

class RenderState;

struct Expr {
  explicit Expr(int line) : line(line) {}
  virtual ~Expr() = default;
  virtual Value eval(RenderState& state) const = 0;
  int line;
};
using ExprPtr = std::unique_ptr<Expr>;

// The arguments written in a call, a filter or a test.
struct ArgExprs {
  std::vector<ExprPtr> positional;
  std::vector<std::pair<std::string_view, ExprPtr>> keywords;
  ExprPtr star;       // *args
  ExprPtr star_star;  // **kwargs

  bool empty() const { return positional.empty() && keywords.empty() && !star && !star_star; }
};

struct ConstExpr final : Expr {
  ConstExpr(int line, Value value) : Expr(line), value(std::move(value)) {}
  Value eval(RenderState& state) const override;
  Value value;
};

struct NameExpr final : Expr {
  NameExpr(int line, std::string_view name, int symbol) : Expr(line), name(name), symbol(symbol) {}
  Value eval(RenderState& state) const override;
  std::string_view name;
  int symbol;
};

struct ListExpr final : Expr {
  ListExpr(int line, bool tuple) : Expr(line), tuple(tuple) {}
  Value eval(RenderState& state) const override;
  std::vector<ExprPtr> items;
  bool tuple;
};

struct DictExpr final : Expr {
  using Expr::Expr;
  Value eval(RenderState& state) const override;
  std::vector<std::pair<ExprPtr, ExprPtr>> entries;
};

// `a.b`
struct AttrExpr final : Expr {
  AttrExpr(int line, ExprPtr object, std::string_view name) : Expr(line), object(std::move(object)), name(name) {}
  Value eval(RenderState& state) const override;
  ExprPtr object;
  std::string_view name;
};

// `a[b]` and `a.0`
struct ItemExpr final : Expr {
  ItemExpr(int line, ExprPtr object, ExprPtr index) : Expr(line), object(std::move(object)), index(std::move(index)) {}
  Value eval(RenderState& state) const override;
  ExprPtr object;
  ExprPtr index;
};

// `a[start:stop:step]`; absent parts are null.
struct SliceExpr final : Expr {
  using Expr::Expr;
  Value eval(RenderState& state) const override;
  ExprPtr object;
  ExprPtr start;
  ExprPtr stop;
  ExprPtr step;
};

struct CallExpr final : Expr {
  CallExpr(int line, ExprPtr callee);
  Value eval(RenderState& state) const override;
  ExprPtr callee;
  // The callee when it is `value.name`: a method call.
  const AttrExpr* method = nullptr;
  ArgExprs args;
};

// `input | name(args)`; `input` is null inside `{% filter %}` blocks, where
// the block's output is the input. `function` is null for a filter the
// environment lacks inside a conditional (it fails only when run).
struct FilterExpr final : Expr {
  FilterExpr(int line, ExprPtr input, std::string_view name, FilterFunction function)
      : Expr(line), input(std::move(input)), name(name), function(function) {}
  Value eval(RenderState& state) const override;
  // This filter on `input`.
  Value apply(RenderState& state, const Value& input) const;
  // The whole chain of a filter block on the block's output (the innermost
  // filter's input).
  Value apply_chain(RenderState& state, const Value& block_output) const;
  ExprPtr input;
  std::string_view name;
  FilterFunction function;
  ArgExprs args;
};

// `input is [not] name(args)`
struct TestExpr final : Expr {
  TestExpr(int line, ExprPtr input, std::string_view name, TestFunction function, bool negated)
      : Expr(line), input(std::move(input)), name(name), function(function), negated(negated) {}
  Value eval(RenderState& state) const override;
  ExprPtr input;
  std::string_view name;
  TestFunction function;
  bool negated;
  ArgExprs args;
};

enum class UnaryOp : std::uint8_t { negate, plus, logical_not };

struct UnaryExpr final : Expr {
  UnaryExpr(int line, UnaryOp op, ExprPtr operand) : Expr(line), op(op), operand(std::move(operand)) {}
  Value eval(RenderState& state) const override;
  UnaryOp op;
  ExprPtr operand;
};

enum class BinaryOp : std::uint8_t { add, subtract, multiply, divide, floor_divide, modulo, power, concat, logical_and, logical_or };

struct BinaryExpr final : Expr {
  BinaryExpr(int line, BinaryOp op, ExprPtr left, ExprPtr right)
      : Expr(line), op(op), left(std::move(left)), right(std::move(right)) {}
  Value eval(RenderState& state) const override;
  BinaryOp op;
  ExprPtr left;
  ExprPtr right;
};

enum class CompareOp : std::uint8_t { eq, ne, lt, le, gt, ge, in, not_in };

// `a < b <= c`: each pair compared, as in Python.
struct CompareExpr final : Expr {
  CompareExpr(int line, ExprPtr first) : Expr(line), first(std::move(first)) {}
  Value eval(RenderState& state) const override;
  ExprPtr first;
  std::vector<std::pair<CompareOp, ExprPtr>> rest;
};

// `then if test else otherwise`; without `else` the result is undefined.
struct CondExpr final : Expr {
  using Expr::Expr;
  Value eval(RenderState& state) const override;
  ExprPtr test;
  ExprPtr then;
  ExprPtr otherwise;
};

// What `set`, `for` and `with` assign to.
struct Target {
  enum class Kind : std::uint8_t { name, tuple, attribute };
  Kind kind = Kind::name;
  int symbol = -1;              // name; attribute: the namespace's name
  std::string_view name;        // name; attribute: the namespace's name
  std::string_view attribute;   // attribute
  std::vector<Target> items;    // tuple
  int line = 0;
};

enum class Flow : std::uint8_t { normal, break_loop, continue_loop };

struct Stmt {
  explicit Stmt(int line) : line(line) {}
  virtual ~Stmt() = default;
  virtual Flow exec(RenderState& state) const = 0;
  int line;
};
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

Flow exec_body(RenderState& state, const Body& body);

struct TextStmt final : Stmt {
  TextStmt(int line, std::string_view text) : Stmt(line), text(text) {}
  Flow exec(RenderState& state) const override;
  std::string_view text;
};

struct OutputStmt final : Stmt {
  OutputStmt(int line, ExprPtr expr) : Stmt(line), expr(std::move(expr)) {}
  Flow exec(RenderState& state) const override;
  ExprPtr expr;
};

struct IfStmt final : Stmt {
  using Stmt::Stmt;
  Flow exec(RenderState& state) const override;
  std::vector<std::pair<ExprPtr, Body>> branches;  // if, then each elif
  Body otherwise;
};

struct ForStmt final : Stmt {
  using Stmt::Stmt;
  Flow exec(RenderState& state) const override;
  // One pass over `items` at loop depth `depth` (recursive loops call it
  // again through `loop(…)`).
  void run(RenderState& state, const Value& items, std::size_t depth) const;
  Target target;
  ExprPtr iterable;
  ExprPtr filter;  // `for x in xs if filter`
  Body body;
  Body otherwise;
  bool recursive = false;
  int loop_symbol = -1;
};

struct SetStmt final : Stmt {
  using Stmt::Stmt;
  Flow exec(RenderState& state) const override;
  Target target;
  ExprPtr value;
};

// `{% set x | filters %}…{% endset %}`
struct SetBlockStmt final : Stmt {
  using Stmt::Stmt;
  Flow exec(RenderState& state) const override;
  Target target;
  Body body;
  ExprPtr filter;  // a chain of FilterExpr whose innermost input is null
};

struct MacroParam {
  std::string_view name;
  int symbol;
  ExprPtr default_value;  // null when required
};

struct MacroStmt final : Stmt {
  using Stmt::Stmt;
  Flow exec(RenderState& state) const override;
  std::string_view name;
  int symbol = -1;
  std::vector<MacroParam> params;
  Body body;
  bool uses_varargs = false;
  bool uses_kwargs = false;
  int varargs_symbol = -1;
  int kwargs_symbol = -1;
};

struct WithStmt final : Stmt {
  using Stmt::Stmt;
  Flow exec(RenderState& state) const override;
  std::vector<std::pair<Target, ExprPtr>> assignments;
  Body body;
};

struct FilterBlockStmt final : Stmt {
  using Stmt::Stmt;
  Flow exec(RenderState& state) const override;
  Body body;
  ExprPtr filter;  // a chain of FilterExpr whose innermost input is null
};

struct LoopControlStmt final : Stmt {
  LoopControlStmt(int line, Flow flow) : Stmt(line), flow(flow) {}
  Flow exec(RenderState&) const override { return flow; }
  Flow flow;
};

// A compiled template: the normalised source the tree points into, the
// tree, and the names its symbols stand for.
struct CompiledTemplate {
  std::string source;
  Body body;
  std::vector<std::string_view> symbols;
  Environment environment;
};

}  // namespace velumi::llm::jinja
