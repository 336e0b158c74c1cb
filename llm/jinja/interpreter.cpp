// Evaluation of the template tree: `eval` of every expression, `exec` of
// every statement, the scopes Jinja2 gives loops, macros and `with` blocks,
// and the objects a render makes (macros, loop state).

#include <algorithm>

#include "llm/jinja/ast.h"
#include "llm/jinja/builtins.h"
#include "llm/jinja/object.h"
#include "llm/jinja/operators.h"
#include "llm/jinja/python_methods.h"
#include "llm/jinja/render_state.h"

namespace velumi::llm::jinja {
namespace {

// ---- objects made while rendering -----------------------------------------

class Macro final : public Object {
 public:
  Macro(const MacroStmt& definition, std::weak_ptr<Scope> scope) : definition_(definition), scope_(std::move(scope)) {}

  std::string_view type_name() const override { return "Macro"; }
  void append_repr(std::string& out, std::size_t, std::size_t) const override {
    out += fmt::format("<Macro '{}'>", definition_.name);
  }
  bool is_callable() const override { return true; }
  Value call(RenderState& state, CallArgs& args) override;

 private:
  // Refers into the template tree, so a macro value must not be used once the compiled template
  // that holds this node is gone.
  const MacroStmt& definition_;
  // The scope the macro was defined in; weak, since that scope holds the
  // macro. A macro that outlives it sees the template's top level.
  std::weak_ptr<Scope> scope_;
};

// State behind the `loop` variable. ForStmt::run makes one for the whole loop and moves index_
// forward, so a template that stores `loop` sees the index change with later iterations. It must
// be owned by a shared_ptr, because get_attr calls shared_from_this().
class LoopState final : public Object, public std::enable_shared_from_this<LoopState> {
 public:
  LoopState(const ForStmt& loop, Value items, std::size_t depth, std::weak_ptr<Scope> scope)
      : loop_(loop), items_value_(std::move(items)), items_(items_value_.as_list().items), depth_(depth),
        scope_(std::move(scope)) {}

  std::string_view type_name() const override { return "LoopContext"; }
  void append_repr(std::string& out, std::size_t, std::size_t) const override {
    // Counts from one like loop.index: the second of five items prints <LoopContext 2/5>.
    out += fmt::format("<LoopContext {}/{}>", index_ + 1, items_.size());
  }
  Value get_attr(std::string_view name) const override;
  bool is_callable() const override { return loop_.recursive; }
  Value call(RenderState& state, CallArgs& args) override;

  std::size_t index_ = 0;
  // The arguments of the latest changed() call. changed_called_ is kept apart from them so that a
  // first call without arguments still counts as a change.
  std::vector<Value> last_changed_;
  bool changed_called_ = false;

 private:
  static Value cycle(RenderState& state, const Value& self, CallArgs& args);
  static Value changed(RenderState& state, const Value& self, CallArgs& args);

  const ForStmt& loop_;
  // The items, owned: a template may keep `loop` after the loop ends.
  Value items_value_;
  // Bound to the list inside items_value_, so it must stay declared after that member: members are
  // initialised in the order of their declaration.
  const std::vector<Value>& items_;
  std::size_t depth_;
  // The scope around the loop, not the one of an iteration; a recursive call runs its items in it.
  std::weak_ptr<Scope> scope_;
};

Value LoopState::get_attr(std::string_view name) const {
  // Signed copies keep the subtractions below from wrapping. With 3 items and index_ 0, index is
  // 1, revindex is 3 and revindex0 is 2.
  const auto n = static_cast<std::int64_t>(items_.size());
  const auto i = static_cast<std::int64_t>(index_);
  if (name == "index") return Value(i + 1);
  if (name == "index0") return Value(i);
  if (name == "revindex") return Value(n - i);
  if (name == "revindex0") return Value(n - i - 1);
  if (name == "first") return Value(i == 0);
  if (name == "last") return Value(i == n - 1);
  if (name == "length") return Value(n);
  if (name == "depth") return Value(static_cast<std::int64_t>(depth_));
  if (name == "depth0") return Value(static_cast<std::int64_t>(depth_) - 1);
  if (name == "previtem") return i > 0 ? items_[index_ - 1] : Value::undefined("there is no previous item");
  if (name == "nextitem") return i + 1 < n ? items_[index_ + 1] : Value::undefined("there is no next item");
  // get_attr is const, but changed() writes to the loop state, hence the cast. The Function keeps
  // this object as its bound self, so a stored `loop.cycle` still works after the loop.
  auto self = std::const_pointer_cast<LoopState>(shared_from_this());
  if (name == "cycle") return Value::object(std::make_shared<Function>("cycle", cycle, Value::object(self)));
  if (name == "changed") return Value::object(std::make_shared<Function>("changed", changed, Value::object(self)));
  return Object::get_attr(name);
}

Value LoopState::cycle(RenderState&, const Value& self, CallArgs& args) {
  // Has to come before the modulo below, which would otherwise divide by zero.
  if (args.positional.empty()) template_error("no items for cycling given");
  const auto& loop = static_cast<const LoopState&>(self.as_object());
  // With two arguments, index_ 0, 1, 2, 3 gives the first, second, first, second.
  return args.positional[loop.index_ % args.positional.size()];
}

Value LoopState::changed(RenderState&, const Value& self, CallArgs& args) {
  auto& loop = static_cast<LoopState&>(self.as_object());
  // The sizes are compared first because std::equal reads as many elements of last_changed_ as
  // there are arguments. The first call in a loop returns true.
  const bool same = loop.changed_called_ && loop.last_changed_.size() == args.positional.size() &&
                    std::equal(args.positional.begin(), args.positional.end(), loop.last_changed_.begin(), equals);
  loop.changed_called_ = true;
  loop.last_changed_ = args.positional;
  return Value(!same);
}

// `loop(items)` in a recursive loop: runs the same ForStmt over new items, one level deeper, and
// hands back the text it wrote as a string. The nested run makes its own LoopState, so the index
// and changed() state of this one stay as they are.
Value LoopState::call(RenderState& state, CallArgs& args) {
  if (!loop_.recursive) return Object::call(state, args);
  if (args.positional.size() != 1 || !args.keywords.empty()) template_error("loop() takes exactly one argument");
  const auto guard = state.enter_call();
  std::shared_ptr<Scope> scope = scope_.lock();
  if (!scope) template_error("a recursive loop was called after it ended");
  const Value items = iteration_list(state, args.positional.front());
  std::string buffer;
  // with_scope makes the loop's enclosing scope current before run() reads it as the parent.
  // Without it the nested iterations would see the variables of the calling iteration.
  state.capture(buffer, [&] { state.with_scope(scope, [&] { loop_.run(state, items, depth_ + 1); }); });
  return Value(std::move(buffer));
}

// ---- helpers --------------------------------------------------------------

CallArgs evaluate_args(RenderState& state, const ArgExprs& exprs) {
  // Positional arguments are evaluated first, then the * list, the named keywords and the ** map.
  // A name given twice is not caught here; Macro::call rejects it when it belongs to a parameter.
  CallArgs args;
  args.positional.reserve(exprs.positional.size());
  for (const ExprPtr& e : exprs.positional) args.positional.push_back(e->eval(state));
  if (exprs.star) {
    const Value extra = iteration_list(state, exprs.star->eval(state));
    args.positional.insert(args.positional.end(), extra.as_list().items.begin(), extra.as_list().items.end());
  }
  args.keywords.reserve(exprs.keywords.size());
  for (const auto& [name, e] : exprs.keywords) args.keywords.emplace_back(name, e->eval(state));
  if (exprs.star_star) {
    // The map stays alive in the template's constants or the render; keep
    // it here so its keys outlive the call.
    const Value extra = exprs.star_star->eval(state);
    if (!extra.is_map()) template_error("argument after ** must be a mapping, not {}", extra.python_type_name());
    state.keep_alive(extra);
    for (const auto& [key, value] : extra.as_map().entries) {
      if (!key.is_string()) template_error("keywords must be strings");
      args.keywords.emplace_back(key.as_string(), value);
    }
  }
  return args;
}

Value call_value(RenderState& state, const Value& callee, CallArgs& args) {
  // Tested first so that calling an unknown name reports the name as undefined, not as an object
  // that can't be called.
  if (callee.is_undefined()) undefined_error(callee);
  if (callee.is_object() && callee.as_object().is_callable()) return callee.as_object().call(state, args);
  template_error("'{}' object is not callable", callee.python_type_name());
}

void assign_target(RenderState& state, const Target& target, const Value& value) {
  switch (target.kind) {
    case Target::Kind::name:
      state.assign(target.symbol, value);
      return;
    case Target::Kind::tuple: {
      const Value items = iteration_list(state, value);
      // Both length checks come before the first assignment, so a mismatch binds no name at this
      // level. Targets may nest: for `a, (b, c)` the recursion unpacks the second item in turn.
      const auto& list = items.as_list().items;
      if (list.size() > target.items.size())
        template_error("too many values to unpack (expected {})", target.items.size());
      if (list.size() < target.items.size())
        template_error("not enough values to unpack (expected {}, got {})", target.items.size(), list.size());
      for (std::size_t i = 0; i < list.size(); ++i) assign_target(state, target.items[i], list[i]);
      return;
    }
    case Target::Kind::attribute: {
      // Changes the namespace object itself and not a scope, so a value set on it inside a loop is
      // still there after the iteration's scope has gone.
      const Value ns = state.lookup(target.symbol, target.name);
      auto* object = ns.is_object() ? dynamic_cast<Namespace*>(&ns.as_object()) : nullptr;
      if (!object) template_error("cannot assign attribute on non-namespace object");
      object->attributes.set(Value(target.attribute), value);
      return;
    }
  }
}

// Compares one pair of a chain. Equality and membership take operands of any kind; the four
// orderings treat numbers apart from all else.
bool compare_pair(CompareOp op, const Value& a, const Value& b) {
  switch (op) {
    case CompareOp::eq: return equals(a, b);
    case CompareOp::ne: return !equals(a, b);
    case CompareOp::in: return contains(b, a);
    case CompareOp::not_in: return !contains(b, a);
    default: break;
  }
  if (a.is_number() && b.is_number()) {
    // Python's order of numbers; NaN is neither below nor above anything.
    if (!a.is_float() && !b.is_float()) {
      // Two integers are compared as integers, since a double can't tell 9007199254740992 from
      // 9007199254740993.
      const auto x = a.as_int();
      const auto y = b.as_int();
      return op == CompareOp::lt ? x < y : op == CompareOp::le ? x <= y : op == CompareOp::gt ? x > y : x >= y;
    }
    const double x = a.as_float();
    const double y = b.as_float();
    return op == CompareOp::lt ? x < y : op == CompareOp::le ? x <= y : op == CompareOp::gt ? x > y : x >= y;
  }
  // Other types have only less_than, so the rest derive from it: a <= b is "not b < a". That holds
  // only where one of a < b, a == b, a > b is true, which is why numbers, with NaN among them, are
  // dealt with above.
  switch (op) {
    case CompareOp::lt: return less_than(a, b);
    case CompareOp::le: return !less_than(b, a);
    case CompareOp::gt: return less_than(b, a);
    default: return !less_than(a, b);
  }
}

}  // namespace

// ---- RenderState ----------------------------------------------------------

RenderState::RenderState(const CompiledTemplate& compiled, const Map& variables, std::string& out)
    : compiled_(compiled),
      variables_(variables),
      limits_(compiled.environment.limits()),
      out_(&out),
      root_(std::make_shared<Scope>(nullptr)),
      scope_(root_) {}

RenderState::~RenderState() {
  // Break cycles made through namespaces (`ns.self = ns`).
  for (const auto& ns : namespaces_) ns->attributes.entries.clear();
}

const Environment& RenderState::environment() const { return compiled_.environment; }

// Scopes are searched by symbol from the innermost outwards; the name serves only for the render's
// variables, the globals and the message. An undefined result is not stored, so each later lookup
// of that name searches again.
Value RenderState::lookup(int symbol, std::string_view name) const {
  for (const Scope* scope = scope_.get(); scope; scope = scope->parent.get())
    if (const Value* found = scope->find_local(symbol)) return *found;
  // Variables and globals are looked up once, then kept at the top level
  // (a top-level `set` of the same name replaces them there).
  Value found;
  // A render variable hides a global of the same name, even when its value is undefined, because
  // the global is then not tried.
  if (const Value* variable = variables_.find(name))
    found = *variable;
  else
    found = builtin_global(name);
  if (found.is_undefined()) return Value::undefined(fmt::format("'{}' is undefined", name));
  root_->set(symbol, found);
  return found;
}

// Tests a size without charging any work for it; made_string does both.
void RenderState::check_string(std::size_t bytes) const {
  if (bytes > limits_.max_output_bytes)
    template_error("a string of {} bytes exceeds the limit of {} bytes", bytes, limits_.max_output_bytes);
}

void RenderState::check_list(std::size_t items) const {
  if (items > limits_.max_list_length)
    template_error("a list of {} items exceeds the limit of {} items", items, limits_.max_list_length);
}

void RenderState::made_string(std::size_t bytes) {
  check_string(bytes);
  // Work grows with size, a unit for each 4 bytes: 4096 bytes cost 1024, and a string under 4
  // bytes costs nothing here.
  work_ += bytes / 4;
  if (work_ > limits_.max_work) work_exhausted();
}

void RenderState::made_list(std::size_t items, std::size_t item_bytes) {
  // The count is bounded before it is multiplied. 10 items of 32 bytes each then add 10 * 8 = 80
  // units.
  check_list(items);
  work_ += items * (item_bytes / 4);
  if (work_ > limits_.max_work) work_exhausted();
}

void RenderState::loop_iteration() {
  // One counter serves the whole render, so nested loops add up: 100 outer passes with 100 inner
  // ones each count as 100 + 10000 = 10100.
  if (++iterations_ > limits_.max_loop_iterations)
    template_error("loops ran more than {} iterations", limits_.max_loop_iterations);
}

RenderState::CallGuard RenderState::enter_call() {
  // Checked before the increment, so a refused call leaves the depth as it was. With a limit of N,
  // N calls can be open at once. Callers hold the returned guard in a local until their body has
  // finished.
  if (call_depth_ >= limits_.max_call_depth)
    template_error("macro calls and recursive loops nest more than {} deep", limits_.max_call_depth);
  ++call_depth_;
  return CallGuard{*this};
}

void RenderState::output_too_large() const {
  template_error("the output exceeds the limit of {} bytes", limits_.max_output_bytes);
}

void RenderState::work_exhausted() const { template_error("the template did more work than allowed"); }

// ---- expressions ----------------------------------------------------------

Value ConstExpr::eval(RenderState& state) const {
  state.step();
  return value;
}

Value NameExpr::eval(RenderState& state) const {
  state.step();
  return state.lookup(symbol, name);
}

Value ListExpr::eval(RenderState& state) const {
  state.step();
  std::vector<Value> values;
  values.reserve(items.size());
  for (const ExprPtr& item : items) values.push_back(item->eval(state));
  return make_list(state, std::move(values), tuple);
}

Value DictExpr::eval(RenderState& state) const {
  state.step();
  Map map;
  map.entries.reserve(entries.size());
  for (const auto& [key_expr, value_expr] : entries) {
    Value key = key_expr->eval(state);
    // Mutable containers can't be keys, as in Python; a tuple can. The check runs before the
    // entry's value is evaluated.
    if ((key.is_list() && !key.is_tuple()) || key.is_map())
      template_error("unhashable type: '{}'", key.python_type_name());
    map.set(std::move(key), value_expr->eval(state));
  }
  state.made_list(map.size());
  return Value::map(std::move(map));
}

Value AttrExpr::eval(RenderState& state) const {
  state.step();
  const Value obj = object->eval(state);
  // Set only after the operand has been evaluated, because nodes inside it store their own lines.
  // An error in the lookup then belongs to this expression's line. The other expressions follow
  // the same order.
  state.line = line;
  return get_attribute(state, obj, name);
}

Value ItemExpr::eval(RenderState& state) const {
  state.step();
  const Value obj = object->eval(state);
  const Value key = index->eval(state);
  state.line = line;
  return get_item(state, obj, key);
}

Value SliceExpr::eval(RenderState& state) const {
  state.step();
  const Value obj = object->eval(state);
  // An omitted part is passed on as a default Value, and slice() decides what it means.
  const Value from = start ? start->eval(state) : Value();
  const Value to = stop ? stop->eval(state) : Value();
  const Value by = step ? step->eval(state) : Value();
  state.line = line;
  return slice(state, obj, from, to, by);
}

// Whether the call has the form `value.method(…)` is settled once here instead of at each
// evaluation. The cast reads the member callee, since callee_expr is already moved from. method
// points into the node that callee owns.
CallExpr::CallExpr(int line, ExprPtr callee_expr)
    : Expr(line), callee(std::move(callee_expr)), method(dynamic_cast<const AttrExpr*>(callee.get())) {}

Value CallExpr::eval(RenderState& state) const {
  state.step();
  // `value.method(…)`: Python's methods are called without making a bound
  // method first.
  if (const AttrExpr* attr = method) {
    const Value receiver = attr->object->eval(state);
    CallArgs call_args = evaluate_args(state, args);
    state.line = line;
    if (state.environment().python_methods() && (receiver.is_string() || receiver.is_list() || receiver.is_map())) {
      Value result;
      // When there is no such Python method the call falls through to an ordinary attribute, so a
      // callable stored in a map under that name can still be called.
      if (call_python_method(state, receiver, attr->name, call_args, result)) return result;
    }
    const Value function = get_attribute(state, receiver, attr->name);
    return call_value(state, function, call_args);
  }
  const Value function = callee->eval(state);
  CallArgs call_args = evaluate_args(state, args);
  state.line = line;
  return call_value(state, function, call_args);
}

Value FilterExpr::eval(RenderState& state) const {
  state.step();
  return apply(state, input->eval(state));
}

// Kept apart from eval so that apply_chain can pass in a value that does not come from the input
// expression.
Value FilterExpr::apply(RenderState& state, const Value& value) const {
  CallArgs call_args = evaluate_args(state, args);
  state.line = line;
  // An unknown filter fails when it is reached, not earlier: a template that names one in a branch
  // not taken still renders.
  if (!function) template_error("No filter named '{}'.", name);
  return function(state, value, call_args);
}

// Applies the filters of a filter block or set block from the inside out. For `trim|upper` the
// outer node is upper and its input is trim, whose own input is null: trim gets the block's text
// and upper gets the result. The cast relies on each input in such a chain being a FilterExpr.
Value FilterExpr::apply_chain(RenderState& state, const Value& block_output) const {
  if (!input) return apply(state, block_output);
  return apply(state, static_cast<const FilterExpr&>(*input).apply_chain(state, block_output));
}

Value TestExpr::eval(RenderState& state) const {
  state.step();
  const Value value = input->eval(state);
  CallArgs call_args = evaluate_args(state, args);
  state.line = line;
  if (!function) template_error("No test named '{}'.", name);
  // The inequality acts as an exclusive or: it flips the result for `is not` and leaves it alone
  // for `is`.
  return Value(function(state, value, call_args) != negated);
}

Value UnaryExpr::eval(RenderState& state) const {
  state.step();
  const Value value = operand->eval(state);
  state.line = line;
  switch (op) {
    case UnaryOp::negate: return negate(value);
    case UnaryOp::plus: return unary_plus(value);
    case UnaryOp::logical_not: return Value(!value.truthy());
  }
  return {};
}

Value BinaryExpr::eval(RenderState& state) const {
  state.step();
  Value a = left->eval(state);
  // As in Python, `and` and `or` return one of the operands and not a boolean, and skip the right
  // side when the left decides: `'' or 'x'` is 'x'.
  if (op == BinaryOp::logical_and) return a.truthy() ? right->eval(state) : a;
  if (op == BinaryOp::logical_or) return a.truthy() ? a : right->eval(state);
  const Value b = right->eval(state);
  state.line = line;
  if (op == BinaryOp::concat) return concat(state, a, b);
  return arithmetic(state, op, a, b);
}

Value CompareExpr::eval(RenderState& state) const {
  state.step();
  Value a = first->eval(state);
  for (const auto& [op, expr] : rest) {
    Value b = expr->eval(state);
    state.line = line;
    if (!compare_pair(op, a, b)) return Value(false);
    // The right operand becomes the left one of the next pair, so it is evaluated once. `1 < 2 <
    // 3` tests 1 < 2 and then 2 < 3; `3 < 2 < x` stops at the first pair and never looks up x.
    a = std::move(b);
  }
  return Value(true);
}

Value CondExpr::eval(RenderState& state) const {
  state.step();
  if (test->eval(state).truthy()) return then->eval(state);
  if (otherwise) return otherwise->eval(state);
  // A missing else is no error in itself; the message appears only if the undefined value is used
  // in a way that fails.
  return Value::undefined(
      fmt::format("the inline if-expression on line {} evaluated to false and no else section was defined.", line));
}

// ---- statements -----------------------------------------------------------

Flow exec_body(RenderState& state, const Body& body) {
  for (const StmtPtr& stmt : body) {
    const Flow flow = stmt->exec(state);
    // Passes break and continue upwards without running the rest of the body, until ForStmt::run
    // receives them.
    if (flow != Flow::normal) return flow;
  }
  return Flow::normal;
}

Flow TextStmt::exec(RenderState& state) const {
  state.step();
  state.write(text);
  return Flow::normal;
}

Flow OutputStmt::exec(RenderState& state) const {
  state.step();
  state.line = line;
  const Value value = expr->eval(state);
  if (value.is_string()) {
    state.write(value.as_string());
  } else {
    // Appends straight to the current output and so bypasses write(). The limit bounds the text
    // while it grows, and check_output() then tests the total.
    value.append_str(state.output(), state.string_limit());
    state.check_output();
  }
  return Flow::normal;
}

Flow IfStmt::exec(RenderState& state) const {
  state.step();
  state.line = line;
  // Tests run in order and stop at the first true one. The chosen body gets no scope of its own,
  // so what it sets remains after the `if`.
  for (const auto& [test, body] : branches)
    if (test->eval(state).truthy()) return exec_body(state, body);
  return exec_body(state, otherwise);
}

Flow ForStmt::exec(RenderState& state) const {
  state.step();
  state.line = line;
  const Value items = iteration_list(state, iterable->eval(state));
  run(state, items, 1);
  return Flow::normal;
}

// Runs the loop over an already made list, for exec at depth 1 and for LoopState::call at greater
// depths. The current scope on entry becomes the parent of each scope made here.
void ForStmt::run(RenderState& state, const Value& items, std::size_t depth) const {
  const std::shared_ptr<Scope> parent = state.scope();
  Value sequence_value = items;
  if (filter) {
    std::vector<Value> filtered;
    for (const Value& item : items.as_list().items) {
      // Filtering is charged as iterations too: 10 items of which 4 pass count 10 here and 4
      // below, 14 in all.
      state.loop_iteration();
      const bool keep = state.with_scope(std::make_shared<Scope>(parent), [&] {
        assign_target(state, target, item);
        return filter->eval(state).truthy();
      });
      if (keep) filtered.push_back(item);
    }
    // The whole filter runs before the first body, so loop.length, loop.last and loop.nextitem
    // refer to the items that were kept.
    sequence_value = make_list(state, std::move(filtered));
  }
  // Points into sequence_value, so it is taken only after the filter has replaced that value,
  // which must not change again while the loop runs.
  const std::vector<Value>* sequence = &sequence_value.as_list().items;
  // Covers both an empty iterable and a filter that rejected every item.
  if (sequence->empty()) {
    state.with_scope(std::make_shared<Scope>(parent), [&] { return exec_body(state, otherwise); });
    return;
  }
  // Made once, outside the iterations, because changed() has to remember its arguments from one
  // iteration to the next.
  auto loop = std::make_shared<LoopState>(*this, sequence_value, depth, parent);
  const Value loop_value = Value::object(loop);
  for (std::size_t i = 0; i < sequence->size(); ++i) {
    state.loop_iteration();
    loop->index_ = i;
    // Each iteration starts from the enclosing scope again: what the body
    // sets lasts until the iteration ends.
    auto scope = std::make_shared<Scope>(parent);
    const Flow flow = state.with_scope(std::move(scope), [&] {
      state.assign(loop_symbol, loop_value);
      assign_target(state, target, (*sequence)[i]);
      return exec_body(state, body);
    });
    // A continue needs no case of its own: exec_body has already left the body, and the next
    // iteration starts as usual.
    if (flow == Flow::break_loop) break;
  }
}

Flow SetStmt::exec(RenderState& state) const {
  state.step();
  state.line = line;
  assign_target(state, target, value->eval(state));
  return Flow::normal;
}

Flow SetBlockStmt::exec(RenderState& state) const {
  state.step();
  std::string buffer;
  Flow flow = Flow::normal;
  state.capture(buffer, [&] { flow = exec_body(state, body); });
  // A break or continue inside the block leaves before the target is assigned, and the captured
  // text is discarded.
  if (flow != Flow::normal) return flow;
  Value value(std::move(buffer));
  state.line = line;
  if (filter) value = static_cast<const FilterExpr&>(*filter).apply_chain(state, value);
  assign_target(state, target, value);
  return Flow::normal;
}

Flow MacroStmt::exec(RenderState& state) const {
  state.step();
  // Only binds the name; the body runs when the macro is called. Each time the statement runs it
  // makes a new Macro tied to the scope current at that moment.
  state.assign(symbol, Value::object(std::make_shared<Macro>(*this, state.scope())));
  return Flow::normal;
}

// Binds the arguments in a new scope under the defining scope, not the caller's, then runs the
// body and returns its output as a string. The argument values are moved out, so args can't be
// used again after the call.
Value Macro::call(RenderState& state, CallArgs& args) {
  const MacroStmt& m = definition_;
  const auto guard = state.enter_call();
  std::shared_ptr<Scope> parent = scope_.lock();
  if (!parent) parent = state.root();
  auto scope = std::make_shared<Scope>(parent);
  // Marks the parameters already bound. This is how `m(1, a=2)` is refused when a is the first
  // parameter, and how the default loop below knows what is left.
  std::vector<bool> given(m.params.size(), false);
  std::vector<Value> extra_positional;
  Map extra_keywords;
  for (std::size_t i = 0; i < args.positional.size(); ++i) {
    if (i < m.params.size()) {
      scope->set(m.params[i].symbol, std::move(args.positional[i]));
      given[i] = true;
    } else if (m.uses_varargs) {
      extra_positional.push_back(std::move(args.positional[i]));
    } else {
      template_error("macro '{}' takes not more than {} argument(s)", m.name, m.params.size());
    }
  }
  for (auto& [name, value] : args.keywords) {
    const auto it = std::find_if(m.params.begin(), m.params.end(), [&](const MacroParam& p) { return p.name == name; });
    if (it != m.params.end()) {
      const auto i = static_cast<std::size_t>(it - m.params.begin());
      if (given[i]) template_error("macro '{}' got multiple values for argument '{}'", m.name, name);
      scope->set(it->symbol, std::move(value));
      given[i] = true;
    } else if (m.uses_kwargs) {
      extra_keywords.set(Value(name), std::move(value));
    } else {
      template_error("macro '{}' takes no keyword argument '{}'", m.name, name);
    }
  }
  // Bound even when nothing extra was passed, so the body then sees an empty tuple and not an
  // undefined name.
  if (m.uses_varargs) scope->set(m.varargs_symbol, make_list(state, std::move(extra_positional), true));
  if (m.uses_kwargs) scope->set(m.kwargs_symbol, Value::map(std::move(extra_keywords)));
  std::string buffer;
  state.with_scope(scope, [&] {
    // Defaults see the parameters before them.
    for (std::size_t i = 0; i < m.params.size(); ++i) {
      if (given[i]) continue;
      const MacroParam& p = m.params[i];
      // For parameters (a, b=a), a call m(1) leaves b ungiven, and its default reads a from this
      // scope and yields 1. A parameter without a default becomes undefined, so leaving it out
      // does not fail the call itself.
      state.assign(p.symbol, p.default_value ? p.default_value->eval(state)
                                             : Value::undefined(fmt::format("parameter '{}' was not provided", p.name)));
    }
    state.capture(buffer, [&] { exec_body(state, m.body); });
    return 0;
  });
  return Value(std::move(buffer));
}

Flow WithStmt::exec(RenderState& state) const {
  state.step();
  state.line = line;
  std::vector<Value> values;
  values.reserve(assignments.size());
  // Every value is evaluated in the outer scope before any target is bound. In `with a = 1, b =
  // a`, b takes the outer a and not 1.
  for (const auto& [target, expr] : assignments) values.push_back(expr->eval(state));
  return state.with_scope(std::make_shared<Scope>(state.scope()), [&] {
    for (std::size_t i = 0; i < assignments.size(); ++i) assign_target(state, assignments[i].first, values[i]);
    return exec_body(state, body);
  });
}

Flow FilterBlockStmt::exec(RenderState& state) const {
  state.step();
  std::string buffer;
  Flow flow = Flow::normal;
  state.capture(buffer, [&] {
    // The block has its own scope, so names set in it end with it. The flow is carried out through
    // the local so that a break can still reach the loop around the block.
    flow = state.with_scope(std::make_shared<Scope>(state.scope()), [&] { return exec_body(state, body); });
  });
  if (flow != Flow::normal) return flow;
  state.line = line;
  const Value result = static_cast<const FilterExpr&>(*filter).apply_chain(state, Value(std::move(buffer)));
  // The last filter may return something other than a string, such as a count, so the result is
  // written through append_str.
  result.append_str(state.output(), state.string_limit());
  state.check_output();
  return Flow::normal;
}

}  // namespace velumi::llm::jinja
