#include "mime/FieldCode.h"

#include <cstring>
#include <vector>

#include "mime/MimeChar.h"
#include "mime/MimeCodec.h"
#include "mime/MimeRegistry.h"

namespace {

const int32_t kFoldColumn = 76;

// Output with the field folder: once line folding is on, a line that reaches
// 76 columns is broken with CR LF TAB before its last whitespace.
class CFieldWriter {
public:
    CFieldWriter(uint8_t* pOut, int32_t nCap, bool bFold) : m_pOut(pOut), m_nCap(nCap), m_bFold(bFold) {}

    void Write(const uint8_t* p, int32_t n)
    {
        if (!m_bFold) {
            const int32_t nTake = n < Room() ? n : Room();
            std::memcpy(m_pOut + m_nPos, p, size_t(nTake));
            m_nPos += nTake;
            return;
        }
        for (int32_t i = 0; i < n; ++i)
            WriteFolded(p[i]);
    }

    // A fold after a delimiter: CR LF TAB, when it fits.
    bool FoldHere()
    {
        if (Room() < 3)
            return false;
        m_pOut[m_nPos] = '\r';
        m_pOut[m_nPos + 1] = '\n';
        m_pOut[m_nPos + 2] = '\t';
        m_nPos += 3;
        m_nCol = 1;
        m_nBreak = -1;
        return true;
    }

    int32_t Room() const { return m_nCap - m_nPos; }
    int32_t Written() const { return m_nPos; }

private:
    void WriteFolded(uint8_t c)
    {
        if (c == '\r' || c == '\n') {
            m_nCol = -1;
            m_nBreak = -1;
        } else {
            if (m_nCol > 0 && MimeIsSpace(c))
                m_nBreak = m_nPos;
            if (m_nCol >= kFoldColumn && m_nBreak >= 0 && Room() >= 3) {
                const int32_t nMoved = m_nPos - m_nBreak;
                std::memmove(m_pOut + m_nBreak + 3, m_pOut + m_nBreak, size_t(nMoved));
                m_pOut[m_nBreak] = '\r';
                m_pOut[m_nBreak + 1] = '\n';
                m_pOut[m_nBreak + 2] = '\t';
                m_nPos += 3;
                m_nCol = nMoved + 1;
                m_nBreak = -1;
            }
        }
        if (m_nPos < m_nCap)
            m_pOut[m_nPos++] = c;
        ++m_nCol;
    }

    uint8_t* m_pOut;
    int32_t m_nCap;
    bool m_bFold;
    int32_t m_nPos = 0;
    int32_t m_nCol = 0;
    int32_t m_nBreak = -1;
};

}  // namespace

int32_t MimeScanWord(const uint8_t* pText, int32_t nLen, int32_t* pnCloser, int32_t* pnHigh)
{
    *pnHigh = 0;
    for (int32_t i = 0; i < nLen; ++i) {
        const uint8_t c = pText[i];
        if (c >= 0x80) {
            ++*pnHigh;
            continue;
        }
        if (*pnCloser != 0) {
            if (c == *pnCloser) {
                *pnCloser = 0;
                return i;
            }
            continue;
        }
        if (MimeIsSpace(c) || MimeIsTSpecial(c)) {
            if (c == '"')
                *pnCloser = '"';
            else if (c == '(')
                *pnCloser = ')';
            else if (c == '<')
                *pnCloser = '>';
            return i;
        }
    }
    return nLen;
}

int MimeChooseWordForm(int32_t nLen, int32_t nHigh)
{
    const int64_t n = nLen, h = nHigh;
    return (n + 2 * h > 4 * ((n + 2) / 3) && 5 * h > n) ? 'B' : 'Q';
}

int32_t CFieldCodeBase::MaxEncodedSize() const
{
    const bool bFold = IsLineFoldingEnabled();
    if (m_strCharset.empty() && !bFold)
        return m_nSourceLen;
    const int32_t nCharset = int32_t(m_strCharset.size());
    int64_t nSum = 0;
    int32_t nCloser = InitialScanState();
    int32_t i = 0;
    for (;;) {
        int32_t nHigh = 0;
        const int32_t nWord = MimeScanWord(m_pSource + i, m_nSourceLen - i, &nCloser, &nHigh);
        if (nHigh > 0 && nCharset > 0)
            nSum += MimeEncodedWordEncodedLength(m_pSource + i, nWord, nCharset, MimeChooseWordForm(nWord, nHigh));
        else
            nSum += nWord;
        nSum += 1;
        i += nWord;
        if (i >= m_nSourceLen)
            break;
        if (IsFoldPoint(m_pSource[i]))
            nSum += 3;
        ++i;
    }
    if (bFold)
        nSum += 6 * (nSum / kFoldColumn);
    return MimeSaturate(nSum);
}

int32_t CFieldCodeBase::EncodeInto(uint8_t* pOut, int32_t nCap)
{
    const bool bFold = IsLineFoldingEnabled();
    if (m_strCharset.empty() && !bFold)
        return CopySource(pOut, nCap);

    const int32_t nCharset = int32_t(m_strCharset.size());
    CFieldWriter out(pOut, nCap, bFold);
    std::vector<uint8_t> words;
    int32_t nCloser = InitialScanState();
    int32_t i = 0;
    while (i < m_nSourceLen) {
        int32_t nHigh = 0;
        const int32_t nWord = MimeScanWord(m_pSource + i, m_nSourceLen - i, &nCloser, &nHigh);
        if (nHigh > 0 && nCharset > 0) {
            CMimeEncodedWord ew;
            ew.SetCharset(m_strCharset);
            ew.SetEncoding(MimeChooseWordForm(nWord, nHigh));
            ew.SetSource(m_pSource + i, nWord, true);
            words.resize(size_t(ew.MaxOutputSize()));
            const int32_t n = ew.ConvertInto(words.data(), int32_t(words.size()));
            out.Write(words.data(), n);
        } else {
            out.Write(m_pSource + i, nWord);
        }
        i += nWord;
        if (i >= m_nSourceLen)
            break;
        const uint8_t chDelim = m_pSource[i++];
        out.Write(&chDelim, 1);
        if (i >= m_nSourceLen)
            break;
        if (IsFoldPoint(chDelim) && out.FoldHere()) {
            while (i < m_nSourceLen && MimeIsSpace(m_pSource[i]))
                ++i;
        }
    }
    return out.Written();
}

int32_t CFieldCodeBase::DecodeInto(uint8_t* pOut, int32_t nCap)
{
    std::vector<uint8_t> text(size_t(m_nSourceLen > 0 ? m_nSourceLen : 0));
    std::vector<MimeWordRun> runs;
    const uint8_t* pCharset = nullptr;
    int32_t nCharsetLen = 0;
    int nLetter = 0;
    int32_t n = MimeEncodedWordDecode(m_pSource, m_nSourceLen, text.data(), m_nSourceLen, &pCharset, &nCharsetLen,
                                      &nLetter, &runs);
    if (pCharset)
        m_strCharset.assign(reinterpret_cast<const char*>(pCharset), size_t(nCharsetLen));
    else
        m_strCharset.clear();

    if (IsLineFoldingEnabled()) {
        // Unfold: each CR LF and the whitespace after it become one space.
        // One forward pass gives what repeatedly removing the last CR LF
        // would give, without the quadratic cost on a long folded value.
        // Run ends move with the text; a run wholly inside a fold ends up
        // empty.
        size_t nRun = 0;
        int32_t nOut = 0;
        for (int32_t r = 0; r < n;) {
            while (nRun < runs.size() && runs[nRun].nEnd <= r)
                runs[nRun++].nEnd = nOut;
            if (r + 1 < n && text[size_t(r)] == '\r' && text[size_t(r) + 1] == '\n') {
                r += 2;
                while (r < n && MimeIsSpace(text[size_t(r)]))
                    ++r;
                text[size_t(nOut++)] = ' ';
            } else {
                text[size_t(nOut++)] = text[size_t(r++)];
            }
        }
        for (; nRun < runs.size(); ++nRun)
            runs[nRun].nEnd = nOut;
        n = nOut;
    }
    const int32_t nTake = n < nCap ? n : nCap;
    if (nTake > 0)
        std::memcpy(pOut, text.data(), size_t(nTake));

    m_listSegments.clear();
    int32_t nStart = 0;
    for (const MimeWordRun& run : runs) {
        const int32_t nEnd = run.nEnd < nTake ? run.nEnd : nTake;
        if (nEnd <= nStart)
            continue;
        const char* pName = reinterpret_cast<const char*>(run.pCharset);
        const size_t nName = size_t(run.nCharsetLen);
        const char* pText = reinterpret_cast<const char*>(text.data()) + nStart;
        // Adjacent words of one charset are one run: senders split a
        // multibyte character (or an ISO-2022 escape state) across words.
        if (!m_listSegments.empty() &&
            MimeEqualNoCase(m_listSegments.back().strCharset.data(), m_listSegments.back().strCharset.size(),
                            pName ? pName : "", nName)) {
            m_listSegments.back().strText.append(pText, size_t(nEnd - nStart));
        } else {
            m_listSegments.push_back({std::string(pName ? pName : "", nName), std::string(pText, size_t(nEnd - nStart))});
        }
        nStart = nEnd;
    }
    return nTake > 0 ? nTake : 0;
}

bool CFieldCodeBase::IsFoldPoint(uint8_t) const { return false; }
int32_t CFieldCodeBase::InitialScanState() const { return 0; }

bool CFieldCodeText::IsFoldPoint(uint8_t) const { return false; }
int32_t CFieldCodeText::InitialScanState() const { return 255; }

bool CFieldCodeAddress::IsFoldPoint(uint8_t c) const { return c == ',' || c == ':'; }
int32_t CFieldCodeAddress::InitialScanState() const { return 0; }

bool CFieldCodeParameter::IsFoldPoint(uint8_t c) const { return c == ';'; }
int32_t CFieldCodeParameter::InitialScanState() const { return 0; }
