#pragma once
// The process-wide ZLUDA-active flag: false when the process starts, set once
// the ZLUDA runtime has been activated (its replacement libraries loaded), and
// never cleared. Model loaders read it to choose their weight type and to
// re-lay convolution kernels; it is a lock-free atomic read from any thread.

namespace velumi::runtime::zluda {

bool is_active();

// Called by the ZLUDA activation once its libraries are loaded.
void mark_active();

// Tests only: the flag is otherwise never cleared. Sets it for the life of
// the guard and restores the previous value afterwards.
class ActiveFlagOverride {
 public:
  explicit ActiveFlagOverride(bool active);
  ~ActiveFlagOverride();
  ActiveFlagOverride(const ActiveFlagOverride&) = delete;
  ActiveFlagOverride& operator=(const ActiveFlagOverride&) = delete;

 private:
  bool previous_;
};

}  // namespace velumi::runtime::zluda
