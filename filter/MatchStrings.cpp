#include "filter/MatchStrings.h"

#include <algorithm>

namespace match_strings_ex {

namespace {

// The first occurrence of needle in [p, end), or null.
const QlWChar* Search(const QlWChar* p, const QlWChar* end, const QlWChar* needle, size_t len) {
    if (static_cast<size_t>(end - p) < len) return nullptr;
    const QlWChar* last = end - len;
    for (; p <= last; ++p) {
        p = std::find(p, last + 1, needle[0]);
        if (p > last) return nullptr;
        if (std::equal(needle + 1, needle + len, p + 1)) return p;
    }
    return nullptr;
}

// The markup decision from the next positions of "<", ">", "<script" and
// "/script>" (null: none follows). A "<" with no ">" after it, or a "<script"
// with no "/script>", does not make a match inside markup.
bool InsideFrom(const QlWChar* lt, const QlWChar* gt, const QlWChar* open, const QlWChar* close) {
    if (gt && (!lt || gt < lt)) return true;
    return close && (!open || close < open);
}

}  // namespace

void CMatchStringsBase::Clear() {
    ClearKeywords();
    ResetResults();
}

void CMatchStringsBase::ClearKeywords() {
    m_Keywords.clear();
    m_Hits.clear();
    m_KeywordFlags.clear();
    m_Copies.clear();
}

void CMatchStringsBase::ResetResults() {
    m_nFlags = 0;
    m_pOutput = nullptr;
    m_pPreBody = m_pRangeStart = m_pRangeEnd = nullptr;
    std::fill(m_Hits.begin(), m_Hits.end(), 0u);
    m_Runaway.clear();
}

void CMatchStringsBase::AddKeyword(const QlWChar* keyword, uint32_t flags) {
    QlWString text = keyword ? keyword : QLW("");
    // Every copy of a keyword carries the bits of all its copies: only the
    // first copy is ever hit, and no rule's action may be lost to another.
    std::vector<uint32_t>& copies = m_Copies[text];
    uint32_t all = flags;
    for (uint32_t i : copies) all |= m_KeywordFlags[i];
    for (uint32_t i : copies) m_KeywordFlags[i] = all;
    copies.push_back(static_cast<uint32_t>(m_Keywords.size()));
    m_Keywords.push_back(std::move(text));
    m_KeywordFlags.push_back(all);
    m_Hits.push_back(0);
}

uint32_t CMatchStringsBase::RecordHit(size_t k) {
    ++m_Hits[k];
    m_nFlags |= m_KeywordFlags[k];
    return m_KeywordFlags[k];
}

bool CMatchStringsBase::IsInsideMarkup(const QlWChar* after, const QlWChar* start) {
    if (!after || !start) return false;
    const QlWChar* end = after + QlWLen(after);
    return InsideFrom(Search(after, end, QLW("<"), 1), Search(after, end, QLW(">"), 1),
                      Search(after, end, QLW("<script"), 7), Search(after, end, QLW("/script>"), 8));
}

bool CMatchStringsBase::FindBodyRange(const QlWChar* text, size_t n, uint32_t markup) {
    m_pPreBody = m_pRangeStart = m_pRangeEnd = nullptr;
    if (markup != 1) return false;
    const QlWChar* end = text + n;
    const QlWChar* open = Search(text, end, QLW("<body>"), 6);
    if (!open) return false;
    const QlWChar* close = Search(text, end, QLW("</body>"), 7);
    if (!close) return false;
    m_pPreBody = text;
    m_pRangeStart = open;
    // A "</body>" before the "<body>" leaves nothing to scan.
    m_pRangeEnd = close < open ? open : close;
    return true;
}

void CMatchStringsBase::MatchDisplayed(const QlWChar* text, QlWString* output, uint32_t markup) {
    if (!text || m_Keywords.empty()) return;
    const size_t n = QlWLen(text);
    const bool html = markup == 1;
    size_t begin = 0, end = n;
    if (FindBodyRange(text, n, markup)) {
        begin = static_cast<size_t>(m_pRangeStart - text);
        end = static_cast<size_t>(m_pRangeEnd - text);
    }
    const bool changed = qlfilter::BuildDisplayedView(text, begin, end, html, &m_View);
    if (!changed && begin == 0 && end == n) {
        // Shown as written (markup 1: with no construct in it at all).
        Match(text, output, html ? 0 : markup);
        return;
    }
    QlWString shown;
    Match(m_View.text.c_str(), output ? &shown : nullptr, 0);
    m_pOutput = output;
    FindBodyRange(text, n, markup);
    if (output) {
        if (!shown.empty()) {
            qlfilter::MaskThroughView(text, n, m_View, shown, output);
        } else if (m_View.text.empty() && dynamic_cast<CQuickMatchString*>(this)) {
            // The literal matcher always writes its copy, an empty view's too.
            output->assign(text, n);
        }
    }
    // The matcher lives from mail to mail: a large view's memory goes.
    if (m_View.source.capacity() > (1u << 20)) m_View = qlfilter::DisplayedView();
}

const QlWChar* CMatchStringsBase::CMarkupScan::Find(Next& n, const QlWChar* p) {
    // The remembered answer holds for any p between its search start and the
    // occurrence found (or beyond, when there was none).
    if (n.from && p >= n.from && (!n.found || p <= n.found)) return n.found;
    n.from = p;
    n.found = Search(p, m_pEnd, n.needle, n.len);
    return n.found;
}

bool CMatchStringsBase::CMarkupScan::Inside(const QlWChar* after) {
    const QlWChar* lt = Find(m_Lt, after);
    const QlWChar* gt = Find(m_Gt, after);
    if (gt && (!lt || gt < lt)) return true;
    return InsideFrom(lt, gt, Find(m_Open, after), Find(m_Close, after));
}

}  // namespace match_strings_ex
