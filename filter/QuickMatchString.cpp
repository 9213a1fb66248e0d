#include <algorithm>

#include "filter/MatchStrings.h"

namespace match_strings_ex {

namespace {

const size_t kBitWords = 65536 / 64;

inline uint32_t PairKey(uint32_t first, uint32_t second) { return ((first * 0x9E37u) ^ second) & 0xFFFFu; }
inline bool TestBit(const uint64_t* bits, uint32_t i) { return (bits[i >> 6] >> (i & 63)) & 1u; }
inline void SetBit(std::vector<uint64_t>& bits, uint32_t i) { bits[i >> 6] |= uint64_t(1) << (i & 63); }

}  // namespace

CQuickMatchString::CQuickMatchString() : m_PairBits(kBitWords, 0), m_SingleBits(kBitWords, 0) {}

void CQuickMatchString::ClearKeywords() {
    CMatchStringsBase::ClearKeywords();
    m_bShiftReady = false;
    m_nMinLength = 0;
    m_Index.clear();
    std::fill(m_PairBits.begin(), m_PairBits.end(), 0);
    std::fill(m_SingleBits.begin(), m_SingleBits.end(), 0);
}

void CQuickMatchString::AddKeyword(const QlWChar* keyword, uint32_t flags) {
    CMatchStringsBase::AddKeyword(keyword, flags);
    const QlWString& text = m_Keywords.back();
    m_bShiftReady = false;
    // An empty keyword would match everywhere without moving on: it is kept
    // in the list (and reported with no hits) but never matches.
    if (text.empty()) return;
    const uint32_t first = static_cast<uint16_t>(text[0]);
    m_Index[first].push_back(static_cast<uint32_t>(m_Keywords.size() - 1));
    if (text.size() == 1)
        SetBit(m_SingleBits, first);
    else
        SetBit(m_PairBits, PairKey(first, static_cast<uint16_t>(text[1])));
}

void CQuickMatchString::PrepareShift() {
    m_bShiftReady = true;
    size_t m = SIZE_MAX;
    for (const QlWString& kw : m_Keywords)
        if (!kw.empty()) m = std::min(m, kw.size());
    m_nMinLength = m == SIZE_MAX ? 0 : std::min<size_t>(m, 255);
    if (m_nMinLength < 3) return;
    const size_t windowLast = m_nMinLength - 2;  // where a window's last pair starts
    m_Shift.assign(65536, static_cast<uint8_t>(windowLast + 1));
    for (const QlWString& kw : m_Keywords) {
        if (kw.empty()) continue;
        for (size_t j = 0; j <= windowLast; ++j) {
            uint8_t& slot = m_Shift[PairKey(static_cast<uint16_t>(kw[j]), static_cast<uint16_t>(kw[j + 1]))];
            slot = std::min<uint8_t>(slot, static_cast<uint8_t>(windowLast - j));
        }
    }
}

// The earliest-added keyword that matches at p and ends by `end`, or -1.
uint32_t CQuickMatchString::FirstMatch(const QlWChar* p, const QlWChar* end) const {
    const size_t room = static_cast<size_t>(end - p);
    const auto list = m_Index.find(static_cast<uint16_t>(*p));
    if (list == m_Index.end()) return UINT32_MAX;
    for (uint32_t k : list->second) {
        const QlWString& kw = m_Keywords[k];
        if (kw.size() <= room && std::equal(kw.begin() + 1, kw.end(), p + 1)) return k;
    }
    return UINT32_MAX;
}

void CQuickMatchString::Match(const QlWChar* text, QlWString* output, uint32_t markup) {
    if (m_Keywords.empty() || !text) return;
    m_pOutput = output;
    const size_t n = QlWLen(text);
    QlWChar* writable = nullptr;
    const QlWChar* scan = text;
    if (output) {
        output->assign(text, n);
        writable = &(*output)[0];
        scan = writable;
    }
    const QlWChar* p = scan;
    const QlWChar* end = scan + n;
    if (FindBodyRange(scan, n, markup)) {
        p = m_pRangeStart;
        end = m_pRangeEnd;
    }
    if (m_Index.empty()) return;  // only empty keywords
    CMarkupScan markupScan(scan + n);
    if (!m_bShiftReady) PrepareShift();
    // A hit at p: count it (outside markup) and mask it; returns its end.
    auto hit = [&](const QlWChar* at, uint32_t k) {
        const QlWChar* after = at + m_Keywords[k].size();
        if (markup != 1 || !markupScan.Inside(after)) {
            RecordHit(k);
            // Every counted hit is masked, whatever its own flags, until a
            // blocking hit freezes the output.
            if (writable && !(m_nFlags & KEYWORD_FLAG_BLOCK))
                std::fill(writable + (at - scan), writable + (after - scan), QLW('*'));
        }
        return after;
    };
    if (m_nMinLength >= 3) {
        // Every keyword is at least m units long: look at the last pair of
        // each m-unit window and skip the windows that pair rules out.
        const size_t back = m_nMinLength - 2;
        const uint8_t* shift = m_Shift.data();
        if (static_cast<size_t>(end - p) < m_nMinLength) return;
        const QlWChar* q = p + back;
        const QlWChar* last = end - 2;  // the last pair that fits before `end`
        while (q <= last) {
            const uint8_t s = shift[PairKey(static_cast<uint16_t>(q[0]), static_cast<uint16_t>(q[1]))];
            if (s) {
                q += s;
                continue;
            }
            const QlWChar* at = q - back;
            const uint32_t k = FirstMatch(at, end);
            if (k == UINT32_MAX) {
                ++q;
                continue;
            }
            q = hit(at, k) + back;
        }
        return;
    }
    const uint64_t* pairs = m_PairBits.data();
    const uint64_t* singles = m_SingleBits.data();
    while (p < end) {
        // Most positions start no keyword: skip them on the pair filter.
        // p[1] is readable: the range ends at the text's NUL at the latest.
        uint32_t a = static_cast<uint16_t>(p[0]);
        for (;;) {
            const uint32_t b = static_cast<uint16_t>(p[1]);
            if (TestBit(pairs, PairKey(a, b)) || TestBit(singles, a)) break;
            if (++p >= end) return;
            a = b;
        }
        const uint32_t k = FirstMatch(p, end);
        if (k == UINT32_MAX) {
            ++p;
            continue;
        }
        p = hit(p, k);
    }
}

}  // namespace match_strings_ex
