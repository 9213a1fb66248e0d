// Wildcard patterns of the audit policies: "*" is any run of UTF-16 units
// (none included), "?" exactly one; every other unit matches only itself,
// case-sensitively, and the whole text must be consumed.
#pragma once

#include "filter/FilterText.h"

namespace qlfilter {

// Null counts as the empty string. Iterative: a mismatch returns to the most
// recent "*", which takes one unit more, so no input can exhaust the stack.
bool WildMatch(const QlWChar* pattern, const QlWChar* text);

}  // namespace qlfilter
