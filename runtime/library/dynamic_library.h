#pragma once
// One reference to a shared library loaded into the process (dlopen):
// symbols are looked up through it, and the reference is dropped (dlclose)
// when the handle goes away. `release` keeps the library loaded for the
// rest of the process, which is what preloaded runtime libraries want.
//
//   auto lib = VELUMI_TRY_VALUE(DynamicLibrary::open("/opt/x/libfoo.so"));
//   auto fn = VELUMI_TRY_VALUE(lib.symbol<int (*)(int)>("foo_init"));

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi::runtime {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads `file` exactly as given (a path, or a name the system loader
  // resolves) with every symbol bound now. The error is the loader's own
  // ("dlopen failed" over its text).
  static Result<DynamicLibrary> open(const std::string& file);
  // The library of this name or path when it is already in the process (a
  // bare name matches a loaded library's file name or soname); never loads.
  static Result<DynamicLibrary> open_loaded(const std::string& file);

  explicit operator bool() const { return handle_ != nullptr; }

  // "symbol `{}` not found" over the loader's text.
  Result<void*> symbol_address(std::string_view name) const;
  template <class Fn>
  Result<Fn> symbol(std::string_view name) const {
    auto address = VELUMI_TRY_VALUE(symbol_address(name));
    return reinterpret_cast<Fn>(address);
  }

  // The absolute path the loader took the library from.
  std::string loaded_path() const;

  // Gives up the reference without unloading: the library stays for the life of the process.
  void release() { handle_ = nullptr; }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace velumi::runtime
