#include "mime/MimeBody.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "mime/MimeChar.h"
#include "mime/MimeCode.h"
#include "mime/MimeCodec.h"
#include "mime/MimeRegistry.h"

namespace {

// Finds the delimiter CR LF "--" boundary. When the boundary holds no CR the
// pattern's only CR is its first byte, so jumping from CR to CR and comparing
// is linear; otherwise (a folded quoted boundary) a KMP scan keeps it linear.
class CDelimiterFinder {
public:
    explicit CDelimiterFinder(const std::string& strBoundary) : m_strDelim("\r\n--" + strBoundary)
    {
        if (strBoundary.find('\r') != std::string::npos) {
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

    int32_t Length() const { return int32_t(m_strDelim.size()); }

    int32_t Find(const char* p, int32_t nSize, int32_t nFrom) const
    {
        const int32_t m = Length();
        if (nFrom < 0)
            nFrom = 0;
        if (m_failure.empty()) {
            for (int32_t i = nFrom; i + m <= nSize; ++i) {
                const void* hit = std::memchr(p + i, '\r', size_t(nSize - m - i + 1));
                if (!hit)
                    return -1;
                i = int32_t(static_cast<const char*>(hit) - p);
                if (std::memcmp(p + i, m_strDelim.data(), size_t(m)) == 0)
                    return i;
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

private:
    std::string m_strDelim;
    std::vector<int32_t> m_failure;
};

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
    const CMimeHeaderField* p = LookupField("Content-Transfer-Encoding");
    return p ? p->m_strValue : std::string();
}

int32_t CMimeBody::Parse(const char* pData, int32_t nSize)
{
    return ParseEntity(pData, nSize, 0);
}

int32_t CMimeBody::ParseEntity(const char* pData, int32_t nSize, int nDepth)
{
    const int32_t nHeader = CMimeHeader::Parse(pData, nSize);
    if (nHeader <= 0)
        return nHeader;
    // A header that ends with the data reports its blank line as if it were
    // there; the body then starts at the end, never beyond it.
    const int32_t nBody = nHeader < nSize ? nHeader : nSize;
    FreeContent();

    int32_t nContentEnd = nSize;
    int32_t nDelim = -1;
    std::unique_ptr<CDelimiterFinder> pFinder;
    if (nDepth < MIME_MAX_NESTING && GetMediaTypeIndex() == MIME_TYPE_MULTIPART) {
        const std::string strBoundary = GetBoundaryParameter();
        if (!strBoundary.empty()) {
            pFinder.reset(new CDelimiterFinder(strBoundary));
            // From two bytes back, so that a delimiter right after the blank
            // line (which lends it its CR LF) is found.
            nDelim = pFinder->Find(pData, nSize, nBody - 2);
            if (nDelim >= 0)
                nContentEnd = nDelim + 2;
        }
    }

    const int32_t nContent = nContentEnd > nBody ? nContentEnd - nBody : 0;
    if (nContent > 0) {
        std::unique_ptr<CMimeCodeBase> pCodec = CreateEncodingCodec(GetTransferEncoding());
        pCodec->SetSource(reinterpret_cast<const uint8_t*>(pData + nBody), nContent, false);
        const int32_t nBound = pCodec->MaxOutputSize();
        uint8_t* p = new (std::nothrow) uint8_t[size_t(nBound) + 4]();
        if (!p)
            return -1;
        const int32_t n = pCodec->ConvertInto(p, nBound);
        p[n] = 0;
        m_pContent = p;
        m_nContentSize = n;
    }
    if (nDelim < 0)
        return nHeader + nContent;

    const int32_t nDelimLen = pFinder->Length();
    for (;;) {
        const int32_t nEol = MimeFindCrLf(pData, nSize, nDelim + 2);
        if (nEol < 0)
            return nSize;
        const int32_t nAfter = nDelim + nDelimLen;
        if (nAfter + 1 < nSize && pData[nAfter] == '-' && pData[nAfter + 1] == '-')
            return nEol + 2;  // the closing delimiter; the epilogue is not kept

        const int32_t nPart = nEol + 2;
        const int32_t nNext = pFinder->Find(pData, nSize, nPart);
        const int32_t nPartEnd = nNext >= 0 ? nNext : nSize;
        CMimeBody* pPart = new CMimeBody;
        m_listParts.push_back(pPart);
        const int32_t r = pPart->ParseEntity(pData + nPart, nPartEnd - nPart, nDepth + 1);
        if (r < 0) {
            m_listParts.pop_back();
            delete pPart;
            return r;
        }
        if (nNext < 0)
            return nSize;
        nDelim = nNext;
    }
}

int32_t CMimeBody::SerializedLength() const
{
    int64_t n = CMimeHeader::SerializedLength();
    std::unique_ptr<CMimeCodeBase> pCodec = CreateEncodingCodec(GetTransferEncoding());
    pCodec->SetSource(m_pContent, m_pContent ? m_nContentSize : 0, true);
    n += pCodec->MaxOutputSize();
    if (!m_listParts.empty()) {
        const int64_t nBoundary = int64_t(GetBoundaryParameter().size());
        for (const CMimeBody* p : m_listParts)
            n += nBoundary + 6 + p->SerializedLength();
        n += nBoundary + 8;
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
    const int32_t nLine = int32_t(strBoundary.size()) + 6;
    bool bFirst = true;
    for (const CMimeBody* pPart : m_listParts) {
        if (nCap - nPos < nLine)
            break;
        // The CR LF that ended the preamble (or the blank line) is the start
        // of the first delimiter, as it was when the mail was parsed.
        if (bFirst && nPos >= 2 && pOut[nPos - 2] == '\r' && pOut[nPos - 1] == '\n')
            nPos -= 2;
        bFirst = false;
        std::memcpy(pOut + nPos, "\r\n--", 4);
        std::memcpy(pOut + nPos + 4, strBoundary.data(), strBoundary.size());
        std::memcpy(pOut + nPos + 4 + strBoundary.size(), "\r\n", 2);
        nPos += nLine;
        const int32_t r = pPart->Serialize(pOut + nPos, nCap - nPos);
        if (r < 0)
            return r;
        nPos += r;
    }
    if (nCap - nPos >= nLine + 2) {
        std::memcpy(pOut + nPos, "\r\n--", 4);
        std::memcpy(pOut + nPos + 4, strBoundary.data(), strBoundary.size());
        std::memcpy(pOut + nPos + 4 + strBoundary.size(), "--\r\n", 4);
        nPos += nLine + 2;
    }
    return nPos;
}
