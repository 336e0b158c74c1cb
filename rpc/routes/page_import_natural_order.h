#pragma once
// The order in which imported files become pages: natural order, so that
// "page2.png" comes before "page10.png" (the strnatcmp rules):
//  - white space is skipped wherever the comparison stands;
//  - where both sides hold digits, the digit runs compare as numbers (the
//    longer run is greater, equal lengths by their first differing digit),
//    unless either run begins with "0": then they compare digit by digit
//    from the left, a run that ends first being smaller ("01" < "1");
//  - any other pair of characters compares by code point, so upper case
//    sorts before lower case; a string that runs out first is smaller.

#include <string_view>

namespace velumi::rpc {

// Negative, zero or positive as `a` sorts before, with or after `b`.
int natural_compare(std::string_view a, std::string_view b);

inline bool natural_less(std::string_view a, std::string_view b) { return natural_compare(a, b) < 0; }

}  // namespace velumi::rpc
