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
