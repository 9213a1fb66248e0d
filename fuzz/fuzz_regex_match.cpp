// Two oracles for the expression matcher, chosen by byte 1's top bit.
// Literal keywords (their special characters escaped) must count exactly
// what the literal matcher counts, and write either nothing or a text of the
// input's length. Keywords taken as expressions as they come (classes,
// alternatives, anchors, look-around, groups) must give the same hits,
// flags, output and refusals whether the keywords with a literal start are
// searched only where it occurs or every search runs over the whole text.
#include "FilterFuzzInput.h"
#include "FuzzUtil.h"
#include "filter/MatchStrings.h"

using namespace match_strings_ex;

namespace {

QlWString Escaped(const QlWString& kw) {
    static const char kSpecial[] = "\\^$.|?*+()[]{}";
    QlWString out;
    for (QlWChar c : kw) {
        for (const char* s = kSpecial; *s; ++s)
            if (c == static_cast<QlWChar>(*s)) {
                out += QLW('\\');
                break;
            }
        out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CFilterFuzzInput in(data, size);
    if (in.keywords.empty() || in.text.size() > 65536) return 0;
    if (data[1] & 0x80) {
        if (in.text.size() > 4096) return 0;
        CRegexMatchStringsEx prefiltered, whole;
        whole.SetPrefilter(false);
        for (size_t i = 0; i < in.keywords.size(); ++i) {
            prefiltered.AddKeyword(in.keywords[i].c_str(), in.flags[i]);
            whole.AddKeyword(in.keywords[i].c_str(), in.flags[i]);
        }
        QlWString a, b;
        prefiltered.Match(in.text.c_str(), in.output ? &a : nullptr, in.markup);
        whole.Match(in.text.c_str(), in.output ? &b : nullptr, in.markup);
        FUZZ_CHECK(prefiltered.m_Refused.size() == whole.m_Refused.size());
        // Where a search ran over the bound, the two may differ in which.
        if (!prefiltered.m_Runaway.empty() || !whole.m_Runaway.empty()) return 0;
        FUZZ_CHECK(prefiltered.m_Hits == whole.m_Hits);
        FUZZ_CHECK(prefiltered.m_nFlags == whole.m_nFlags);
        FUZZ_CHECK(a == b);
        return 0;
    }
    CQuickMatchString quick;
    CRegexMatchStringsEx regex;
    for (size_t i = 0; i < in.keywords.size(); ++i) {
        quick.AddKeyword(in.keywords[i].c_str(), in.flags[i]);
        regex.AddKeyword(Escaped(in.keywords[i]).c_str(), in.flags[i]);
    }
    QlWString quickOut, regexOut;
    quick.Match(in.text.c_str(), in.output ? &quickOut : nullptr, in.markup);
    regex.Match(in.text.c_str(), in.output ? &regexOut : nullptr, in.markup);
    FUZZ_CHECK(regex.m_Refused.empty());
    FUZZ_CHECK(regex.m_Runaway.empty());
    FUZZ_CHECK(quick.m_Hits == regex.m_Hits);
    FUZZ_CHECK(quick.m_nFlags == regex.m_nFlags);
    // Masking replaces unit for unit, so a written output keeps the length,
    // unless a block cut it short.
    if (in.output && !regexOut.empty() && !(regex.m_nFlags & KEYWORD_FLAG_BLOCK))
        FUZZ_CHECK(regexOut.size() == in.text.size());
    return 0;
}
