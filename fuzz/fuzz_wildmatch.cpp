// WildMatch against a dynamic-programming reference, on short inputs
// ("pattern NUL text"), and on long ones for speed and stack.
#include <cstdint>
#include <vector>

#include "FuzzUtil.h"
#include "filter/WildMatch.h"

namespace {

bool Reference(const QlWString& p, const QlWString& t) {
    // m[j]: the pattern's first i units match the text's first j units.
    std::vector<char> m(t.size() + 1, 0), next(t.size() + 1);
    m[0] = 1;
    for (size_t i = 0; i < p.size(); ++i) {
        next.assign(t.size() + 1, 0);
        for (size_t j = 0; j <= t.size(); ++j) {
            if (p[i] == QLW('*')) next[j] = m[j] || (j > 0 && next[j - 1]);
            else if (j > 0) next[j] = m[j - 1] && (p[i] == QLW('?') || p[i] == t[j - 1]);
        }
        m.swap(next);
    }
    return m[t.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QlWString pattern, text;
    bool inText = false;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && !inText) {
            inText = true;
            continue;
        }
        const QlWChar u = data[i] == 0 ? QLW('x') : static_cast<QlWChar>(data[i] == 0xFF ? 0xFFFF : data[i]);
        (inText ? text : pattern) += u;
    }
    const bool got = qlfilter::WildMatch(pattern.c_str(), text.c_str());
    if (pattern.size() * text.size() <= 4000000) FUZZ_CHECK(got == Reference(pattern, text));
    return 0;
}
