#include "mime/MimeBody.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "mime/MimeChar.h"
#include "mime/MimeCode.h"
#include "mime/MimeCodec.h"
#include "mime/MimeRegistry.h"

namespace {

// The first CR or LF in [p + i, p + nEnd), or -1, a machine word at a time.
int32_t FindLineEndByte(const char* p, int32_t i, int32_t nEnd)
{
    for (; i < nEnd && (reinterpret_cast<uintptr_t>(p + i) & (sizeof(size_t) - 1)) != 0; ++i)
        if (p[i] == '\n' || p[i] == '\r')
            return i;
    const size_t kOnes = size_t(-1) / 0xFF, kHighs = kOnes * 0x80, kLfs = kOnes * '\n', kCrs = kOnes * '\r';
    for (; nEnd - i >= int32_t(sizeof(size_t)); i += int32_t(sizeof(size_t))) {
        size_t w;
        std::memcpy(&w, p + i, sizeof(w));
        const size_t a = w ^ kLfs, b = w ^ kCrs;
        // A byte of a (of b) is zero, an LF (a CR) in the text, exactly
        // when this is set.
        if ((((a - kOnes) & ~a) | ((b - kOnes) & ~b)) & kHighs)
            break;
    }
    for (; i < nEnd; ++i)
        if (p[i] == '\n' || p[i] == '\r')
            return i;
    return -1;
}

inline bool IsLineEndByte(char c) { return c == '\n' || c == '\r'; }

// A delimiter line found: its line end in front (the lead) starts at
// nStart; the delimiter text (transport padding included) ends at
// nTextEnd, its own line end at nNext (nTextEnd at the end of the data).
struct CDelimiterHit {
    int32_t nStart = 0;
    int32_t nLead = 0;
    int32_t nTextEnd = 0;
    int32_t nNext = 0;
    bool bClose = false;
};

// Finds delimiter lines as RFC 2046 writes them: at a line start (after CR
// LF, LF or a CR alone), "--" and the boundary, then only white space, or
// "--" and white space for the closing one, up to the line end. A line that
// merely starts with them is content.
//
// Both scans are linear: the pattern holds no line end, so a compare that
// starts at a line start ends within that line. A short pattern is tried at
// every line start, jumping from line end to line end; a long one gets a
// Horspool scan that steps on the byte under the pattern's last one and
// compares only where that byte fits and a line starts.
class CDelimiterFinder {
public:
    explicit CDelimiterFinder(const std::string& strBoundary) : m_strDelim("--" + strBoundary)
    {
        const int32_t m = int32_t(m_strDelim.size());
        for (int32_t& nShift : m_shift)
            nShift = m;
        for (int32_t k = 0; k + 1 < m; ++k)
            m_shift[uint8_t(m_strDelim[size_t(k)])] = m - 1 - k;
    }

    // A boundary with a line end in it can start no delimiter line.
    static bool Usable(const std::string& strBoundary)
    {
        return strBoundary.find_first_of("\r\n") == std::string::npos;
    }

    // The first delimiter line whose line start follows a line end at nFrom
    // or later. The lead is that line end: a CR LF when its CR lies at
    // nMinStart or later, else its last byte.
    bool Find(const char* p, int32_t nSize, int32_t nFrom, int32_t nMinStart, CDelimiterHit& hit) const
    {
        if (nFrom < 0)
            nFrom = 0;
        const int32_t m = int32_t(m_strDelim.size());
        if (m < kMinSkipLength) {
            for (int32_t i = nFrom; i + m < nSize;) {
                i = FindLineEndByte(p, i, nSize - m);
                if (i < 0)
                    return false;
                const int32_t d = i + 1;
                if (p[d] == '-' && std::memcmp(p + d, m_strDelim.data(), size_t(m)) == 0 &&
                    Fits(p, nSize, d, nMinStart, hit))
                    return true;
                i = d;
            }
            return false;
        }
        const char chLast = m_strDelim[size_t(m - 1)];
        for (int32_t d = nFrom + 1; d <= nSize - m;) {
            const char c = p[d + m - 1];
            if (c == chLast && IsLineEndByte(p[d - 1]) && std::memcmp(p + d, m_strDelim.data(), size_t(m - 1)) == 0 &&
                Fits(p, nSize, d, nMinStart, hit))
                return true;
            d += m_shift[uint8_t(c)];
        }
        return false;
    }

private:
    // The pattern length from which skipping beats jumping from line to line.
    static const int32_t kMinSkipLength = 16;

    // Whether the pattern at d (a line start) begins a delimiter line.
    bool Fits(const char* p, int32_t nSize, int32_t d, int32_t nMinStart, CDelimiterHit& hit) const
    {
        const int32_t e = d + int32_t(m_strDelim.size());
        const bool bClose = e + 1 < nSize && p[e] == '-' && p[e + 1] == '-';
        int32_t k = bClose ? e + 2 : e;
        while (k < nSize && (p[k] == ' ' || p[k] == '\t'))
            ++k;
        const int32_t nEol = MimeLineEndAt(p, nSize, k);
        if (k < nSize && nEol == 0)
            return false;
        hit.bClose = bClose;
        hit.nTextEnd = k;
        hit.nNext = k + nEol;
        if (p[d - 1] == '\n' && d - 2 >= nMinStart && p[d - 2] == '\r') {
            hit.nStart = d - 2;
            hit.nLead = 2;
        } else {
            hit.nStart = d - 1;
            hit.nLead = 1;
        }
        return true;
    }

    std::string m_strDelim;
    int32_t m_shift[256];  // Horspool: distance from a byte's last place before the end to the end
};

// The length of a line end that leads a stored line, or 0.
size_t LeadLength(const std::string& s)
{
    if (s.compare(0, 2, "\r\n") == 0)
        return 2;
    return !s.empty() && (s[0] == '\n' || s[0] == '\r') ? 1 : 0;
}

// A delimiter line as read fits the boundary when it is a line end, "--",
// the boundary, then (for the closing one) "--", then white space and,
// for one that is not the closing one, a line end.
bool LineFitsBoundary(const std::string& strLine, const std::string& strBoundary, bool bClosing)
{
    const size_t nLead = LeadLength(strLine);
    if (nLead == 0 || strLine.compare(nLead, 2, "--") != 0 || strLine.compare(nLead + 2, strBoundary.size(), strBoundary) != 0)
        return false;
    size_t k = nLead + 2 + strBoundary.size();
    if (bClosing) {
        if (strLine.compare(k, 2, "--") != 0)
            return false;
        k += 2;
    }
    while (k < strLine.size() && (strLine[k] == ' ' || strLine[k] == '\t'))
        ++k;
    if (bClosing)
        return k == strLine.size();
    const int32_t nEol = MimeLineEndAt(strLine.data(), int32_t(strLine.size()), int32_t(k));
    return nEol > 0 && k + size_t(nEol) == strLine.size();
}

bool IsIdentityEncoding(const std::string& s)
{
    return s.empty() || MimeEqualNoCase(s.data(), s.size(), "7bit", 4) || MimeEqualNoCase(s.data(), s.size(), "8bit", 4) ||
           MimeEqualNoCase(s.data(), s.size(), "binary", 6);
}

}  // namespace

struct CMimeBody::CParseState {
    int nOtherReadings = MIME_MAX_OTHER_READINGS;  // second readings still allowed
    // Bytes that second readings may still read: as many as the mail has,
    // so that they never take more than the mail's own share of memory.
    int64_t nOtherBytes = 0;
    bool bInOtherReading = false;
    bool bFullyRead = true;
};

CMimeBody::~CMimeBody() { Reset(); }

CMimeMessage::~CMimeMessage() { Reset(); }

void CMimeBody::FreeContent()
{
    delete[] m_pContent;
    m_pContent = nullptr;
    m_nContentSize = 0;
    m_strCodecLead.clear();
    m_strCodecTrail.clear();
}

void CMimeBody::DeleteAll(std::list<CMimeBody*>& pending, CMimeBody* p)
{
    // Each entity is emptied of its parts and second reading before it is
    // deleted, so that no destructor deletes further entities: the tree is
    // freed in a loop, whatever its depth. Moving the parts over to the
    // pending ones takes no memory, so this never fails.
    for (;;) {
        if (!p) {
            if (pending.empty())
                return;
            p = pending.front();
            pending.pop_front();
        }
        pending.splice(pending.end(), p->m_listParts);
        p->m_itPart = p->m_listParts.end();
        CMimeBody* pOther = p->m_pOtherReading;
        p->m_pOtherReading = nullptr;
        delete p;
        p = pOther;
    }
}

void CMimeBody::FreeOtherReading()
{
    CMimeBody* p = m_pOtherReading;
    m_pOtherReading = nullptr;
    std::list<CMimeBody*> none;
    DeleteAll(none, p);
}

void CMimeBody::Reset()
{
    RemoveAllParts();
    FreeContent();
    CMimeHeader::Reset();
}

void CMimeBody::RemoveAllParts()
{
    std::list<CMimeBody*> parts;
    parts.swap(m_listParts);
    m_itPart = m_listParts.begin();
    DeleteAll(parts, nullptr);
    m_strClosingLine.clear();
    m_strEpilogue.clear();
    m_bCarriedMail = false;
    m_bReadUnclosed = false;
    FreeOtherReading();
}

void CMimeBody::RewindParts() { m_itPart = m_listParts.begin(); }

CMimeBody* CMimeBody::NextPart()
{
    if (m_itPart == m_listParts.end())
        return nullptr;
    return *m_itPart++;
}

int32_t CMimeBody::SetContentText(const char* pszText)
{
    const size_t n = std::strlen(pszText);
    if (n > size_t(INT32_MAX) - 1)
        return -1;
    uint8_t* p = new (std::nothrow) uint8_t[n + 1];
    if (!p)
        return -1;
    std::memcpy(p, pszText, n + 1);
    FreeContent();
    m_pContent = p;
    m_nContentSize = int32_t(n);
    return m_nContentSize;
}

int32_t CMimeBody::GetContentText(std::string& strText) const
{
    if (m_pContent && m_nContentSize > 0)
        strText.assign(reinterpret_cast<const char*>(m_pContent), size_t(m_nContentSize));
    return m_nContentSize;
}

std::string CMimeBody::GetTransferEncoding() const
{
    // The token alone: white space (a fold), a comment or a parameter after
    // it do not make it another encoding.
    const CMimeHeaderField* p = LookupField("Content-Transfer-Encoding");
    if (!p)
        return std::string();
    const std::string& v = p->m_strValue;
    size_t i = 0;
    while (i < v.size() && MimeIsSpace(uint8_t(v[i])))
        ++i;
    size_t e = i;
    while (e < v.size() && !MimeIsSpace(uint8_t(v[e])) && v[e] != '(' && v[e] != ';')
        ++e;
    return v.substr(i, e - i);
}

std::string CMimeBody::GetUuFileName() const
{
    MimeUuBegin begin;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(m_strCodecLead.data());
    if (!MimeUuFindBegin(p, int32_t(m_strCodecLead.size()), 0, &begin))
        return std::string();
    return begin.strName;
}

// One entity being parsed, in the stack that takes the place of a recursion:
// its arguments, the state of its body's parse, and the part it waits for.
struct CMimeBody::CParseFrame {
    CMimeBody* pBody = nullptr;
    const char* pData = nullptr;
    int32_t nSize = 0;   // as given
    int32_t nAvail = 0;  // bytes a part that reuses its parent's boundary may read
    int nDepth = 0;
    int nSelf = 0;          // this frame's place in the stack
    int nParentFrame = -1;  // the multipart whose boundary the part's delimiters follow, or -1
    bool bEntity = true;    // a second reading may follow the body's parse
    bool bOther = false;    // that second reading is due
    int nStage = kStart;
    int32_t nFirst = 0;  // the body's result while its second reading is parsed

    // The body's parse.
    int32_t nBodySize = 0;  // nSize, or nAvail when the entity reads its parent's delimiters
    int32_t nHeader = 0;
    int32_t nBody = 0;
    int32_t nContentEnd = 0;
    int32_t nContent = 0;
    int32_t nPart = 0;
    int nType = 0;
    bool bSplit = false;
    bool bCarried = false;
    bool bFound = false;
    bool bNext = false;
    bool bDigest = false;
    std::string strBoundary;
    CDelimiterHit hit;
    CDelimiterHit next;
    std::unique_ptr<CDelimiterFinder> pFinder;
    CMimeBody* pChild = nullptr;  // the entity whose parse this frame waits for

    enum { kStart, kAfterCarried, kAfterEncodedMail, kAfterPart, kAfterOther };
};

// What a step asks of the parse loop: the parse of one entity inside.
struct CMimeBody::CParseChild {
    CMimeBody* pBody = nullptr;
    const char* pData = nullptr;
    int32_t nSize = 0;
    int32_t nAvail = 0;
    int nDepth = 0;
    int nParentFrame = -1;
    bool bEntity = true;
};

namespace {
// A step's result while the entity waits for a part's parse.
const int32_t kPartDue = INT32_MIN;
}  // namespace

int32_t CMimeBody::Parse(const char* pData, int32_t nSize)
{
    // Nested entities are parsed in a loop over a stack of frames on the
    // heap, so that the thread's stack does not grow with the nesting; the
    // stack holds at most MIME_MAX_NESTING frames and the second reading's.
    CParseState state;
    state.nOtherBytes = nSize;
    std::vector<CParseFrame> stack;
    stack.reserve(8);
    CParseChild child;
    child.pBody = this;
    child.pData = pData;
    child.nSize = child.nAvail = nSize;
    int32_t r = 0;
    for (bool bPush = true;;) {
        if (bPush) {
            stack.emplace_back();
            CParseFrame& f = stack.back();
            f.pBody = child.pBody;
            f.pData = child.pData;
            f.nSize = child.nSize;
            f.nAvail = child.nAvail;
            f.nDepth = child.nDepth;
            f.nSelf = int(stack.size()) - 1;
            f.nParentFrame = child.nParentFrame;
            f.bEntity = child.bEntity;
        }
        r = stack.back().pBody->ParseStep(stack, state, r, child);
        bPush = r == kPartDue;
        if (bPush)
            continue;
        stack.pop_back();
        if (stack.empty())
            break;
    }
    m_bFullyRead = state.bFullyRead;
    return r;
}

// Runs the entity on top of the stack until its parse ends (its result) or
// waits for a part's (kPartDue, with the part in child); nChild is the
// result of the part the frame waited for.
int32_t CMimeBody::ParseStep(std::vector<CParseFrame>& stack, CParseState& state, int32_t nChild, CParseChild& child)
{
    CParseFrame& f = stack.back();
    // Stable while the step runs: frames are added only between steps.
    const std::string* pstrParentBoundary =
        f.nParentFrame >= 0 ? &stack[size_t(f.nParentFrame)].strBoundary : nullptr;
    int32_t r;
    switch (f.nStage) {
    case CParseFrame::kStart:
        if (f.bEntity)
            FreeOtherReading();
        r = BodyStart(f, pstrParentBoundary, state, child);
        break;
    case CParseFrame::kAfterCarried:
        r = BodyAfterCarried(f, pstrParentBoundary, nChild, child);
        break;
    case CParseFrame::kAfterEncodedMail:
        r = BodyAfterEncodedMail(f, nChild, child);
        break;
    case CParseFrame::kAfterPart:
        r = BodyAfterPart(f, nChild, child);
        break;
    default: {
        // The second reading is parsed.
        state.bInOtherReading = false;
        if (nChild < 0) {
            delete f.pChild;
            return nChild;
        }
        FreeOtherReading();
        m_pOtherReading = f.pChild;
        return f.nFirst;
    }
    }
    if (r == kPartDue || !f.bEntity || r < 0 || m_pOtherReading || !f.bOther)
        return r;
    // Mail programs differ on which of several Content-Type fields counts:
    // the same bytes are read once more under the last one, so that the
    // checks see what either reading shows.
    CMimeBody* pOther = new CMimeBody;
    pOther->m_bLastContentType = true;
    pOther->m_bDigestPart = m_bDigestPart;
    state.bInOtherReading = true;
    f.nFirst = r;
    f.pChild = pOther;
    f.nStage = CParseFrame::kAfterOther;
    child = CParseChild();
    child.pBody = pOther;
    child.pData = f.pData;
    child.nSize = child.nAvail = f.nSize;
    child.nDepth = f.nDepth;
    child.bEntity = false;
    return kPartDue;
}

int32_t CMimeBody::BodyStart(CParseFrame& f, const std::string* pstrParentBoundary, CParseState& state,
                             CParseChild& child)
{
    const char* const pData = f.pData;
    const int32_t nSize = f.nSize;
    const int nDepth = f.nDepth;
    f.nBodySize = nSize;
    m_strDelimiterLine.clear();
    m_strClosingLine.clear();
    m_strEpilogue.clear();
    m_bCarriedMail = false;
    m_bOwnDelimiters = false;
    m_bRawRest = false;
    m_bReadUnclosed = false;
    int32_t nHeader = 0;
    if (nSize > 0 && pData[0] == 0) {
        // A NUL byte first: no header, and the body keeps every byte.
        m_strBlankLine.clear();
    } else {
        nHeader = ParseFields(pData, nSize, nDepth > 0);
        if (nHeader < 0 || (nHeader == 0 && nDepth == 0))
            return nHeader;
        if (nHeader == 0) {
            // A part whose header never ends: the bytes after the fields
            // read are its content as they are, for the checks and for the
            // write-back, so that none is lost and none reads otherwise.
            int64_t nRead = 0;
            for (const CMimeHeaderField& fd : m_listFields)
                nRead += int64_t(fd.m_strSource.size());
            const int32_t nFrom = nRead < nSize ? int32_t(nRead) : nSize;
            FreeContent();
            uint8_t* p = new (std::nothrow) uint8_t[size_t(nSize - nFrom) + 1];
            if (!p)
                return -1;
            if (nSize > nFrom)
                std::memcpy(p, pData + nFrom, size_t(nSize - nFrom));
            p[nSize - nFrom] = 0;
            m_pContent = p;
            m_nContentSize = nSize - nFrom;
            m_strBlankLine.clear();
            m_bRawRest = true;
            return nSize > 0 ? nSize : 1;
        }
    }
    // A header that ends with the data reports its blank line as if it were
    // there; the body then starts at the end, never beyond it.
    const int32_t nBody = nHeader < nSize ? nHeader : nSize;
    f.nHeader = nHeader;
    f.nBody = nBody;
    FreeContent();
    // The second reading's share of the budget is taken before the parts
    // take theirs: an outer entity's reading shows more than an inner one's.
    if (f.bEntity && !state.bInOtherReading && HasOtherContentType()) {
        if (state.nOtherReadings > 0 && state.nOtherBytes >= nSize) {
            --state.nOtherReadings;
            state.nOtherBytes -= nSize;
            f.bOther = true;
        } else {
            state.bFullyRead = false;
        }
    }

    f.nType = GetMediaTypeIndex();
    if (f.nType == MIME_TYPE_MULTIPART) {
        f.strBoundary = GetBoundaryParameter();
        f.bSplit = !f.strBoundary.empty() && CDelimiterFinder::Usable(f.strBoundary);
    } else if (f.nType == MIME_TYPE_MESSAGE) {
        // A forwarded mail is a mail: read as one when it is not encoded
        // (RFC 2046 allows only 7bit, 8bit and binary here).
        const std::string strSubtype = GetMediaSubtype();
        f.bCarried = (MimeEqualNoCase(strSubtype.data(), strSubtype.size(), "rfc822", 6) ||
                      MimeEqualNoCase(strSubtype.data(), strSubtype.size(), "global", 6)) &&
                     IsIdentityEncoding(GetTransferEncoding()) && nBody < nSize;
    }
    if ((f.bSplit || f.bCarried) && nDepth >= MIME_MAX_NESTING) {
        state.bFullyRead = false;
        f.bSplit = f.bCarried = false;
    }

    if (f.bCarried) {
        CMimeBody* pMail = new CMimeBody;
        pMail->m_bLastContentType = m_bLastContentType;
        m_listParts.push_back(pMail);
        f.pChild = pMail;
        f.nStage = CParseFrame::kAfterCarried;
        child = CParseChild();
        child.pBody = pMail;
        child.pData = pData + nBody;
        child.nSize = child.nAvail = nSize - nBody;
        child.nDepth = nDepth + 1;
        return kPartDue;
    }
    return BodyContent(f, pstrParentBoundary, child);
}

int32_t CMimeBody::BodyAfterCarried(CParseFrame& f, const std::string* pstrParentBoundary, int32_t r,
                                    CParseChild& child)
{
    if (r > 0) {
        m_bCarriedMail = true;
        return f.nSize;
    }
    m_listParts.pop_back();
    delete f.pChild;
    f.pChild = nullptr;
    if (r < 0)
        return r;
    // No header to read: the bytes stay this entity's content.
    return BodyContent(f, pstrParentBoundary, child);
}

int32_t CMimeBody::BodyContent(CParseFrame& f, const std::string* pstrParentBoundary, CParseChild& child)
{
    const char* const pData = f.pData;
    const int32_t nAvail = f.nAvail;
    int32_t nSize = f.nBodySize;
    int32_t nHeader = f.nHeader;
    int32_t nBody = f.nBody;
    const std::string& strBoundary = f.strBoundary;
    // A multipart that reuses its parent's boundary reads those delimiter
    // lines as its own, innermost first, up to its closing one; the parent
    // goes on after it.
    if (f.bSplit && pstrParentBoundary && *pstrParentBoundary == strBoundary) {
        if (!m_strBlankLine.empty() && nHeader <= nSize) {
            m_bOwnDelimiters = true;
        } else if (nHeader > nSize && m_strBlankLine.empty() && nAvail > nSize && !m_listFields.empty()) {
            // The fields end where the parent's delimiter line starts: its
            // line end is this header's blank line.
            const int32_t nBlank = MimeLineEndAt(pData, nAvail, nSize);
            if (nBlank > 0) {
                m_strBlankLine.assign(pData + nSize, size_t(nBlank));
                nHeader = nSize + nBlank;
                m_bOwnDelimiters = true;
            }
        }
        if (m_bOwnDelimiters) {
            nSize = nAvail;
            nBody = nHeader;
        }
    }
    f.nBodySize = nSize;
    f.nHeader = nHeader;
    f.nBody = nBody;

    int32_t nContentEnd = nSize;
    CDelimiterHit& hit = f.hit;
    bool bFound = false;
    if (f.bSplit) {
        f.pFinder.reset(new CDelimiterFinder(strBoundary));
        // A delimiter right after the blank line borrows its line end:
        // search from the blank line's last byte.
        const bool bBlank = nHeader <= nSize && !m_strBlankLine.empty();
        const int32_t nFrom = bBlank ? nBody - 1 : nBody;
        const int32_t nMin = bBlank ? nBody - int32_t(m_strBlankLine.size()) : nBody;
        bFound = f.pFinder->Find(pData, nSize, nFrom, nMin, hit);
        if (bFound)
            nContentEnd = hit.nStart + hit.nLead;
    }
    f.bFound = bFound;
    f.nContentEnd = nContentEnd;

    const int32_t nContent = nContentEnd > nBody ? nContentEnd - nBody : 0;
    f.nContent = nContent;
    if (nContent > 0) {
        // A preamble's last line end belongs to the first delimiter: it is
        // kept as it is, never decoded (a quoted-printable soft break would
        // take it, and the written delimiter would bring it back).
        const int32_t nLeadFrom = bFound && hit.nStart > nBody ? hit.nStart : nBody;
        const int32_t nCoded = bFound ? nLeadFrom - nBody : nContent;
        const int32_t nRaw = nContent - nCoded;
        std::unique_ptr<CMimeCodeBase> pCodec = CreateEncodingCodec(GetTransferEncoding());
        pCodec->SetSource(reinterpret_cast<const uint8_t*>(pData + nBody), nCoded, false);
        const int32_t nBound = pCodec->MaxOutputSize();
        // Not zeroed: the codec writes every byte up to n, and the NUL after
        // them ends the content; what lies past it is never read.
        uint8_t* p = new (std::nothrow) uint8_t[size_t(nBound) + size_t(nRaw) + 4];
        if (!p)
            return -1;
        int32_t n = nCoded > 0 ? pCodec->ConvertInto(p, nBound) : 0;
        if (nRaw > 0) {
            std::memcpy(p + n, pData + nBody + nCoded, size_t(nRaw));
            n += nRaw;
        }
        p[n] = 0;
        m_pContent = p;
        m_nContentSize = n;
        m_strCodecLead = std::move(pCodec->m_strLead);
        m_strCodecTrail = std::move(pCodec->m_strTrail);
    }
    if (f.nType == MIME_TYPE_MESSAGE && !f.bCarried && m_nContentSize > 0 && f.nDepth < MIME_MAX_NESTING &&
        !IsIdentityEncoding(GetTransferEncoding())) {
        // A forwarded mail in base64 or quoted-printable (which RFC 2046
        // forbids, and mail programs open all the same): the mail its
        // decoded bytes hold is read for the checks; the part stays as it is.
        const std::string strSubtype = GetMediaSubtype();
        if (MimeEqualNoCase(strSubtype.data(), strSubtype.size(), "rfc822", 6) ||
            MimeEqualNoCase(strSubtype.data(), strSubtype.size(), "global", 6)) {
            CMimeBody* pMail = new CMimeBody;
            pMail->m_bLastContentType = m_bLastContentType;
            f.pChild = pMail;
            f.nStage = CParseFrame::kAfterEncodedMail;
            child = CParseChild();
            child.pBody = pMail;
            child.pData = reinterpret_cast<const char*>(m_pContent);
            child.nSize = child.nAvail = m_nContentSize;
            child.nDepth = f.nDepth + 1;
            return kPartDue;
        }
    }
    return BodyParts(f, child);
}

int32_t CMimeBody::BodyAfterEncodedMail(CParseFrame& f, int32_t r, CParseChild& child)
{
    CMimeBody* pMail = f.pChild;
    f.pChild = nullptr;
    if (r < 0) {
        delete pMail;
        return r;
    }
    FreeOtherReading();
    m_pOtherReading = pMail;
    return BodyParts(f, child);
}

int32_t CMimeBody::BodyParts(CParseFrame& f, CParseChild& child)
{
    if (!f.bFound)
        return f.nHeader + f.nContent > 0 ? f.nHeader + f.nContent : f.nBodySize;
    const std::string strSubtype = GetMediaSubtype();
    f.bDigest = MimeEqualNoCase(strSubtype.data(), strSubtype.size(), "digest", 6);
    m_bReadUnclosed = true;  // until the closing line is read
    return BodyNextPart(f, child);
}

int32_t CMimeBody::BodyNextPart(CParseFrame& f, CParseChild& child)
{
    const char* const pData = f.pData;
    const int32_t nSize = f.nBodySize;
    const CDelimiterHit& hit = f.hit;
    if (hit.bClose || hit.nNext == hit.nTextEnd) {
        // The closing delimiter; or a delimiter line that the data ends
        // in, which starts no part. What follows is the epilogue, kept
        // for the write-back (a multipart that reads its parent's
        // delimiters leaves it to the parent).
        if (hit.bClose) {
            m_strClosingLine.assign(pData + hit.nStart, size_t(hit.nTextEnd - hit.nStart));
            m_bReadUnclosed = false;
        }
        // Before any part, the content already holds the line end in
        // front of an unfinished delimiter.
        const int32_t nRest = hit.bClose ? hit.nTextEnd
                                         : (m_listParts.empty() && f.nContentEnd > hit.nStart ? f.nContentEnd : hit.nStart);
        if (m_bOwnDelimiters)
            return nRest > 0 ? nRest : 1;
        m_strEpilogue.assign(pData + nRest, size_t(nSize - nRest));
        return nSize;
    }
    const int32_t nPart = hit.nNext;
    f.bNext = f.pFinder->Find(pData, nSize, nPart, nPart, f.next);
    const int32_t nPartEnd = f.bNext ? f.next.nStart : nSize;
    CMimeBody* pPart = new CMimeBody;
    pPart->m_bDigestPart = f.bDigest;
    // A second reading reads its whole subtree under the last fields.
    pPart->m_bLastContentType = m_bLastContentType;
    m_listParts.push_back(pPart);
    f.pChild = pPart;
    f.nPart = nPart;
    f.nStage = CParseFrame::kAfterPart;
    child = CParseChild();
    child.pBody = pPart;
    child.pData = pData + nPart;
    child.nSize = nPartEnd - nPart;
    child.nAvail = nSize - nPart;
    child.nDepth = f.nDepth + 1;
    child.nParentFrame = f.nSelf;
    return kPartDue;
}

int32_t CMimeBody::BodyAfterPart(CParseFrame& f, int32_t r, CParseChild& child)
{
    const char* const pData = f.pData;
    const int32_t nSize = f.nBodySize;
    CMimeBody* pPart = f.pChild;
    f.pChild = nullptr;
    if (r < 0) {
        m_listParts.pop_back();
        delete pPart;
        return r;
    }
    const int32_t nPart = f.nPart;
    pPart->m_strDelimiterLine.assign(pData + f.hit.nStart, size_t(nPart - f.hit.nStart));
    if (pPart->m_bOwnDelimiters) {
        // The part ended with its own closing line; this multipart's next
        // delimiter is searched after it, and the bytes between belong
        // to the part's epilogue.
        const int32_t nAfter = nPart + r;
        const bool bAfter = f.pFinder->Find(pData, nSize, nAfter, nAfter, f.next);
        const int32_t nEnd = bAfter ? f.next.nStart : nSize;
        pPart->m_strEpilogue.assign(pData + nAfter, size_t(nEnd - nAfter));
        if (!bAfter)
            return nSize;
    } else if (!f.bNext) {
        return nSize;
    }
    f.hit = f.next;
    return BodyNextPart(f, child);
}

int32_t CMimeBody::ContentToWrite(const std::string& strBoundary, bool* pbCutLead) const
{
    *pbCutLead = false;
    const int32_t nSize = m_pContent ? m_nContentSize : 0;
    if (strBoundary.empty() || nSize == 0)
        return nSize;
    // The preamble as read ends with the line end in front of the first
    // delimiter: that line end is written with the delimiter line, as it
    // is, and not by the content's codec (quoted-printable writes a CR
    // alone as "=0D").
    const std::string strLine =
        m_listParts.empty() ? ClosingLine(strBoundary) : m_listParts.front()->DelimiterLine(strBoundary);
    const int32_t nLead = int32_t(LeadLength(strLine));
    if (nLead == 0 || nSize < nLead || std::memcmp(m_pContent + nSize - nLead, strLine.data(), size_t(nLead)) != 0)
        return nSize;
    *pbCutLead = true;
    return nSize - nLead;
}

std::string CMimeBody::DelimiterLine(const std::string& strBoundary) const
{
    if (LineFitsBoundary(m_strDelimiterLine, strBoundary, false))
        return m_strDelimiterLine;
    return "\r\n--" + strBoundary + "\r\n";
}

std::string CMimeBody::ClosingLine(const std::string& strBoundary) const
{
    if (LineFitsBoundary(m_strClosingLine, strBoundary, true))
        return m_strClosingLine;
    // A multipart read without one is written back without one: a closing
    // line added there could end a part inside that reads the same boundary.
    if (m_bReadUnclosed && m_strClosingLine.empty())
        return std::string();
    // One the parse did not read, or that no longer fits: the line end
    // after it is written too, unless the epilogue holds one.
    if (LeadLength(m_strEpilogue) > 0)
        return "\r\n--" + strBoundary + "--";
    return "\r\n--" + strBoundary + "--\r\n";
}

int32_t CMimeBody::SerializedLength() const
{
    // Each entity's own bytes, summed over the tree in a loop: the parts
    // are added to the pending ones, never measured by a recursion.
    int64_t n = 0;
    std::vector<const CMimeBody*> pending(1, this);
    while (!pending.empty()) {
        const CMimeBody* p = pending.back();
        pending.pop_back();
        n += p->OwnSerializedLength();
        if (!p->m_bRawRest)
            pending.insert(pending.end(), p->m_listParts.rbegin(), p->m_listParts.rend());
    }
    return MimeSaturate(n);
}

int64_t CMimeBody::OwnSerializedLength() const
{
    if (m_bRawRest)
        return MimeSaturate(int64_t(CMimeHeader::SerializedLength()) + m_nContentSize);
    int64_t n = CMimeHeader::SerializedLength();
    const bool bMultipart = !IsCarriedMail() && (!m_listParts.empty() || HasClosingDelimiter());
    bool bCutLead = false;
    std::unique_ptr<CMimeCodeBase> pCodec = CreateEncodingCodec(GetTransferEncoding());
    pCodec->SetSource(m_pContent, ContentToWrite(bMultipart ? GetBoundaryParameter() : std::string(), &bCutLead), true);
    pCodec->m_strLead = m_strCodecLead;
    pCodec->m_strTrail = m_strCodecTrail;
    n += pCodec->MaxOutputSize();
    if (m_strBlankLine.empty())
        n += 2;  // a blank line the write may add
    if (bMultipart) {
        const std::string strBoundary = GetBoundaryParameter();
        for (const CMimeBody* p : m_listParts)
            n += int64_t(p->DelimiterLine(strBoundary).size());
        n += int64_t(ClosingLine(strBoundary).size());
    }
    n += int64_t(m_strEpilogue.size());
    return n;
}

// One entity being written, in the stack that takes the place of a
// recursion: where its bytes go and the part it writes next.
struct CMimeBody::CWriteFrame {
    const CMimeBody* pBody = nullptr;
    char* pOut = nullptr;
    int32_t nCap = 0;
    int32_t nHeader = 0;
    int32_t nPos = 0;
    bool bCarried = false;
    bool bCutLead = false;
    bool bFirst = true;
    std::string strBoundary;
    std::list<CMimeBody*>::const_iterator itPart;
};

int32_t CMimeBody::Serialize(char* pOut, int32_t nCap) const
{
    // The parts are written in a loop over a stack of frames on the heap,
    // each into the room its entity leaves, as a recursion would.
    std::vector<CWriteFrame> stack(1);
    stack.back().pBody = this;
    stack.back().pOut = pOut;
    stack.back().nCap = nCap;
    int32_t r = 0;
    for (bool bStart = true;;) {
        CWriteFrame& f = stack.back();
        const CMimeBody* pPart = nullptr;
        r = bStart ? f.pBody->WriteStart(f, &pPart) : f.pBody->WriteAfterPart(f, r, &pPart);
        if (pPart) {
            char* const pPartOut = f.pOut + f.nPos;
            const int32_t nPartCap = f.nCap - f.nPos;
            stack.emplace_back();
            stack.back().pBody = pPart;
            stack.back().pOut = pPartOut;
            stack.back().nCap = nPartCap;
            bStart = true;
            continue;
        }
        stack.pop_back();
        if (stack.empty())
            return r;
        bStart = false;
    }
}

// Writes the entity up to its first part; the bytes written, or with
// *ppPart set, the part to write next (see WriteNextPart).
int32_t CMimeBody::WriteStart(CWriteFrame& f, const CMimeBody** ppPart) const
{
    char* const pOut = f.pOut;
    const int32_t nCap = f.nCap;
    const int32_t nHeader = CMimeHeader::Serialize(pOut, nCap);
    if (nHeader <= 0 && !(nHeader == 0 && m_listFields.empty()))
        return nHeader;
    f.nHeader = nHeader;
    int32_t nPos = nHeader;
    if (m_bRawRest) {
        const int32_t n = nCap - nPos < m_nContentSize ? nCap - nPos : m_nContentSize;
        if (n > 0)
            std::memcpy(pOut + nPos, m_pContent, size_t(n));
        return nPos + (n > 0 ? n : 0);
    }

    const bool bMultipart = !IsCarriedMail() && (!m_listParts.empty() || HasClosingDelimiter());
    if (bMultipart) {
        f.strBoundary = GetBoundaryParameter();
        if (f.strBoundary.empty())
            return -1;
    }
    std::unique_ptr<CMimeCodeBase> pCodec = CreateEncodingCodec(GetTransferEncoding());
    pCodec->SetSource(m_pContent, ContentToWrite(f.strBoundary, &f.bCutLead), true);
    pCodec->m_strLead = m_strCodecLead;
    pCodec->m_strTrail = m_strCodecTrail;
    // A header without a blank line (ended by the data, or by a NUL byte
    // that starts the body) is given one when the written content no longer
    // starts with that NUL: the content would be read as fields otherwise.
    const bool bNoBlank = m_strBlankLine.empty();
    const int32_t nRoom = nCap - nPos - (bNoBlank ? 2 : 0);
    int32_t nContent = nRoom > 0 ? pCodec->ConvertInto(reinterpret_cast<uint8_t*>(pOut + nPos), nRoom) : 0;
    if (bNoBlank && nContent > 0 && pOut[nPos] != 0) {
        std::memmove(pOut + nPos + 2, pOut + nPos, size_t(nContent));
        pOut[nPos] = '\r';
        pOut[nPos + 1] = '\n';
        nContent += 2;
    }
    f.nPos = nPos + nContent;

    f.bCarried = IsCarriedMail();
    if (!f.bCarried && m_listParts.empty() && !HasClosingDelimiter()) {
        PutEpilogue(f);
        return f.nPos;
    }
    f.itPart = m_listParts.begin();
    return WriteNextPart(f, ppPart);
}

int32_t CMimeBody::WriteAfterPart(CWriteFrame& f, int32_t r, const CMimeBody** ppPart) const
{
    if (r < 0)
        return r;
    f.nPos += r;
    return WriteNextPart(f, ppPart);
}

// The next part's delimiter line, then the part (*ppPart); after the last,
// the closing line and the epilogue.
int32_t CMimeBody::WriteNextPart(CWriteFrame& f, const CMimeBody** ppPart) const
{
    if (f.itPart == m_listParts.end()) {
        if (f.bCarried || PutLine(f, ClosingLine(f.strBoundary)))
            PutEpilogue(f);
        return f.nPos;
    }
    const CMimeBody* pPart = *f.itPart++;
    if (!f.bCarried && !PutLine(f, pPart->DelimiterLine(f.strBoundary)))
        return f.nPos;
    *ppPart = pPart;
    return 0;
}

void CMimeBody::PutEpilogue(CWriteFrame& f) const
{
    const int32_t n = f.nCap - f.nPos < int32_t(m_strEpilogue.size()) ? f.nCap - f.nPos : int32_t(m_strEpilogue.size());
    if (n > 0) {
        std::memcpy(f.pOut + f.nPos, m_strEpilogue.data(), size_t(n));
        f.nPos += n;
    }
}

bool CMimeBody::PutLine(CWriteFrame& f, const std::string& strLine) const
{
    // The line end that ended the blank line is the start of the first
    // delimiter when the preamble is empty, as it was when the mail was
    // parsed; one that ended the preamble was left out of it above.
    const int32_t nLine = int32_t(strLine.size());
    if (nLine == 0)
        return true;
    const int32_t nLead = int32_t(LeadLength(strLine));
    if (f.bFirst && !f.bCutLead && nLead > 0 && f.nPos - f.nHeader + int32_t(m_strBlankLine.size()) >= nLead &&
        std::memcmp(f.pOut + f.nPos - nLead, strLine.data(), size_t(nLead)) == 0)
        f.nPos -= nLead;
    f.bFirst = false;
    if (f.nCap - f.nPos < nLine)
        return false;
    std::memcpy(f.pOut + f.nPos, strLine.data(), size_t(nLine));
    f.nPos += nLine;
    return true;
}
