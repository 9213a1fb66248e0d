// The literal matcher against a plain reference of the same rules: at each
// position the earliest-added keyword that fits, no hit inside markup, every
// counted hit masked until a blocking one. Hits, flags and output must agree.
#include "FilterFuzzInput.h"
#include "FuzzUtil.h"
#include "filter/MatchStrings.h"

using namespace match_strings_ex;

namespace {

struct Reference {
    std::vector<uint32_t> hits;
    uint32_t flags = 0;
    QlWString output;
};

const QlWChar* Find(const QlWChar* p, const QlWChar* end, const QlWChar* needle) {
    const size_t n = QlWLen(needle);
    for (; p + n <= end; ++p)
        if (std::equal(needle, needle + n, p)) return p;
    return nullptr;
}

Reference Run(const CFilterFuzzInput& in) {
    Reference r;
    r.hits.assign(in.keywords.size(), 0);
    // Every copy of a keyword carries the bits of all its copies.
    std::vector<uint32_t> kwFlags = in.flags;
    for (size_t i = 0; i < in.keywords.size(); ++i)
        for (size_t j = 0; j < in.keywords.size(); ++j)
            if (in.keywords[j] == in.keywords[i]) kwFlags[i] |= in.flags[j];
    QlWString work = in.text;
    const QlWChar* base = work.c_str();
    const QlWChar* end = base + work.size();
    const QlWChar* p = base;
    const QlWChar* stop = end;
    if (in.markup == 1) {
        const QlWChar* open = Find(base, end, QLW("<body>"));
        const QlWChar* close = Find(base, end, QLW("</body>"));
        if (open && close) {
            p = open;
            stop = close < open ? open : close;
        }
    }
    while (p < stop) {
        size_t k = 0;
        for (; k < in.keywords.size(); ++k) {
            const QlWString& kw = in.keywords[k];
            if (!kw.empty() && kw.size() <= static_cast<size_t>(stop - p) && std::equal(kw.begin(), kw.end(), p)) break;
        }
        if (k == in.keywords.size()) {
            ++p;
            continue;
        }
        const QlWChar* after = p + in.keywords[k].size();
        if (in.markup != 1 || !CMatchStringsBase::IsInsideMarkup(after, p)) {
            ++r.hits[k];
            r.flags |= kwFlags[k];
            if (!(r.flags & KEYWORD_FLAG_BLOCK))
                for (const QlWChar* q = p; q < after; ++q) work[static_cast<size_t>(q - base)] = QLW('*');
        }
        p = after;
    }
    r.output = work;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CFilterFuzzInput in(data, size);
    if (in.keywords.empty()) return 0;
    CQuickMatchString m;
    // Byte 1's top bit: the automaton's failure-link form.
    if (size > 1 && (data[1] & 0x80)) m.SetTableBudget(0);
    for (size_t i = 0; i < in.keywords.size(); ++i) m.AddKeyword(in.keywords[i].c_str(), in.flags[i]);
    QlWString out;
    m.Match(in.text.c_str(), in.output ? &out : nullptr, in.markup);
    const Reference r = Run(in);
    FUZZ_CHECK(m.m_Hits == r.hits);
    FUZZ_CHECK(m.m_nFlags == r.flags);
    if (in.output) FUZZ_CHECK(out == r.output);
    return 0;
}
