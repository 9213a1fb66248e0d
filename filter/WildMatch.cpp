#include "filter/WildMatch.h"

namespace qlfilter {

bool WildMatch(const QlWChar* pattern, const QlWChar* text) {
    static const QlWChar kEmpty[1] = {0};
    const QlWChar* p = pattern ? pattern : kEmpty;
    const QlWChar* t = text ? text : kEmpty;
    const QlWChar* star = nullptr;  // the last "*" seen
    const QlWChar* resume = nullptr;  // where the text goes on after it
    while (*t) {
        if (*p == QLW('*')) {
            star = ++p;
            resume = t;
        } else if (*p && (*p == QLW('?') || *p == *t)) {
            ++p;
            ++t;
        } else if (star) {
            p = star;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (*p == QLW('*')) ++p;
    return *p == 0;
}

}  // namespace qlfilter
