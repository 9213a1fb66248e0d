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

// The first LF in [p + i, p + nEnd), or -1. A machine word of bytes at a
// time: the C library's memchr is a byte loop on some platforms, and this
// search runs over every byte of a large part.
int32_t FindLineFeed(const char* p, int32_t i, int32_t nEnd)
{
    for (; i < nEnd && (reinterpret_cast<uintptr_t>(p + i) & (sizeof(size_t) - 1)) != 0; ++i)
        if (p[i] == '\n')
            return i;
    const size_t kOnes = size_t(-1) / 0xFF, kHighs = kOnes * 0x80, kLfs = kOnes * '\n';
    for (; nEnd - i >= int32_t(sizeof(size_t)); i += int32_t(sizeof(size_t))) {
        size_t w;
        std::memcpy(&w, p + i, sizeof(w));
        w ^= kLfs;
        // A byte of w is zero, an LF in the text, exactly when this is set.
        if (((w - kOnes) & ~w & kHighs) != 0)
            break;
    }
    for (; i < nEnd; ++i)
        if (p[i] == '\n')
            return i;
    return -1;
}

// Finds a delimiter line: a line end (CR LF, or LF alone) and "--" boundary.
// The search looks for LF "--" boundary. When the boundary holds no LF the
// pattern's only LF is its first byte, and both scans below are linear:
// jumping from LF to LF and comparing there; or, for a long pattern, a
// Horspool scan that steps on the byte under the pattern's last one (most
// steps skip a whole pattern length) and compares the rest only where that
// byte fits and the first is an LF: the compared bytes match the pattern,
// so hold no LF, and each LF starts at most one compare, which ends before
// the next LF. A boundary with an LF in it gets a KMP scan.
class CDelimiterFinder {
public:
    explicit CDelimiterFinder(const std::string& strBoundary) : m_strDelim("\n--" + strBoundary)
    {
        const int32_t m = int32_t(m_strDelim.size());
        for (int32_t& nShift : m_shift)
            nShift = m;
        for (int32_t k = 0; k + 1 < m; ++k)
            m_shift[uint8_t(m_strDelim[size_t(k)])] = m - 1 - k;
        if (strBoundary.find('\n') != std::string::npos) {
            const size_t m = m_strDelim.size();
            m_failure.assign(m, 0);
            for (size_t i = 1, k = 0; i < m; ++i) {
                while (k > 0 && m_strDelim[i] != m_strDelim[k])
                    k = size_t(m_failure[k - 1]);
                if (m_strDelim[i] == m_strDelim[k])
                    ++k;
                m_failure[i] = int32_t(k);
            }
        }
    }

    // Length of "--" boundary.
    int32_t TextLength() const { return int32_t(m_strDelim.size()) - 1; }

    // The start of the first delimiter whose LF lies at nFrom or later: its
    // CR when a CR precedes the LF at nMinStart or later, else its LF;
    // *pnLead gets the length of its line end. -1 when there is none.
    int32_t Find(const char* p, int32_t nSize, int32_t nFrom, int32_t nMinStart, int32_t* pnLead) const
    {
        const int32_t nLf = FindLf(p, nSize, nFrom < 0 ? 0 : nFrom);
        if (nLf < 0)
            return -1;
        if (nLf - 1 >= nMinStart && nLf >= 1 && p[nLf - 1] == '\r') {
            *pnLead = 2;
            return nLf - 1;
        }
        *pnLead = 1;
        return nLf;
    }

private:
    // The pattern length from which skipping beats jumping from LF to LF.
    static const int32_t kMinSkipLength = 16;

    int32_t FindLf(const char* p, int32_t nSize, int32_t nFrom) const
    {
        const int32_t m = int32_t(m_strDelim.size());
        if (m_failure.empty() && m < kMinSkipLength) {
            for (int32_t i = nFrom; i + m <= nSize; ++i) {
                i = FindLineFeed(p, i, nSize - m + 1);
                if (i < 0)
                    return -1;
                // Most lines do not start with "-": no call for them.
                if (p[i + 1] == '-' && std::memcmp(p + i, m_strDelim.data(), size_t(m)) == 0)
                    return i;
            }
            return -1;
        }
        if (m_failure.empty()) {
            const char chLast = m_strDelim[size_t(m - 1)];
            for (int32_t i = nFrom; i <= nSize - m;) {
                const char c = p[i + m - 1];
                if (c == chLast && p[i] == '\n' && std::memcmp(p + i + 1, m_strDelim.data() + 1, size_t(m - 2)) == 0)
                    return i;
                i += m_shift[uint8_t(c)];
            }
            return -1;
        }
        int32_t k = 0;
        for (int32_t i = nFrom; i < nSize; ++i) {
            while (k > 0 && p[i] != m_strDelim[size_t(k)])
                k = m_failure[size_t(k - 1)];
            if (p[i] == m_strDelim[size_t(k)])
                ++k;
            if (k == m)
                return i - m + 1;
        }
        return -1;
    }

    std::string m_strDelim;
    int32_t m_shift[256];  // Horspool: distance from a byte's last place before the end to the end
    std::vector<int32_t> m_failure;
};

// A delimiter line as read fits the boundary when it is a line end, "--"
// and the boundary.
bool LineFitsBoundary(const std::string& strLine, const std::string& strBoundary)
{
    size_t nLead = 0;
    if (strLine.compare(0, 2, "\r\n") == 0)
        nLead = 2;
    else if (strLine.compare(0, 1, "\n") == 0)
        nLead = 1;
    else
        return false;
    return strLine.size() > nLead + 2 + strBoundary.size() && strLine.compare(nLead, 2, "--") == 0 &&
           strLine.compare(nLead + 2, strBoundary.size(), strBoundary) == 0;
}

}  // namespace

CMimeBody::~CMimeBody() { Reset(); }

CMimeMessage::~CMimeMessage() { Reset(); }

void CMimeBody::FreeContent()
{
    delete[] m_pContent;
    m_pContent = nullptr;
    m_nContentSize = 0;
}

void CMimeBody::Reset()
{
    RemoveAllParts();
    FreeContent();
    CMimeHeader::Reset();
}

void CMimeBody::RemoveAllParts()
{
    for (CMimeBody* p : m_listParts)
        delete p;
    m_listParts.clear();
    m_itPart = m_listParts.begin();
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

int32_t CMimeBody::Parse(const char* pData, int32_t nSize)
{
    return ParseEntity(pData, nSize, 0);
}

int32_t CMimeBody::ParseEntity(const char* pData, int32_t nSize, int nDepth)
{
    m_strDelimiterLine.clear();
    m_strClosingLine.clear();
    const int32_t nHeader = CMimeHeader::Parse(pData, nSize);
    if (nHeader <= 0)
        return nHeader;
    // A header that ends with the data reports its blank line as if it were
    // there; the body then starts at the end, never beyond it.
    const int32_t nBody = nHeader < nSize ? nHeader : nSize;
    FreeContent();

    int32_t nContentEnd = nSize;
    int32_t nDelim = -1, nLead = 0;
    std::unique_ptr<CDelimiterFinder> pFinder;
    if (nDepth < MIME_MAX_NESTING && GetMediaTypeIndex() == MIME_TYPE_MULTIPART) {
        const std::string strBoundary = GetBoundaryParameter();
        if (!strBoundary.empty()) {
            pFinder.reset(new CDelimiterFinder(strBoundary));
            // A delimiter right after the blank line borrows its line end:
            // search from the blank line's LF when it has one.
            const bool bBlankLf = nHeader <= nSize && !m_strBlankLine.empty() && m_strBlankLine.back() == '\n';
            const int32_t nFrom = bBlankLf ? nBody - 1 : nBody;
            const int32_t nMin = bBlankLf ? nBody - int32_t(m_strBlankLine.size()) : nBody;
            nDelim = pFinder->Find(pData, nSize, nFrom, nMin, &nLead);
            if (nDelim >= 0)
                nContentEnd = nDelim + nLead;
        }
    }

    const int32_t nContent = nContentEnd > nBody ? nContentEnd - nBody : 0;
    if (nContent > 0) {
        std::unique_ptr<CMimeCodeBase> pCodec = CreateEncodingCodec(GetTransferEncoding());
        pCodec->SetSource(reinterpret_cast<const uint8_t*>(pData + nBody), nContent, false);
        const int32_t nBound = pCodec->MaxOutputSize();
        // Not zeroed: the codec writes every byte up to n, and the NUL after
        // them ends the content; what lies past it is never read.
        uint8_t* p = new (std::nothrow) uint8_t[size_t(nBound) + 4];
        if (!p)
            return -1;
        const int32_t n = pCodec->ConvertInto(p, nBound);
        p[n] = 0;
        m_pContent = p;
        m_nContentSize = n;
    }
    if (nDelim < 0)
        return nHeader + nContent;

    for (;;) {
        const int32_t nAfter = nDelim + nLead + pFinder->TextLength();
        int32_t nEolLen = 0;
        const int32_t nEol = MimeFindLineEnd(pData, nSize, nAfter, &nEolLen);
        if (nEol < 0)
            return nSize;
        const int32_t nPart = nEol + nEolLen;
        if (nAfter + 1 < nSize && pData[nAfter] == '-' && pData[nAfter + 1] == '-') {
            m_strClosingLine.assign(pData + nDelim, size_t(nPart - nDelim));
            return nPart;  // the closing delimiter; the epilogue is not kept
        }

        int32_t nNextLead = 0;
        const int32_t nNext = pFinder->Find(pData, nSize, nPart, nPart, &nNextLead);
        const int32_t nPartEnd = nNext >= 0 ? nNext : nSize;
        CMimeBody* pPart = new CMimeBody;
        m_listParts.push_back(pPart);
        const int32_t r = pPart->ParseEntity(pData + nPart, nPartEnd - nPart, nDepth + 1);
        if (r < 0) {
            m_listParts.pop_back();
            delete pPart;
            return r;
        }
        pPart->m_strDelimiterLine.assign(pData + nDelim, size_t(nPart - nDelim));
        if (nNext < 0)
            return nSize;
        nDelim = nNext;
        nLead = nNextLead;
    }
}

std::string CMimeBody::DelimiterLine(const std::string& strBoundary) const
{
    if (LineFitsBoundary(m_strDelimiterLine, strBoundary))
        return m_strDelimiterLine;
    return "\r\n--" + strBoundary + "\r\n";
}

std::string CMimeBody::ClosingLine(const std::string& strBoundary) const
{
    if (LineFitsBoundary(m_strClosingLine, strBoundary))
        return m_strClosingLine;
    return "\r\n--" + strBoundary + "--\r\n";
}

int32_t CMimeBody::SerializedLength() const
{
    int64_t n = CMimeHeader::SerializedLength();
    std::unique_ptr<CMimeCodeBase> pCodec = CreateEncodingCodec(GetTransferEncoding());
    pCodec->SetSource(m_pContent, m_pContent ? m_nContentSize : 0, true);
    n += pCodec->MaxOutputSize();
    if (!m_listParts.empty()) {
        const std::string strBoundary = GetBoundaryParameter();
        for (const CMimeBody* p : m_listParts)
            n += int64_t(p->DelimiterLine(strBoundary).size()) + p->SerializedLength();
        n += int64_t(ClosingLine(strBoundary).size());
    }
    return MimeSaturate(n);
}

int32_t CMimeBody::Serialize(char* pOut, int32_t nCap) const
{
    const int32_t nHeader = CMimeHeader::Serialize(pOut, nCap);
    if (nHeader <= 0)
        return nHeader;
    int32_t nPos = nHeader;

    std::unique_ptr<CMimeCodeBase> pCodec = CreateEncodingCodec(GetTransferEncoding());
    pCodec->SetSource(m_pContent, m_pContent ? m_nContentSize : 0, true);
    nPos += pCodec->ConvertInto(reinterpret_cast<uint8_t*>(pOut + nPos), nCap - nPos);
    if (m_listParts.empty())
        return nPos;

    const std::string strBoundary = GetBoundaryParameter();
    if (strBoundary.empty())
        return -1;
    bool bFirst = true;
    for (const CMimeBody* pPart : m_listParts) {
        const std::string strLine = pPart->DelimiterLine(strBoundary);
        const int32_t nLine = int32_t(strLine.size());
        if (nCap - nPos < nLine)
            break;
        // The line end that ended the preamble (or the blank line) is the
        // start of the first delimiter, as it was when the mail was parsed.
        const int32_t nLead = strLine[0] == '\r' ? 2 : 1;
        if (bFirst && nPos - nHeader + int32_t(m_strBlankLine.size()) >= nLead &&
            std::memcmp(pOut + nPos - nLead, strLine.data(), size_t(nLead)) == 0)
            nPos -= nLead;
        bFirst = false;
        std::memcpy(pOut + nPos, strLine.data(), size_t(nLine));
        nPos += nLine;
        const int32_t r = pPart->Serialize(pOut + nPos, nCap - nPos);
        if (r < 0)
            return r;
        nPos += r;
    }
    const std::string strClose = ClosingLine(strBoundary);
    if (nCap - nPos >= int32_t(strClose.size())) {
        std::memcpy(pOut + nPos, strClose.data(), strClose.size());
        nPos += int32_t(strClose.size());
    }
    return nPos;
}
