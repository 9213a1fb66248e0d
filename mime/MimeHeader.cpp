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

std::string TrimLeft(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && MimeIsSpace(uint8_t(s[i])))
        ++i;
    return s.substr(i);
}

bool StartsWithNoCase(const std::string& s, const char* pszPrefix)
{
    const size_t n = std::strlen(pszPrefix);
    return s.size() >= n && MimeEqualNoCase(s.data(), n, pszPrefix, n);
}

}  // namespace

int32_t CMimeHeaderField::Parse(const char* pData, int32_t nSize, bool bEndEndsLine)
{
    m_strName.clear();
    m_strValue.clear();
    m_strCharset.clear();
    m_listSegments.clear();
    m_strSource.clear();

    int32_t i = 0, nEolLen = 0;
    while (i < nSize && MimeIsSpace(uint8_t(pData[i]))) {
        if (pData[i] == '\r' || pData[i] == '\n')
            return 0;
        const int32_t nEol = MimeFindLineEnd(pData, nSize, i, &nEolLen);
        if (nEol < 0)
            return 0;
        i = nEol + nEolLen;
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
        nEnd = MimeFindLineEnd(pData, nSize, nEnd, &nEolLen);
        if (nEnd < 0 && bEndEndsLine && nSize > i) {
            nEnd = nSize;
            nEolLen = 0;
            break;
        }
        if (nEnd < 0)
            return 0;
        const uint8_t cNext = ByteAt(pData, nSize, nEnd + nEolLen);
        if (cNext != ' ' && cNext != '\t')
            break;
        nEnd += nEolLen;
    }

    std::unique_ptr<CFieldCodeBase> pCodec = CreateFieldCodec(GetTrimmedName());
    pCodec->SetSource(reinterpret_cast<const uint8_t*>(pData + nValue), nEnd - nValue, false);
    m_strValue.resize(size_t(pCodec->MaxOutputSize()));
    const int32_t n = pCodec->ConvertInto(reinterpret_cast<uint8_t*>(&m_strValue[0]), int32_t(m_strValue.size()));
    m_strValue.resize(size_t(n));
    m_strCharset = pCodec->m_strCharset;
    m_listSegments = std::move(pCodec->m_listSegments);

    const int32_t nConsumed = nEnd + nEolLen;
    m_strSource.assign(pData, size_t(nConsumed));
    m_strSourceName = m_strName;
    m_strSourceValue = m_strValue;
    m_strSourceCharset = m_strCharset;
    m_nSourceValue = nValue;
    m_nSourceValueLen = nEnd - nValue;
    return nConsumed;
}

bool CMimeHeaderField::IsAsRead() const
{
    return !m_strSource.empty() && m_strName == m_strSourceName && m_strValue == m_strSourceValue &&
           m_strCharset == m_strSourceCharset;
}

namespace {

std::string EncodePiece(const std::string& strName, const std::string& strText, const std::string& strCharset)
{
    std::unique_ptr<CFieldCodeBase> pCodec = CreateFieldCodec(strName);
    pCodec->m_strCharset = strCharset;
    pCodec->SetSource(reinterpret_cast<const uint8_t*>(strText.data()), int32_t(strText.size()), true);
    std::string out(size_t(pCodec->MaxOutputSize()), '\0');
    out.resize(size_t(pCodec->ConvertInto(reinterpret_cast<uint8_t*>(&out[0]), int32_t(out.size()))));
    return out;
}

bool SameCharset(const std::string& a, const std::string& b) { return MimeEqualNoCase(a.data(), a.size(), b.data(), b.size()); }

// A value as RFC 5322 unfolds it: a line end before a space or tab goes.
std::string Unfolded(const std::string& s)
{
    std::string t;
    t.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const int32_t n = MimeLineEndAt(s.data(), int32_t(s.size()), int32_t(i));
        if (n > 0 && i + size_t(n) < s.size() && (s[i + size_t(n)] == ' ' || s[i + size_t(n)] == '\t'))
            i += size_t(n) - 1;
        else
            t += s[i];
    }
    return t;
}

// What a reader makes of a written value: white space after the colon
// skipped, then decoded by the field's codec.
std::string ReadBack(const std::string& strName, const std::string& strWritten)
{
    size_t i = 0;
    while (i < strWritten.size() && (strWritten[i] == ' ' || strWritten[i] == '\t'))
        ++i;
    std::unique_ptr<CFieldCodeBase> pCodec = CreateFieldCodec(strName);
    pCodec->SetSource(reinterpret_cast<const uint8_t*>(strWritten.data() + i), int32_t(strWritten.size() - i), false);
    std::string out(size_t(pCodec->MaxOutputSize()), '\0');
    out.resize(size_t(pCodec->ConvertInto(reinterpret_cast<uint8_t*>(&out[0]), int32_t(out.size()))));
    return out;
}

}  // namespace

bool CMimeHeaderField::EncodeByRuns(std::string& strOut) const
{
    // Only a value whose runs are in more than one charset, and still hold
    // together inside it (a notice put in front, say).
    bool bMixed = false;
    std::string strJoined;
    for (const MimeTextSegment& run : m_listSegments) {
        bMixed = bMixed || (!run.strCharset.empty() && !SameCharset(run.strCharset, m_strCharset));
        strJoined += run.strText;
    }
    if (!bMixed)
        return false;
    const size_t nAt = m_strValue.find(strJoined);
    if (nAt == std::string::npos)
        return false;

    std::vector<MimeTextSegment> pieces;
    pieces.push_back({m_strCharset, m_strValue.substr(0, nAt)});
    pieces.insert(pieces.end(), m_listSegments.begin(), m_listSegments.end());
    pieces.push_back({m_strCharset, m_strValue.substr(nAt + strJoined.size())});
    const std::string strName = GetTrimmedName();
    strOut.clear();
    for (const MimeTextSegment& piece : pieces) {
        if (piece.strText.empty())
            continue;
        // Text between encoded words is written in the field's charset where
        // it must be encoded ("=?" in it, say).
        const std::string& strCharset = piece.strCharset.empty() ? m_strCharset : piece.strCharset;
        std::string s;
        size_t nSpace = 0;
        while (nSpace < piece.strText.size() && (piece.strText[nSpace] == ' ' || piece.strText[nSpace] == '\t'))
            ++nSpace;
        if (!strOut.empty() && nSpace > 0 && nSpace < piece.strText.size()) {
            // White space that leads a later run stays plain, unless an
            // encoded word follows it, which would make the reader drop it.
            s = EncodePiece(strName, piece.strText.substr(nSpace), strCharset);
            s = s.compare(0, 2, "=?") == 0 ? EncodePiece(strName, piece.strText, strCharset)
                                           : piece.strText.substr(0, nSpace) + s;
        } else {
            s = EncodePiece(strName, piece.strText, strCharset);
        }
        // Encoded words that would touch are parted by a space, which the
        // reader drops between them.
        if (strOut.size() >= 2 && strOut.compare(strOut.size() - 2, 2, "?=") == 0 && s.compare(0, 2, "=?") == 0)
            strOut += ' ';
        strOut += s;
    }
    // Where runs meet, white space can fall between two encoded words and
    // be dropped by the reader: such a value is written in one charset.
    return Unfolded(ReadBack(strName, strOut)) == Unfolded(m_strValue);
}

int32_t CMimeHeaderField::Serialize(char* pOut, int32_t nCap) const
{
    if (IsAsRead() && int64_t(nCap) >= int64_t(m_strSource.size())) {
        std::memcpy(pOut, m_strSource.data(), m_strSource.size());
        return int32_t(m_strSource.size());
    }
    const int64_t nName = int64_t(m_strName.size());
    if (int64_t(nCap) < nName + 4)
        return 0;
    std::memcpy(pOut, m_strName.data(), m_strName.size());
    int32_t nPos = int32_t(nName);
    pOut[nPos++] = ':';
    pOut[nPos++] = ' ';
    const int32_t nRoom = nCap - int32_t(nName) - 4;
    std::string strRuns;
    if (EncodeByRuns(strRuns)) {
        const int32_t n = int64_t(strRuns.size()) < nRoom ? int32_t(strRuns.size()) : nRoom;
        std::memcpy(pOut + nPos, strRuns.data(), size_t(n));
        nPos += n;
    } else {
        std::unique_ptr<CFieldCodeBase> pCodec = CreateFieldCodec(GetTrimmedName());
        pCodec->m_strCharset = m_strCharset;
        pCodec->SetSource(reinterpret_cast<const uint8_t*>(m_strValue.data()), int32_t(m_strValue.size()), true);
        nPos += pCodec->ConvertInto(reinterpret_cast<uint8_t*>(pOut + nPos), nRoom);
    }
    pOut[nPos++] = '\r';
    pOut[nPos++] = '\n';
    return nPos;
}

int32_t CMimeHeaderField::SerializedLength() const
{
    if (IsAsRead())
        return MimeSaturate(int64_t(m_strSource.size()));
    std::string strRuns;
    if (EncodeByRuns(strRuns))
        return MimeSaturate(int64_t(m_strName.size()) + 4 + int64_t(strRuns.size()));
    std::unique_ptr<CFieldCodeBase> pCodec = CreateFieldCodec(GetTrimmedName());
    pCodec->m_strCharset = m_strCharset;
    pCodec->SetSource(reinterpret_cast<const uint8_t*>(m_strValue.data()), int32_t(m_strValue.size()), true);
    return MimeSaturate(int64_t(m_strName.size()) + 4 + pCodec->MaxOutputSize());
}

std::string CMimeHeaderField::GetTrimmedName() const
{
    size_t n = m_strName.size();
    while (n > 0 && (m_strName[n - 1] == ' ' || m_strName[n - 1] == '\t'))
        --n;
    return m_strName.substr(0, n);
}

std::string CMimeHeaderField::ParameterText(bool* pbRaw) const
{
    *pbRaw = IsAsRead();
    if (!*pbRaw)
        return m_strValue;
    std::string s;
    s.reserve(size_t(m_nSourceValueLen));
    const char* p = m_strSource.data() + m_nSourceValue;
    const int32_t n = m_nSourceValueLen;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t nEol = MimeLineEndAt(p, n, i);
        if (nEol > 0 && i + nEol < n && (p[i + nEol] == ' ' || p[i + nEol] == '\t')) {
            i += nEol - 1;
            continue;
        }
        s += p[i];
    }
    return s;
}

namespace {

struct CParameter {
    std::string strName;   // as written, without its RFC 2231 suffix
    int nSection = -1;     // the N of name*N, -1 for none
    bool bExtended = false;  // name* or name*N*: charset'language'%XX
    bool bUnclosed = false;
    std::string strValue;  // quotes and escapes removed
};

// White space and comments: "(...)", nested, with backslash escapes; one
// that is never closed runs to the end.
void SkipSpace(const std::string& v, size_t& i)
{
    for (;;) {
        while (i < v.size() && MimeIsSpace(uint8_t(v[i])))
            ++i;
        if (i >= v.size() || v[i] != '(')
            return;
        int nLevel = 0;
        for (; i < v.size(); ++i) {
            if (v[i] == '\\') {
                // An escape at the very end escapes nothing.
                if (i + 1 < v.size()) ++i;
            } else if (v[i] == '(') {
                ++nLevel;
            } else if (v[i] == ')' && --nLevel == 0) {
                ++i;
                break;
            }
        }
    }
}

bool HasHighByte(const std::string& s)
{
    for (char c : s) {
        if (uint8_t(c) >= 0x80)
            return true;
    }
    return false;
}

// Past the next ';' that is outside a quoted string, or to the end.
void SkipToSemicolon(const std::string& v, size_t& i)
{
    bool bQuoted = false;
    for (; i < v.size(); ++i) {
        if (bQuoted && v[i] == '\\') {
            ++i;
        } else if (v[i] == '"') {
            bQuoted = !bQuoted;
        } else if (v[i] == ';' && !bQuoted) {
            ++i;
            return;
        }
    }
}

std::vector<CParameter> ReadParameters(const std::string& v)
{
    std::vector<CParameter> list;
    size_t i = v.find(';');
    if (i == std::string::npos)
        return list;
    ++i;
    while (i < v.size()) {
        SkipSpace(v, i);
        if (i < v.size() && v[i] == ';') {
            ++i;
            continue;
        }
        if (i >= v.size())
            break;
        CParameter prm;
        const size_t nName = i;
        while (i < v.size() && v[i] != '=' && v[i] != ';' && !MimeIsSpace(uint8_t(v[i])))
            ++i;
        std::string strName = v.substr(nName, i - nName);
        SkipSpace(v, i);
        if (i >= v.size() || v[i] != '=') {
            SkipToSemicolon(v, i);  // a parameter without a value is no parameter
            continue;
        }
        ++i;
        SkipSpace(v, i);
        if (i < v.size() && v[i] == '"') {
            ++i;
            bool bClosed = false;
            for (; i < v.size(); ++i) {
                if (v[i] == '\\' && i + 1 < v.size()) {
                    prm.strValue += v[++i];
                } else if (v[i] == '"') {
                    ++i;
                    bClosed = true;
                    break;
                } else {
                    prm.strValue += v[i];
                }
            }
            // A quote never closed runs to the end of the field, white
            // space at its end left out.
            if (!bClosed)
                while (!prm.strValue.empty() && MimeIsSpace(uint8_t(prm.strValue.back())))
                    prm.strValue.pop_back();
            prm.bUnclosed = !bClosed;
        } else {
            // Unquoted: to the end of the parameter, so that an unquoted
            // boundary holding "=" (old mailers' "----=_NextPart_...") is
            // whole. White space and a comment end it.
            const size_t nValue = i;
            while (i < v.size() && v[i] != ';' && v[i] != '(' && !MimeIsSpace(uint8_t(v[i])))
                ++i;
            prm.strValue = v.substr(nValue, i - nValue);
        }
        SkipToSemicolon(v, i);

        // RFC 2231: name*, name*N, name*N*.
        const size_t nStar = strName.find('*');
        if (nStar != std::string::npos) {
            std::string strSuffix = strName.substr(nStar + 1);
            strName.resize(nStar);
            if (!strSuffix.empty() && strSuffix.back() == '*') {
                prm.bExtended = true;
                strSuffix.pop_back();
            } else if (strSuffix.empty()) {
                prm.bExtended = true;
            }
            if (!strSuffix.empty()) {
                int n = 0;
                bool bDigits = strSuffix.size() <= 4;
                for (char c : strSuffix) {
                    bDigits = bDigits && c >= '0' && c <= '9';
                    if (!bDigits) break;
                    n = n * 10 + (c - '0');
                }
                if (!bDigits)
                    continue;  // not a form this reader knows
                prm.nSection = n;
            }
        }
        prm.strName = std::move(strName);
        list.push_back(std::move(prm));
    }
    return list;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string PercentDecode(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
            out += char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// charset'language'text: the charset, and the text percent-decoded. Without
// the two quotes the whole value is text.
std::string DecodeExtended(const std::string& s, std::string* pstrCharset)
{
    const size_t q1 = s.find('\'');
    const size_t q2 = q1 == std::string::npos ? std::string::npos : s.find('\'', q1 + 1);
    if (q2 == std::string::npos)
        return PercentDecode(s);
    if (pstrCharset)
        *pstrCharset = s.substr(0, q1);
    return PercentDecode(s.substr(q2 + 1));
}

}  // namespace

bool CMimeHeaderField::FindParameter(const char* pszName, std::string& strValue) const
{
    return FindParameter(pszName, strValue, nullptr);
}

bool CMimeHeaderField::FindParameter(const char* pszName, std::string& strValue, std::string* pstrCharset) const
{
    strValue.clear();
    if (pstrCharset)
        pstrCharset->clear();
    bool bRaw = false;
    const std::vector<CParameter> list = ReadParameters(ParameterText(&bRaw));
    const size_t nName = std::strlen(pszName);
    const CParameter* pPlain = nullptr;
    const CParameter* pExtended = nullptr;
    std::vector<const CParameter*> sections;
    for (const CParameter& prm : list) {
        if (!MimeEqualNoCase(prm.strName.data(), prm.strName.size(), pszName, nName))
            continue;
        if (prm.nSection >= 0) {
            if (size_t(prm.nSection) >= sections.size())
                sections.resize(size_t(prm.nSection) + 1, nullptr);
            if (!sections[size_t(prm.nSection)])
                sections[size_t(prm.nSection)] = &prm;
        } else if (prm.bExtended) {
            if (!pExtended)
                pExtended = &prm;
        } else if (!pPlain) {
            pPlain = &prm;
        }
    }

    if (pExtended) {
        strValue = DecodeExtended(pExtended->strValue, pstrCharset);
        return true;
    }
    if (!sections.empty() && sections[0]) {
        // Sections in order from 0; the first missing one ends the value.
        // Only an extended first section names the charset.
        for (size_t k = 0; k < sections.size() && sections[k]; ++k) {
            const CParameter& sec = *sections[k];
            if (!sec.bExtended)
                strValue += sec.strValue;
            else if (k == 0)
                strValue += DecodeExtended(sec.strValue, pstrCharset);
            else
                strValue += PercentDecode(sec.strValue);
        }
        return true;
    }
    if (!pPlain)
        return false;
    if (!bRaw) {
        strValue = pPlain->strValue;
        if (pstrCharset && !m_strCharset.empty() && HasHighByte(strValue))
            *pstrCharset = m_strCharset;
        return true;
    }
    // Read from the raw value: its encoded words (a filename as many
    // mailers write it) are decoded here.
    const std::string& raw = pPlain->strValue;
    strValue.resize(raw.size());
    const uint8_t* pCharset = nullptr;
    int32_t nCharsetLen = 0;
    int nLetter = 0;
    const int32_t n = MimeEncodedWordDecode(reinterpret_cast<const uint8_t*>(raw.data()), int32_t(raw.size()),
                                            reinterpret_cast<uint8_t*>(&strValue[0]), int32_t(raw.size()), &pCharset,
                                            &nCharsetLen, &nLetter);
    strValue.resize(size_t(n));
    if (pstrCharset && pCharset)
        pstrCharset->assign(reinterpret_cast<const char*>(pCharset), size_t(nCharsetLen));
    return true;
}

void CMimeHeaderField::GetBareValue(std::string& strValue) const
{
    size_t n = m_strValue.find(';');
    if (n == std::string::npos)
        n = m_strValue.size();
    size_t b = 0;
    while (b < n && MimeIsSpace(uint8_t(m_strValue[b])))
        ++b;
    while (n > b && MimeIsSpace(uint8_t(m_strValue[n - 1])))
        --n;
    strValue.assign(m_strValue, b, n - b);
}

// ---------------------------------------------------------------------------

void CMimeHeader::Reset()
{
    m_listFields.clear();
    m_strBlankLine = "\r\n";
}

int32_t CMimeHeader::SerializedLength() const
{
    int64_t n = int64_t(m_strBlankLine.size());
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
    if (nCap - nPos >= int32_t(m_strBlankLine.size())) {
        std::memcpy(pOut + nPos, m_strBlankLine.data(), m_strBlankLine.size());
        nPos += int32_t(m_strBlankLine.size());
    }
    return nPos;
}

int32_t CMimeHeader::ParseFields(const char* pData, int32_t nSize, bool bEndEndsLine)
{
    // A header whose fields end with the data has no blank line to write
    // back; an empty one is given one.
    m_strBlankLine = "\r\n";
    if (ByteAt(pData, nSize, 0) == 0)
        return 2;
    int32_t nPos = 0;
    for (;;) {
        const uint8_t c = ByteAt(pData, nSize, nPos);
        if (c == '\r' || c == '\n') {
            // CR LF, LF, or a CR alone: the blank line is as long as it is,
            // so no byte of the body is taken for it.
            int32_t nBlank = MimeLineEndAt(pData, nSize, nPos);
            if (nBlank == 0)
                nBlank = 1;
            m_strBlankLine.assign(pData + nPos, size_t(nBlank));
            return nPos + nBlank;
        }
        CMimeHeaderField field;
        const int32_t n = field.Parse(pData + nPos, nSize - nPos, bEndEndsLine);
        if (n <= 0)
            return n;
        m_listFields.push_back(std::move(field));
        nPos += n;
        if (nPos >= nSize) {
            m_strBlankLine.clear();
            return nPos + 2;
        }
        if (pData[nPos] == 0) {
            // A NUL byte where a field would start ends the header without
            // a blank line: the body starts at the NUL, so that every byte
            // is kept and written back where it was.
            m_strBlankLine.clear();
            return nPos;
        }
    }
}

namespace {

bool HasName(const CMimeHeaderField& f, const char* pszName, size_t n)
{
    size_t nName = f.m_strName.size();
    while (nName > 0 && (f.m_strName[nName - 1] == ' ' || f.m_strName[nName - 1] == '\t'))
        --nName;
    return MimeEqualNoCase(f.m_strName.data(), nName, pszName, n);
}

bool IsContentType(const char* pszName, size_t n) { return MimeEqualNoCase(pszName, n, "Content-Type", 12); }

}  // namespace

CMimeHeaderField* CMimeHeader::LookupField(const char* pszName)
{
    const size_t n = std::strlen(pszName);
    if (m_bLastContentType && IsContentType(pszName, n)) {
        for (auto it = m_listFields.rbegin(); it != m_listFields.rend(); ++it)
            if (HasName(*it, pszName, n))
                return &*it;
        return nullptr;
    }
    for (CMimeHeaderField& f : m_listFields) {
        if (HasName(f, pszName, n))
            return &f;
    }
    return nullptr;
}

bool CMimeHeader::HasOtherContentType() const
{
    const CMimeHeaderField* pFirst = nullptr;
    const CMimeHeaderField* pLast = nullptr;
    for (const CMimeHeaderField& f : m_listFields) {
        if (HasName(f, "Content-Type", 12)) {
            if (!pFirst)
                pFirst = &f;
            pLast = &f;
        }
    }
    if (!pFirst || pFirst == pLast)
        return false;
    return pFirst->m_strValue != pLast->m_strValue;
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
    return GetFieldParameter(pszField, pszParameter, nullptr);
}

std::string CMimeHeader::GetFieldParameter(const char* pszField, const char* pszParameter,
                                           std::string* pstrCharset) const
{
    std::string s;
    if (pstrCharset)
        pstrCharset->clear();
    if (const CMimeHeaderField* p = LookupField(pszField))
        p->FindParameter(pszParameter, s, pstrCharset);
    return s;
}

std::string CMimeHeader::GetContentCharset() const { return GetFieldParameter("Content-Type", "charset"); }
std::string CMimeHeader::GetContentName() const { return GetFieldParameter("Content-Type", "name"); }
std::string CMimeHeader::GetContentName(std::string* pstrCharset) const
{
    return GetFieldParameter("Content-Type", "name", pstrCharset);
}
std::string CMimeHeader::GetDispositionFilename() const { return GetFieldParameter("Content-Disposition", "filename"); }
std::string CMimeHeader::GetDispositionFilename(std::string* pstrCharset) const
{
    return GetFieldParameter("Content-Disposition", "filename", pstrCharset);
}
std::string CMimeHeader::GetBoundaryParameter() const { return GetFieldParameter("Content-Type", "boundary"); }

int CMimeHeader::GetMediaTypeIndex() const
{
    static const char* const s_names[] = {"text", "image", "audio", "video", "application", "multipart", "message"};
    const CMimeHeaderField* p = LookupField("Content-Type");
    if (!p && m_bDigestPart)
        return MIME_TYPE_MESSAGE;
    const std::string v = p ? TrimLeft(p->m_strValue) : std::string("text");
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
        return m_bDigestPart ? "message" : "text";
    const std::string v = TrimLeft(p->m_strValue);
    return v.substr(0, v.find('/'));
}

std::string CMimeHeader::GetMediaSubtype() const
{
    const CMimeHeaderField* p = LookupField("Content-Type");
    if (!p)
        return m_bDigestPart ? "rfc822" : "plain";
    std::string bare;
    p->GetBareValue(bare);
    const size_t n = bare.find('/');
    if (n == std::string::npos)
        return bare;
    if (n == 0)
        return std::string();
    // The token alone: white space or a comment after it is no part of it.
    size_t e = n + 1;
    while (e < bare.size() && !MimeIsSpace(uint8_t(bare[e])) && bare[e] != '(')
        ++e;
    return bare.substr(n + 1, e - n - 1);
}
