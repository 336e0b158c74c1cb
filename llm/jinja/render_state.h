#pragma once
// The state of one render: the scope chain of variables, the text being
// written, the environment, and the counters that keep an outside template
// within its bounds. Filters, tests and functions receive it.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/jinja/environment.h"
#include "llm/jinja/template_error.h"
#include "llm/jinja/value.h"

namespace velumi::llm::jinja {

struct CompiledTemplate;

// Variables of one frame: the template top level, one loop iteration, one
// macro call or one `with` block. Lookups walk outward through `parent`.
struct Scope {
  explicit Scope(std::shared_ptr<Scope> parent) : parent(std::move(parent)) {}

  const Value* find_local(int symbol) const {
    for (const auto& [s, v] : vars)
      if (s == symbol) return &v;
    return nullptr;
  }
  void set(int symbol, Value value) {
    for (auto& [s, v] : vars) {
      if (s == symbol) {
        v = std::move(value);
        return;
      }
    }
    vars.emplace_back(symbol, std::move(value));
  }

  std::shared_ptr<Scope> parent;
  std::vector<std::pair<int, Value>> vars;
};

class RenderState {
 public:
  RenderState(const CompiledTemplate& compiled, const Map& variables, std::string& out);
  ~RenderState();

  const CompiledTemplate& compiled() const { return compiled_; }
  const Environment& environment() const;
  const RenderLimits& limits() const { return limits_; }

  // The variable of that symbol in the current scope chain, or undefined.
  Value lookup(int symbol, std::string_view name) const;
  void assign(int symbol, Value value) { scope_->set(symbol, std::move(value)); }
  const std::shared_ptr<Scope>& scope() const { return scope_; }
  const std::shared_ptr<Scope>& root() const { return root_; }

  // Runs `f` with `scope` as the current scope.
  template <class F>
  auto with_scope(std::shared_ptr<Scope> scope, F&& f) {
    struct Restore {
      RenderState& state;
      std::shared_ptr<Scope> saved;
      ~Restore() { state.scope_ = std::move(saved); }
    } restore{*this, std::exchange(scope_, std::move(scope))};
    return f();
  }

  // Runs `f` writing into `buffer` instead of the current output.
  template <class F>
  void capture(std::string& buffer, F&& f) {
    struct Restore {
      RenderState& state;
      std::string* saved;
      ~Restore() { state.out_ = saved; }
    } restore{*this, std::exchange(out_, &buffer)};
    f();
  }

  void write(std::string_view text) {
    if (out_->size() + text.size() > limits_.max_output_bytes) output_too_large();
    work_ += text.size() / 4;
    out_->append(text);
  }
  std::string& output() { return *out_; }
  void check_output() {
    if (out_->size() > limits_.max_output_bytes) output_too_large();
  }

  // One evaluation step.
  void step() {
    if (++work_ > limits_.max_work) work_exhausted();
  }
  // `n` evaluation steps at once (a scan over `n` entries).
  void steps(std::uint64_t n) {
    work_ += n;
    if (work_ > limits_.max_work) work_exhausted();
  }
  // Accounts a made string of `bytes`, or a list of `items` that take
  // `item_bytes` each (more than a value's own size when each item is a
  // string made for it): work counts a quarter of the bytes made, so that the
  // work bound also bounds the memory a render takes.
  void made_string(std::size_t bytes);
  void made_list(std::size_t items, std::size_t item_bytes = sizeof(Value));
  // Fails when a string of `bytes` or a list of `items` would pass its
  // bound: checked while a string or list is being built, before it grows.
  void check_string(std::size_t bytes) const;
  void check_list(std::size_t items) const;
  // The most bytes any one string (or the text of a value) may have.
  std::size_t string_limit() const { return limits_.max_output_bytes; }
  void loop_iteration();

  // Entering a macro call or a recursive loop; the guard leaves it.
  struct CallGuard {
    RenderState& state;
    ~CallGuard() { --state.call_depth_; }
  };
  [[nodiscard]] CallGuard enter_call();

  // Namespaces made by this render; they are emptied at its end, which
  // breaks any cycle a template made through them.
  void track(std::shared_ptr<Namespace> ns) { namespaces_.push_back(std::move(ns)); }
  // Keeps a value alive until the render ends (maps whose keys name the
  // keyword arguments of a call).
  void keep_alive(Value value) { kept_.push_back(std::move(value)); }

  int line = 0;  // of the node being run, for errors

 private:
  [[noreturn]] void output_too_large() const;
  [[noreturn]] void work_exhausted() const;

  const CompiledTemplate& compiled_;
  const Map& variables_;
  const RenderLimits& limits_;
  std::string* out_;
  std::shared_ptr<Scope> root_;
  std::shared_ptr<Scope> scope_;
  std::size_t call_depth_ = 0;
  std::uint64_t iterations_ = 0;
  std::uint64_t work_ = 0;
  std::vector<std::shared_ptr<Namespace>> namespaces_;
  std::vector<Value> kept_;
};

}  // namespace velumi::llm::jinja
