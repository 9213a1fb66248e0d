#include "mime/MimeCode.h"

#include <cstring>

#include "mime/MimeCodec.h"

int32_t CMimeCodeBase::CopySource(uint8_t* pOut, int32_t nCap) const
{
    const int32_t n = m_nSourceLen < nCap ? m_nSourceLen : nCap;
    if (n <= 0)
        return 0;
    std::memcpy(pOut, m_pSource, size_t(n));
    return n;
}

int32_t CMimeCodeBase::MaxEncodedSize() const { return m_nSourceLen; }
int32_t CMimeCodeBase::MaxDecodedSize() const { return m_nSourceLen; }
int32_t CMimeCodeBase::EncodeInto(uint8_t* pOut, int32_t nCap) { return CopySource(pOut, nCap); }
int32_t CMimeCodeBase::DecodeInto(uint8_t* pOut, int32_t nCap) { return CopySource(pOut, nCap); }

int32_t CMimeCode7bit::MaxEncodedSize() const { return MimeFoldEncodedLength(m_nSourceLen); }
int32_t CMimeCode7bit::EncodeInto(uint8_t* pOut, int32_t nCap)
{
    return MimeFoldEncode(m_pSource, m_nSourceLen, pOut, nCap);
}

int32_t CMimeCodeQP::MaxEncodedSize() const { return MimeQpEncodedLength(m_pSource, m_nSourceLen); }
int32_t CMimeCodeQP::EncodeInto(uint8_t* pOut, int32_t nCap)
{
    return MimeQpEncode(m_pSource, m_nSourceLen, pOut, nCap);
}
int32_t CMimeCodeQP::DecodeInto(uint8_t* pOut, int32_t nCap)
{
    return MimeQpDecode(m_pSource, m_nSourceLen, pOut, nCap);
}

int32_t CMimeCodeBase64::MaxEncodedSize() const { return MimeBase64EncodedLength(m_nSourceLen, m_bLineBreaks); }
int32_t CMimeCodeBase64::MaxDecodedSize() const { return MimeBase64DecodedLength(m_nSourceLen); }
int32_t CMimeCodeBase64::EncodeInto(uint8_t* pOut, int32_t nCap)
{
    return MimeBase64Encode(m_pSource, m_nSourceLen, pOut, nCap, m_bLineBreaks);
}
int32_t CMimeCodeBase64::DecodeInto(uint8_t* pOut, int32_t nCap)
{
    return MimeBase64Decode(m_pSource, m_nSourceLen, pOut, nCap);
}

int32_t CMimeEncodedWord::MaxEncodedSize() const
{
    return MimeEncodedWordEncodedLength(m_pSource, m_nSourceLen, int32_t(m_strCharset.size()), m_nEncoding);
}

int32_t CMimeEncodedWord::EncodeInto(uint8_t* pOut, int32_t nCap)
{
    return MimeEncodedWordEncode(m_pSource, m_nSourceLen, m_strCharset.data(), int32_t(m_strCharset.size()),
                                 m_nEncoding, pOut, nCap);
}

int32_t CMimeEncodedWord::DecodeInto(uint8_t* pOut, int32_t nCap)
{
    const uint8_t* pCharset = nullptr;
    int32_t nCharsetLen = 0;
    int nLetter = 0;
    const int32_t n = MimeEncodedWordDecode(m_pSource, m_nSourceLen, pOut, nCap, &pCharset, &nCharsetLen, &nLetter);
    if (pCharset)
        m_strCharset.assign(reinterpret_cast<const char*>(pCharset), size_t(nCharsetLen));
    else
        m_strCharset.clear();
    m_nEncoding = nLetter;
    return n;
}

namespace {
const char kUuTrail[] = "`\r\nend\r\n";
}

int32_t CMimeCodeUu::MaxEncodedSize() const
{
    if (m_strLead.empty())
        return m_nSourceLen;
    const size_t nTrail = m_strTrail.empty() ? sizeof(kUuTrail) - 1 : m_strTrail.size();
    return MimeSaturate(int64_t(m_strLead.size()) + int64_t(nTrail) + MimeUuEncodedLinesLength(m_nSourceLen));
}

int32_t CMimeCodeUu::EncodeInto(uint8_t* pOut, int32_t nCap)
{
    if (m_strLead.empty())
        return CopySource(pOut, nCap);
    const std::string strTrail = m_strTrail.empty() ? std::string(kUuTrail) : m_strTrail;
    if (int64_t(nCap) < int64_t(m_strLead.size()) + int64_t(strTrail.size()))
        return 0;
    int32_t nPos = int32_t(m_strLead.size());
    std::memcpy(pOut, m_strLead.data(), m_strLead.size());
    nPos += MimeUuEncodeLines(m_pSource, m_nSourceLen, pOut + nPos, nCap - nPos - int32_t(strTrail.size()));
    std::memcpy(pOut + nPos, strTrail.data(), strTrail.size());
    return nPos + int32_t(strTrail.size());
}

int32_t CMimeCodeUu::DecodeInto(uint8_t* pOut, int32_t nCap)
{
    m_strLead.clear();
    m_strTrail.clear();
    MimeUuBegin begin;
    if (!MimeUuFindBegin(m_pSource, m_nSourceLen, 0, &begin))
        return CopySource(pOut, nCap);
    int32_t nStop = 0;
    const int32_t n = MimeUuDecodeLines(m_pSource, m_nSourceLen, begin.nData, pOut, nCap, &nStop);
    m_strLead.assign(reinterpret_cast<const char*>(m_pSource), size_t(begin.nData));
    m_strTrail.assign(reinterpret_cast<const char*>(m_pSource + nStop), size_t(m_nSourceLen - nStop));
    return n;
}
