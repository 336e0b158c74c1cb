/*
 * Reads a transform record into five floats; a rotation left out stays at the struct's zero.
 */
#include "core/protocol/text_readers.h"

namespace velumi::json {

using namespace velumi::core;

Transform Reader<Transform>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"x", Presence::required},
                                           {"y", Presence::required},
                                           {"width", Presence::required},
                                           {"height", Presence::required},
                                           {"rotationDeg", Presence::defaulted}};
  Transform out;  // rotation 0 unless given
  read_record(src, {"Transform", members}, [&](std::size_t m) {
    // Read before the switch because every member is a plain float. The case numbers are positions
    // in `members`, so the two must be changed together.
    const float v = read_f32(src);
    switch (m) {
      case 0: out.x = v; break;
      case 1: out.y = v; break;
      case 2: out.width = v; break;
      case 3: out.height = v; break;
      case 4: out.rotation_deg = v; break;
    }
  });
  return out;
}

}  // namespace velumi::json
