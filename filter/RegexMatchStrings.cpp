// The regular-expression matcher runs on Boost.Regex: its matcher keeps its
// backtracking state on the heap (no recursion per character, so no text
// length can overflow the worker's stack), and a search whose work exceeds
// its complexity bound throws instead of running for hours.
#include <boost/regex.hpp>

#include <algorithm>

#include "filter/MatchStrings.h"

namespace match_strings_ex {

namespace {

// Boost's wide traits are those of wchar_t, which is 32 bits outside
// Windows: there each UTF-16 unit is widened to one wchar_t, so positions
// and the unit-by-unit semantics stay the same.
#if defined(_WIN32)
typedef const wchar_t* RegexIter;
struct WideText {
    explicit WideText(const QlWChar* s, size_t n) : p(s), len(n) {}
    const wchar_t* p;
    size_t len;
};
std::wstring ToRegexString(const QlWString& s) { return s; }
#else
typedef const wchar_t* RegexIter;
struct WideText {
    WideText(const QlWChar* s, size_t n) : buffer(s, s + n), p(buffer.c_str()), len(n) {}
    std::wstring buffer;
    const wchar_t* p;
    size_t len;
};
std::wstring ToRegexString(const QlWString& s) { return std::wstring(s.begin(), s.end()); }
#endif

const boost::regex_constants::syntax_option_type kSyntax =
    boost::regex_constants::ECMAScript | boost::regex_constants::no_mod_m | boost::regex_constants::no_mod_s;
// An empty match is never a hit: the search moves on to the next non-empty
// one, so a keyword like "a*" still finds the runs of "a".
const boost::regex_constants::match_flag_type kSearch =
    boost::regex_constants::match_default | boost::regex_constants::match_not_null;

// A keyword's back references \1..\9.. point at its own groups; inside the
// joined expression its groups start after `offset` others.
std::wstring ShiftBackReferences(const std::wstring& kw, unsigned offset, unsigned ownGroups) {
    if (ownGroups == 0) return kw;
    std::wstring out;
    bool inClass = false;
    for (size_t i = 0; i < kw.size(); ++i) {
        const wchar_t c = kw[i];
        if (c == L'\\' && i + 1 < kw.size()) {
            const wchar_t d = kw[i + 1];
            if (!inClass && d >= L'1' && d <= L'9') {
                size_t j = i + 1;
                unsigned n = 0;
                while (j < kw.size() && kw[j] >= L'0' && kw[j] <= L'9' && n <= ownGroups) n = n * 10 + (kw[j++] - L'0');
                if (n >= 1 && n <= ownGroups) {
                    out += L"\\g{" + std::to_wstring(n + offset) + L"}";
                    i = j - 1;
                    continue;
                }
            }
            out += c;
            out += d;
            ++i;
            continue;
        }
        if (c == L'[') inClass = true;
        else if (c == L']') inClass = false;
        out += c;
    }
    return out;
}

}  // namespace

struct CRegexMatchStringsEx::Compiled {
    boost::wregex re;
    std::vector<unsigned> groups;  // the group of each of the pattern's keywords
    size_t first = 0;              // keyword index of its first keyword
    bool failed = false;
    std::string error;
    QlWString failedKeyword;
};

CRegexMatchStringsEx::CRegexMatchStringsEx() = default;

CRegexMatchStringsEx::~CRegexMatchStringsEx() {
    for (Compiled* c : m_Compiled) delete c;
}

void CRegexMatchStringsEx::ClearKeywords() {
    CMatchStringsBase::ClearKeywords();
    m_Patterns.clear();
    m_nInLastPattern = 0;
    for (Compiled* c : m_Compiled) delete c;
    m_Compiled.clear();
    m_bCompiled = false;
}

void CRegexMatchStringsEx::AddKeyword(const QlWChar* keyword, uint32_t flags) {
    CMatchStringsBase::AddKeyword(keyword, flags);
    if (m_nInLastPattern == 0) m_Patterns.emplace_back();
    QlWString& pattern = m_Patterns.back();
    pattern += pattern.empty() ? QLW("(") : QLW("|(");
    pattern += m_Keywords.back();
    pattern += QLW(")");
    m_nInLastPattern = (m_nInLastPattern + 1) % kKeywordsPerPattern;
    m_bCompiled = false;
}

// Each keyword is compiled alone first: that finds the invalid one by name,
// and its own group count says where the next keyword's group lies, so a
// keyword with groups of its own does not shift the hits of the others.
void CRegexMatchStringsEx::Compile() {
    for (Compiled* c : m_Compiled) delete c;
    m_Compiled.clear();
    for (size_t p = 0; p < m_Patterns.size(); ++p) {
        auto* c = new Compiled;
        m_Compiled.push_back(c);
        c->first = p * kKeywordsPerPattern;
        const size_t last = std::min(m_Keywords.size(), c->first + kKeywordsPerPattern);
        std::wstring joined;
        unsigned group = 1;
        for (size_t k = c->first; k < last && !c->failed; ++k) {
            const std::wstring kw = ToRegexString(m_Keywords[k]);
            unsigned own = 0;
            try {
                own = static_cast<unsigned>(boost::wregex(kw, kSyntax).mark_count());
            } catch (const std::exception& e) {
                c->failed = true;
                c->error = e.what();
                c->failedKeyword = m_Keywords[k];
                break;
            }
            if (!joined.empty()) joined += L'|';
            joined += L'(';
            joined += ShiftBackReferences(kw, group, own);
            joined += L')';
            c->groups.push_back(group);
            group += 1 + own;
        }
        if (c->failed) continue;
        try {
            c->re.assign(joined, kSyntax);
        } catch (const std::exception& e) {
            c->failed = true;
            c->error = e.what();
            for (size_t k = c->first; k < last; ++k)
                c->failedKeyword += (k == c->first ? QLW("") : QLW(" | ")) + m_Keywords[k];
        }
    }
    m_bCompiled = true;
}

void CRegexMatchStringsEx::Match(const QlWChar* text, QlWString* output, uint32_t markup) {
    if (m_Patterns.empty() || !text) return;
    m_pOutput = output;
    if (!m_bCompiled) Compile();
    for (const Compiled* c : m_Compiled)
        if (c->failed) throw CMatchError("invalid regular expression: " + c->error, c->failedKeyword, false);
    const QlWChar* current = text;
    QlWString saved;
    for (size_t p = 0; p < m_Compiled.size(); ++p) {
        // Each pattern's pass works on the result of the previous one.
        if (output && !output->empty()) {
            saved.swap(*output);
            output->clear();
            current = saved.c_str();
        }
        Pass(p, current, output, markup);
        if (output && output->empty() && !saved.empty()) *output = saved;
    }
}

void CRegexMatchStringsEx::Pass(size_t pattern, const QlWChar* text, QlWString* output, uint32_t markup) {
    const Compiled& c = *m_Compiled[pattern];
    const size_t n = QlWLen(text);
    WideText wide(text, n);
    size_t start = 0, end = n;
    const bool bodyRange = FindBodyRange(text, n, markup);
    if (bodyRange) {
        start = static_cast<size_t>(m_pRangeStart - text);
        end = static_cast<size_t>(m_pRangeEnd - text);
    }
    CMarkupScan markupScan(text + n);
    size_t segment = start;
    bool found = false;
    boost::match_results<RegexIter> m;
    for (;;) {
        // Each search starts afresh at the segment start, as a search of the
        // rest of the range.
        bool hit;
        try {
            hit = segment <= end && boost::regex_search(wide.p + segment, wide.p + end, m, c.re, kSearch);
        } catch (const std::exception& e) {
            // Name the keyword whose search runs away, when one does alone.
            QlWString culprit;
            const size_t last = std::min(m_Keywords.size(), c.first + c.groups.size());
            for (size_t k = c.first; k < last && culprit.empty(); ++k) {
                try {
                    boost::match_results<RegexIter> alone;
                    boost::regex_search(wide.p + segment, wide.p + end, alone,
                                        boost::wregex(ToRegexString(m_Keywords[k]), kSyntax), kSearch);
                } catch (const std::exception&) {
                    culprit = m_Keywords[k];
                }
            }
            if (culprit.empty())
                for (size_t k = c.first; k < last; ++k) culprit += (k == c.first ? QLW("") : QLW(" | ")) + m_Keywords[k];
            throw CMatchError(std::string("regular expression search failed: ") + e.what(), culprit, true);
        }
        if (!hit) break;
        found = true;
        const size_t s = static_cast<size_t>(m[0].first - wide.p);
        const size_t e = static_cast<size_t>(m[0].second - wide.p);
        size_t k = c.first;
        for (size_t j = 0; j < c.groups.size(); ++j)
            if (m[c.groups[j]].matched) {
                k = c.first + j;
                break;
            }
        bool mask = false;
        if (markup != 1 || !markupScan.Inside(text + e)) mask = (RecordHit(k) & KEYWORD_FLAG_MASK) != 0;
        if (output && !(m_nFlags & KEYWORD_FLAG_BLOCK)) {
            if (mask) {
                output->append(text + segment, text + s);
                output->append(e - s, QLW('*'));
            } else {
                output->append(text + segment, text + e);
            }
        }
        segment = e;
    }
    if (!found) return;
    if (output && !(m_nFlags & KEYWORD_FLAG_BLOCK)) output->append(text + segment, text + n);
    if (output && !output->empty() && bodyRange && start > 0) output->insert(0, text, start);
}

}  // namespace match_strings_ex
