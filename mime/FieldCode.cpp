#include "mime/FieldCode.h"

#include <cstring>
#include <vector>

#include "mime/MimeChar.h"
#include "mime/MimeCodec.h"
#include "mime/MimeRegistry.h"

namespace {

const int32_t kFoldColumn = 76;
// A fold at white space never leaves a line shorter than this: each fold
// then stands for at least this many bytes, which keeps the size bound.
const int32_t kMinFoldedLine = 38;

// Output with the field folder. Once line folding is on, a line that reaches
// 76 columns is broken before its last single space outside a quoted string:
// CR LF goes in front of that space, so that unfolding (RFC 5322: remove the
// CR LF; this library: the CR LF and the white space after it become one
// space) gives back exactly the value.
class CFieldWriter {
public:
    CFieldWriter(uint8_t* pOut, int32_t nCap, bool bFold) : m_pOut(pOut), m_nCap(nCap), m_bFold(bFold) {}

    // Encoded words are written untracked: their Q form may hold a '"'.
    void Write(const uint8_t* p, int32_t n, bool bTrackQuotes = true)
    {
        m_bTrack = bTrackQuotes;
        if (!m_bFold) {
            const int32_t nTake = n < Room() ? n : Room();
            if (nTake > 0)
                std::memcpy(m_pOut + m_nPos, p, size_t(nTake));
            m_nPos += nTake > 0 ? nTake : 0;
            for (int32_t i = 0; i < n; ++i)
                Track(p[i]);
            return;
        }
        for (int32_t i = 0; i < n; ++i)
            WriteFolded(p[i]);
    }

    // A fold after a delimiter, in front of the single space that follows
    // it: CR LF, when it fits.
    void FoldHere()
    {
        if (Room() < 2)
            return;
        m_pOut[m_nPos] = '\r';
        m_pOut[m_nPos + 1] = '\n';
        m_nPos += 2;
        m_nCol = 0;
        m_nBreak = -1;
    }

    int32_t Room() const { return m_nCap - m_nPos; }
    int32_t Written() const { return m_nPos; }

private:
    // Quoted strings (a backslash escapes the next byte) hold no fold.
    void Track(uint8_t c)
    {
        if (!m_bTrack)
            return;
        if (m_bEscaped)
            m_bEscaped = false;
        else if (m_bQuoted && c == '\\')
            m_bEscaped = true;
        else if (c == '"')
            m_bQuoted = !m_bQuoted;
    }

    void WriteFolded(uint8_t c)
    {
        const bool bWasQuoted = m_bQuoted;
        Track(c);
        if (c == '\r' || c == '\n') {
            m_nCol = -1;
            m_nBreak = -1;
        } else if (MimeIsSpace(c)) {
            // Only a single space between two other bytes is a fold point.
            if (m_nBreak >= 0 && m_nBreak == m_nPos - 1)
                m_nBreak = -1;
            else if (c == ' ' && !bWasQuoted && m_nCol >= kMinFoldedLine && m_nPos > 0 &&
                     !MimeIsSpace(m_pOut[m_nPos - 1]))
                m_nBreak = m_nPos;
        } else if (m_nCol >= kFoldColumn && m_nBreak >= 0 && Room() >= 3) {
            const int32_t nMoved = m_nPos - m_nBreak;
            std::memmove(m_pOut + m_nBreak + 2, m_pOut + m_nBreak, size_t(nMoved));
            m_pOut[m_nBreak] = '\r';
            m_pOut[m_nBreak + 1] = '\n';
            m_nPos += 2;
            m_nCol = nMoved;
            m_nBreak = -1;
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
    bool m_bQuoted = false;
    bool m_bEscaped = false;
    bool m_bTrack = true;
};

// A line end that is not a fold (CR or LF not followed, as CR LF or LF, by
// a space or tab) would end the field when written as it is.
bool HasBareLineBreak(const uint8_t* p, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        if (p[i] == '\r') {
            if (i + 2 < n && p[i + 1] == '\n' && (p[i + 2] == ' ' || p[i + 2] == '\t')) {
                i += 2;
                continue;
            }
            return true;
        }
        if (p[i] == '\n') {
            if (i + 1 < n && (p[i + 1] == ' ' || p[i + 1] == '\t'))
                continue;
            return true;
        }
    }
    return false;
}

// "=?" in a decoded value (from inside an encoded word) would be read as the
// start of one; it may straddle words, so the whole value is encoded.
bool HasWordOpener(const uint8_t* p, int32_t n)
{
    for (int32_t i = 0; i + 1 < n; ++i) {
        if (p[i] == '=' && p[i + 1] == '?')
            return true;
    }
    return false;
}

// A value that cannot be written as it is. With a charset (a decoded value):
// "=?" would be read as an encoded word, leading white space is skipped
// after the colon. Without one the value is written as the caller gave it,
// encoded words of its own included; but never a line break that is no
// fold, which would end the field.
bool NeedsWholeEncoding(const uint8_t* p, int32_t n, bool bCharset)
{
    if (HasBareLineBreak(p, n))
        return true;
    return bCharset && ((n > 0 && (p[0] == ' ' || p[0] == '\t')) || HasWordOpener(p, n));
}

// The charset of encoded words: the field's, or for a value with a line
// break that must be encoded and no charset an encoded word can carry, a
// label that says only that the bytes are 8-bit (RFC 1428).
const char kUnknownCharset[] = "unknown-8bit";

std::string WordCharset(const std::string& strCharset, const uint8_t* p, int32_t n)
{
    if (MimeEncodedWordCharsetUsable(int32_t(strCharset.size())))
        return strCharset;
    return NeedsWholeEncoding(p, n, false) ? std::string(kUnknownCharset) : std::string();
}

// What a word must be written as an encoded word for: non-ASCII bytes,
// control bytes (the escapes of ISO-2022 charsets, a NUL; folds excepted),
// and "=?", which a reader would take for the start of an encoded word.
// Returns the count that chooses the form: the bytes that need escaping.
int32_t CountEncodable(const uint8_t* p, int32_t n)
{
    int32_t nCount = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        if (c >= 0x7F || (c < 0x20 && c != '\t' && c != '\r' && c != '\n'))
            ++nCount;
        else if (c == '=' && i + 1 < n && p[i + 1] == '?')
            ++nCount;
    }
    return nCount;
}

// One piece of the value as the encoder writes it: a run of the source,
// written as encoded words or as it is, and the delimiter after it.
struct CPiece {
    int32_t nStart;
    int32_t nLen;
    bool bEncode;
    int nForm;
    int32_t nDelim;  // offset of the delimiter byte, or -1 at the end
};

// Splits the value into pieces. Adjacent words that are encoded are one
// piece with the white space between them, since a reader drops white space
// between two encoded words. A value with a line break that is no fold, or
// with "=?", is one encoded piece: written as it is, it would end the field
// or be read as an encoded word.
template <typename F>
void PlanPieces(const CFieldCodeBase& codec, const uint8_t* pSrc, int32_t nLen, bool bCharset, F&& emit)
{
    if (bCharset && NeedsWholeEncoding(pSrc, nLen, bCharset)) {
        emit(CPiece{0, nLen, true, MimeChooseWordForm(nLen, CountEncodable(pSrc, nLen) + 1), -1});
        return;
    }
    int32_t nCloser = codec.InitialScanState();
    int32_t i = 0;
    while (i < nLen) {
        int32_t nHigh = 0;
        int32_t nWord = MimeScanWord(pSrc + i, nLen - i, &nCloser, &nHigh);
        int32_t nCount = CountEncodable(pSrc + i, nWord);
        const bool bEncode = bCharset && nCount > 0;
        if (bEncode && (nCloser == 0 || nCloser == 255)) {
            for (;;) {
                int32_t k = i + nWord;
                while (k < nLen && MimeIsSpace(pSrc[k]))
                    ++k;
                if (k == i + nWord || k >= nLen)
                    break;
                int32_t nNextCloser = nCloser, nNextHigh = 0;
                const int32_t nNext = MimeScanWord(pSrc + k, nLen - k, &nNextCloser, &nNextHigh);
                const int32_t nNextCount = CountEncodable(pSrc + k, nNext);
                if (nNext == 0 || nNextCount == 0)
                    break;
                nCount += nNextCount + (k - (i + nWord));
                nWord = k + nNext - i;
                nCloser = nNextCloser;
            }
        }
        const int32_t nDelim = i + nWord < nLen ? i + nWord : -1;
        emit(CPiece{i, nWord, bEncode, bEncode ? MimeChooseWordForm(nWord, nCount) : 0, nDelim});
        i += nWord;
        if (i >= nLen)
            break;
        ++i;  // the delimiter
    }
}

// A fold after a fold point keeps the value only in front of a single space
// that another byte follows.
bool SingleSpaceAt(const uint8_t* p, int32_t n, int32_t i)
{
    return i + 1 < n && p[i] == ' ' && !MimeIsSpace(p[i + 1]);
}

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
    const std::string strCharset = WordCharset(m_strCharset, m_pSource, m_nSourceLen);
    if (m_strCharset.empty() && strCharset.empty() && !bFold)
        return m_nSourceLen;
    const int32_t nCharset = int32_t(strCharset.size());
    int64_t nSum = 0;
    PlanPieces(*this, m_pSource, m_nSourceLen, nCharset > 0, [&](const CPiece& piece) {
        if (piece.bEncode)
            nSum += MimeEncodedWordEncodedLength(m_pSource + piece.nStart, piece.nLen, nCharset, piece.nForm);
        else
            nSum += piece.nLen;
        nSum += 1;
        if (piece.nDelim >= 0 && IsFoldPoint(m_pSource[piece.nDelim]))
            nSum += 3;
    });
    if (bFold)
        nSum += 6 * (nSum / kFoldColumn);
    return MimeSaturate(nSum);
}

int32_t CFieldCodeBase::EncodeInto(uint8_t* pOut, int32_t nCap)
{
    const bool bFold = IsLineFoldingEnabled();
    const std::string strCharset = WordCharset(m_strCharset, m_pSource, m_nSourceLen);
    if (m_strCharset.empty() && strCharset.empty() && !bFold)
        return CopySource(pOut, nCap);

    CFieldWriter out(pOut, nCap, bFold);
    std::vector<uint8_t> words;
    PlanPieces(*this, m_pSource, m_nSourceLen, !strCharset.empty(), [&](const CPiece& piece) {
        if (piece.bEncode) {
            CMimeEncodedWord ew;
            ew.SetCharset(strCharset);
            ew.SetEncoding(piece.nForm);
            ew.SetSource(m_pSource + piece.nStart, piece.nLen, true);
            words.resize(size_t(ew.MaxOutputSize()));
            const int32_t n = ew.ConvertInto(words.data(), int32_t(words.size()));
            out.Write(words.data(), n, false);
        } else {
            out.Write(m_pSource + piece.nStart, piece.nLen);
        }
        if (piece.nDelim < 0)
            return;
        const uint8_t chDelim = m_pSource[piece.nDelim];
        out.Write(&chDelim, 1);
        if (IsFoldPoint(chDelim) && SingleSpaceAt(m_pSource, m_nSourceLen, piece.nDelim + 1))
            out.FoldHere();
    });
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
        // Unfold: each line end (CR LF, or LF alone) and the white space
        // after it become one space.
        // One forward pass gives what repeatedly removing the last CR LF
        // would give, without the quadratic cost on a long folded value.
        // Run ends move with the text; a run wholly inside a fold ends up
        // empty.
        size_t nRun = 0;
        int32_t nOut = 0;
        for (int32_t r = 0; r < n;) {
            while (nRun < runs.size() && runs[nRun].nEnd <= r)
                runs[nRun++].nEnd = nOut;
            const int32_t nEol = text[size_t(r)] == '\n'
                                     ? 1
                                     : (r + 1 < n && text[size_t(r)] == '\r' && text[size_t(r) + 1] == '\n' ? 2 : 0);
            if (nEol > 0) {
                r += nEol;
                while (r < n && MimeIsSpace(text[size_t(r)]))
                    ++r;
                // A fold right after the colon gives no leading space: the
                // value starts after the white space there, as it is read
                // back when written.
                if (nOut > 0)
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
