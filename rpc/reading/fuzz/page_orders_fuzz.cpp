// Fuzz target: the two orders the program makes of outside input. The
// input's bytes are read twice:
//  - as boxes of four 32-bit floats (NaN, infinities and huge values
//    included) ordered by the page's XY cut, with the page's tolerances
//    and with tolerances from the input: the order is a permutation of the
//    boxes, the same every time;
//  - as lines, the file names of an import, in natural order: every name
//    equals itself, two compare the same way whichever comes first, and
//    the order of three is transitive (a sort with a comparison that is
//    not would be undefined), so that sorting them gives sorted names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string_view>
#include <vector>

#include "app/pipeline/reading/xy_cut.h"
#include "base/fuzz/require.h"
#include "rpc/routes/page_import_natural_order.h"

namespace {

using velumi::fuzz::require;
using velumi::app::pipeline::BoxEdges;
using velumi::app::pipeline::GapTolerances;

void check_order(std::span<const BoxEdges> boxes, GapTolerances tolerances, bool right_to_left) {
  const std::vector<std::size_t> order = velumi::app::pipeline::xy_cut_order(boxes, tolerances, right_to_left);
  std::vector<std::size_t> sorted = order;
  std::ranges::sort(sorted);
  std::vector<std::size_t> all(boxes.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  require(sorted == all);
  require(velumi::app::pipeline::xy_cut_order(boxes, tolerances, right_to_left) == order);
}

void check_boxes(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return;
  GapTolerances given;
  std::memcpy(&given.x, data, 4);
  std::memcpy(&given.y, data + 4, 4);
  std::vector<BoxEdges> boxes(std::min<std::size_t>((size - 8) / 16, 1024));
  for (std::size_t i = 0; i < boxes.size(); ++i) std::memcpy(&boxes[i], data + 8 + 16 * i, 16);
  const bool right_to_left = size % 2 == 0;
  check_order(boxes, velumi::app::pipeline::page_gap_tolerances(boxes), right_to_left);
  check_order(boxes, given, !right_to_left);
}

int sign(int value) { return (value > 0) - (value < 0); }

void check_names(std::string_view text) {
  std::vector<std::string_view> names;
  for (std::size_t start = 0; start <= text.size() && names.size() < 16;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    names.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  using velumi::rpc::natural_compare;
  for (std::string_view a : names) {
    require(natural_compare(a, a) == 0);
    for (std::string_view b : names) {
      const int ab = sign(natural_compare(a, b));
      require(ab == -sign(natural_compare(b, a)));
      for (std::string_view c : names) {
        const int bc = sign(natural_compare(b, c));
        const int ac = sign(natural_compare(a, c));
        if (ab < 0 && bc < 0) require(ac < 0);
        if (ab == 0 && bc == 0) require(ac == 0);
      }
    }
  }
  std::ranges::stable_sort(names, velumi::rpc::natural_less);
  for (std::size_t i = 1; i < names.size(); ++i) require(natural_compare(names[i - 1], names[i]) <= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_boxes(data, size);
  check_names(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
