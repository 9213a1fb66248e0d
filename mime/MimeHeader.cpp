#include "mime/MimeHeader.h"

#include <cstring>
#include <vector>

#include "mime/FieldCode.h"
#include "mime/MimeChar.h"
#include "mime/MimeCodec.h"
#include "mime/MimeRegistry.h"

namespace {

inline uint8_t ByteAt(const char* p, int32_t nSize, int32_t i)
{
    return i < nSize ? uint8_t(p[i]) : 0;
}

bool StartsWithNoCase(const std::string& s, const char* pszPrefix)
{
    const size_t n = std::strlen(pszPrefix);
    return s.size() >= n && MimeEqualNoCase(s.data(), n, pszPrefix, n);
}

}  // namespace

int32_t CMimeHeaderField::Parse(const char* pData, int32_t nSize)
{
    m_strName.clear();
    m_strValue.clear();
    m_strCharset.clear();
    m_listSegments.clear();

    int32_t i = 0;
    while (i < nSize && MimeIsSpace(uint8_t(pData[i]))) {
        if (pData[i] == '\r')
            return 0;
        const int32_t nEol = MimeFindCrLf(pData, nSize, i);
        if (nEol < 0)
            return 0;
        i = nEol + 2;
    }

    int32_t nNameEnd = i;
    while (nNameEnd < nSize) {
        const char c = pData[nNameEnd];
        if (c == ':' || c == '\r' || c == '\n' || c == '\0')
            break;
        ++nNameEnd;
    }
    int32_t nValue = i;
    if (ByteAt(pData, nSize, nNameEnd) == ':') {
        m_strName.assign(pData + i, size_t(nNameEnd - i));
        nValue = nNameEnd + 1;
    }
    while (nValue < nSize && (pData[nValue] == ' ' || pData[nValue] == '\t'))
        ++nValue;

    int32_t nEnd = nValue;
    for (;;) {
        nEnd = MimeFindCrLf(pData, nSize, nEnd);
        if (nEnd < 0)
            return 0;
        const uint8_t cNext = ByteAt(pData, nSize, nEnd + 2);
        if (cNext != ' ' && cNext != '\t')
            break;
        nEnd += 2;
    }

    std::unique_ptr<CFieldCodeBase> pCodec = CreateFieldCodec(m_strName);
    pCodec->SetSource(reinterpret_cast<const uint8_t*>(pData + nValue), nEnd - nValue, false);
    m_strValue.resize(size_t(pCodec->MaxOutputSize()));
    const int32_t n = pCodec->ConvertInto(reinterpret_cast<uint8_t*>(&m_strValue[0]), int32_t(m_strValue.size()));
    m_strValue.resize(size_t(n));
    m_strCharset = pCodec->m_strCharset;
    m_listSegments = std::move(pCodec->m_listSegments);
    return nEnd + 2;
}

int32_t CMimeHeaderField::Serialize(char* pOut, int32_t nCap) const
{
    const int64_t nName = int64_t(m_strName.size());
    if (int64_t(nCap) < nName + 4)
        return 0;
    std::memcpy(pOut, m_strName.data(), m_strName.size());
    int32_t nPos = int32_t(nName);
    pOut[nPos++] = ':';
    pOut[nPos++] = ' ';
    std::unique_ptr<CFieldCodeBase> pCodec = CreateFieldCodec(m_strName);
    pCodec->m_strCharset = m_strCharset;
    pCodec->SetSource(reinterpret_cast<const uint8_t*>(m_strValue.data()), int32_t(m_strValue.size()), true);
    nPos += pCodec->ConvertInto(reinterpret_cast<uint8_t*>(pOut + nPos), nCap - int32_t(nName) - 4);
    pOut[nPos++] = '\r';
    pOut[nPos++] = '\n';
    return nPos;
}

int32_t CMimeHeaderField::SerializedLength() const
{
    std::unique_ptr<CFieldCodeBase> pCodec = CreateFieldCodec(m_strName);
    pCodec->m_strCharset = m_strCharset;
    pCodec->SetSource(reinterpret_cast<const uint8_t*>(m_strValue.data()), int32_t(m_strValue.size()), true);
    return MimeSaturate(int64_t(m_strName.size()) + 4 + pCodec->MaxOutputSize());
}

bool CMimeHeaderField::FindParameter(const char* pszName, std::string& strValue) const
{
    strValue.clear();
    const std::string& v = m_strValue;
    const size_t nLen = v.size();
    const size_t nName = std::strlen(pszName);
    size_t i = v.find(';');
    if (i == std::string::npos)
        return false;
    ++i;
    while (i < nLen) {
        while (i < nLen && (MimeIsSpace(uint8_t(v[i])) || v[i] == ';'))
            ++i;
        if (i >= nLen)
            return false;
        const size_t nStart = i;
        const size_t nEq = v.find('=', nStart);
        if (nEq == std::string::npos)
            return false;

        size_t nValue = nEq + 1, nValueEnd = nValue;
        bool bUnclosed = false;
        if (nValue < nLen && v[nValue] == '"') {
            const size_t nClose = v.find('"', nValue + 1);
            if (nClose != std::string::npos) {
                nValueEnd = nClose + 1;
            } else {
                bUnclosed = true;
            }
        }
        if (nValueEnd == nValue) {
            while (nValueEnd < nLen) {
                const uint8_t c = uint8_t(v[nValueEnd]);
                if (c < 0x80 && (c <= 32 || MimeIsTSpecial(c)))
                    break;
                ++nValueEnd;
            }
        }

        const bool bMatch = nStart + nName <= nLen &&
                            MimeEqualNoCase(v.data() + nStart, nName, pszName, nName) &&
                            nStart + nName < nLen &&
                            (MimeIsSpace(uint8_t(v[nStart + nName])) || v[nStart + nName] == '=');
        if (bMatch) {
            if (bUnclosed)
                strValue = "<unknown>";
            else if (nValueEnd - nValue >= 2 && v[nValue] == '"')
                strValue.assign(v, nValue + 1, nValueEnd - nValue - 2);
            else
                strValue.assign(v, nValue, nValueEnd - nValue);
            return true;
        }
        i = nValueEnd;
    }
    return false;
}

void CMimeHeaderField::GetBareValue(std::string& strValue) const
{
    size_t n = m_strValue.find(';');
    if (n == std::string::npos)
        n = m_strValue.size();
    while (n > 0 && MimeIsSpace(uint8_t(m_strValue[n - 1])))
        --n;
    strValue.assign(m_strValue, 0, n);
}

// ---------------------------------------------------------------------------

void CMimeHeader::Reset() { m_listFields.clear(); }

int32_t CMimeHeader::SerializedLength() const
{
    int64_t n = 2;
    for (const CMimeHeaderField& f : m_listFields)
        n += f.SerializedLength();
    return MimeSaturate(n);
}

int32_t CMimeHeader::Serialize(char* pOut, int32_t nCap) const
{
    int32_t nPos = 0;
    for (const CMimeHeaderField& f : m_listFields) {
        const int32_t n = f.Serialize(pOut + nPos, nCap - nPos);
        if (n <= 0)
            return n;
        nPos += n;
    }
    if (nCap - nPos >= 2) {
        pOut[nPos++] = '\r';
        pOut[nPos++] = '\n';
    }
    return nPos;
}

int32_t CMimeHeader::Parse(const char* pData, int32_t nSize)
{
    if (ByteAt(pData, nSize, 0) == 0)
        return 2;
    int32_t nPos = 0;
    for (;;) {
        if (ByteAt(pData, nSize, nPos) == '\r')
            return nPos + 2;
        CMimeHeaderField field;
        const int32_t n = field.Parse(pData + nPos, nSize - nPos);
        if (n <= 0)
            return n;
        m_listFields.push_back(std::move(field));
        nPos += n;
        if (ByteAt(pData, nSize, nPos) == 0)
            return nPos + 2;
    }
}

CMimeHeaderField* CMimeHeader::LookupField(const char* pszName)
{
    const size_t n = std::strlen(pszName);
    for (CMimeHeaderField& f : m_listFields) {
        if (MimeEqualNoCase(f.m_strName.data(), f.m_strName.size(), pszName, n))
            return &f;
    }
    return nullptr;
}

const CMimeHeaderField* CMimeHeader::LookupField(const char* pszName) const
{
    return const_cast<CMimeHeader*>(this)->LookupField(pszName);
}

void CMimeHeader::PutField(const CMimeHeaderField& field)
{
    if (CMimeHeaderField* p = LookupField(field.m_strName.c_str()))
        *p = field;
    else
        m_listFields.push_back(field);
}

void CMimeHeader::PutFieldValue(const char* pszName, const std::string& strValue, const char* pszCharset)
{
    CMimeHeaderField field;
    field.m_strName = pszName;
    field.m_strValue = strValue;
    if (pszCharset)
        field.m_strCharset = pszCharset;
    PutField(field);
}

std::string CMimeHeader::GetFieldParameter(const char* pszField, const char* pszParameter) const
{
    std::string s;
    if (const CMimeHeaderField* p = LookupField(pszField))
        p->FindParameter(pszParameter, s);
    return s;
}

std::string CMimeHeader::GetContentCharset() const { return GetFieldParameter("Content-Type", "charset"); }
std::string CMimeHeader::GetContentName() const { return GetFieldParameter("Content-Type", "name"); }
std::string CMimeHeader::GetDispositionFilename() const { return GetFieldParameter("Content-Disposition", "filename"); }
std::string CMimeHeader::GetBoundaryParameter() const { return GetFieldParameter("Content-Type", "boundary"); }

int CMimeHeader::GetMediaTypeIndex() const
{
    static const char* const s_names[] = {"text", "image", "audio", "video", "application", "multipart", "message"};
    const CMimeHeaderField* p = LookupField("Content-Type");
    const std::string v = p ? p->m_strValue : std::string("text");
    if (v.empty())
        return MIME_TYPE_OTHER;
    for (int i = 0; i < MIME_TYPE_OTHER; ++i) {
        if (StartsWithNoCase(v, s_names[i]))
            return i;
    }
    return MIME_TYPE_OTHER;
}

std::string CMimeHeader::GetMediaTypeName() const
{
    const CMimeHeaderField* p = LookupField("Content-Type");
    if (!p)
        return "text";
    return p->m_strValue.substr(0, p->m_strValue.find('/'));
}

std::string CMimeHeader::GetMediaSubtype() const
{
    const CMimeHeaderField* p = LookupField("Content-Type");
    if (!p)
        return "plain";
    std::string bare;
    p->GetBareValue(bare);
    const size_t n = bare.find('/');
    if (n == std::string::npos)
        return bare;
    if (n == 0)
        return std::string();
    return bare.substr(n + 1);
}
