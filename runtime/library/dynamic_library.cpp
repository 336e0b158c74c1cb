/*
 * Wraps the system loader's reference-counted handles so that each `DynamicLibrary` gives back at
 * most one reference. A moved-from or released object holds null, which the destructor skips.
 */
#include "runtime/library/dynamic_library.h"

#include <dlfcn.h>
#include <link.h>

#include <utility>

namespace velumi::runtime {
namespace {

// dlerror's text of the last failure on this thread.
std::string loader_text() {
  const char* text = dlerror();
  return text ? std::string(text) : std::string("the loader reported no reason");
}

}  // namespace

DynamicLibrary::~DynamicLibrary() {
  if (handle_) dlclose(handle_);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Result<DynamicLibrary> DynamicLibrary::open(const std::string& file) {
  // Clears any older error, so that the text read after a failure belongs to this call.
  dlerror();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(Error("dlopen failed").caused_by(loader_text()));
  return DynamicLibrary(handle);
}

Result<DynamicLibrary> DynamicLibrary::open_loaded(const std::string& file) {
  dlerror();
  // With RTLD_NOLOAD the loader returns a handle only for a library already present, and that
  // handle counts as a further reference, which the returned object drops.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!handle) return fail(Error("`{}` is not loaded", file));
  return DynamicLibrary(handle);
}

Result<void*> DynamicLibrary::symbol_address(std::string_view name) const {
  if (!handle_) return fail("symbol `{}` not found: no library is loaded", name);
  dlerror();
  std::string symbol_name(name);
  void* address = dlsym(handle_, symbol_name.c_str());
  // A symbol whose address is null is reported as not found too.
  if (!address) return fail(Error("symbol `{}` not found", name).caused_by(loader_text()));
  return address;
}

// Empty when no library is held or the loader cannot answer.
std::string DynamicLibrary::loaded_path() const {
  link_map* map = nullptr;
  if (!handle_ || dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

}  // namespace velumi::runtime
