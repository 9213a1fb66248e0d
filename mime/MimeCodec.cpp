#include "mime/MimeCodec.h"

#include <cstring>
#include <initializer_list>

#include "mime/MimeChar.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Base64Table {
    int8_t v[256];
    constexpr Base64Table() : v()
    {
        for (int i = 0; i < 256; ++i)
            v[i] = -1;
        for (int i = 0; i < 64; ++i)
            v[uint8_t(kBase64Alphabet[i])] = int8_t(i);
    }
};
constexpr Base64Table kBase64Decode;

// The value of an alphabet byte already in its place in a quantum's 24
// bits, one table per place; kBase64Skip for any other byte, whose high
// bits no valid quantum has.
const uint32_t kBase64Skip = 0xFF000000u;
struct Base64PlaceTable {
    uint32_t v[256];
    constexpr explicit Base64PlaceTable(int nShift) : v()
    {
        for (int i = 0; i < 256; ++i)
            v[i] = kBase64Decode.v[i] < 0 ? kBase64Skip : uint32_t(kBase64Decode.v[i]) << nShift;
    }
};
constexpr Base64PlaceTable kBase64Place0(18), kBase64Place1(12), kBase64Place2(6), kBase64Place3(0);

const int32_t kFoldColumn = 76;

// A hex digit of either case (MimeIsHexDigit).
int32_t HexValue(uint8_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

int32_t FindPair(const uint8_t* p, int32_t from, int32_t n, uint8_t a, uint8_t b)
{
    for (int32_t i = from; i + 1 < n; ++i) {
        const void* hit = std::memchr(p + i, a, size_t(n - 1 - i));
        if (!hit)
            return -1;
        i = int32_t(static_cast<const uint8_t*>(hit) - p);
        if (p[i + 1] == b)
            return i;
    }
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// 7bit / 8bit folding

int32_t MimeFoldEncodedLength(int32_t nLen)
{
    return MimeSaturate(int64_t(nLen) + 4 * (int64_t(nLen) / 76) + 4);
}

int32_t MimeFoldEncode(const uint8_t* pSrc, int32_t nLen, uint8_t* pOut, int32_t nCap)
{
    int32_t nPos = 0, nCol = 0, nBreak = -1;
    for (int32_t i = 0; i < nLen && nPos < nCap; ++i) {
        const uint8_t c = pSrc[i];
        if (c == '\r' || c == '\n') {
            nBreak = -1;
            nCol = -1;
        } else {
            if (nCol > 0 && MimeIsSpace(c))
                nBreak = nPos;
            if (nCol >= kFoldColumn && nBreak >= 0 && nCap - nPos >= 2) {
                const int32_t nMoved = nPos - nBreak;
                std::memmove(pOut + nBreak + 2, pOut + nBreak, size_t(nMoved));
                pOut[nBreak] = '\r';
                pOut[nBreak + 1] = '\n';
                nPos += 2;
                nCol = nMoved;
                nBreak = -1;
            }
        }
        if (nPos >= nCap)
            break;
        pOut[nPos++] = c;
        ++nCol;
    }
    return nPos;
}

// ---------------------------------------------------------------------------
// Quoted-printable

int32_t MimeQpEncodedLength(const uint8_t* pSrc, int32_t nLen)
{
    int64_t n = nLen;
    for (int32_t i = 0; i < nLen; ++i) {
        if (!MimeIsAlnum(pSrc[i]))
            n += 2;
    }
    return MimeSaturate(n + 6 * (n / 74));
}

namespace {

// Lines of at most 76 characters, the soft break's "=" included.
const int32_t kQpLineMax = 75;
// A soft break at white space never leaves a line shorter than this, so
// that every soft break stands for that many bytes (the size bound).
const int32_t kQpMinBrokenLine = 38;

bool LineEndAt(const uint8_t* p, int32_t n, int32_t i)
{
    return i >= n || p[i] == '\n' || (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n');
}

}  // namespace

int32_t MimeQpEncode(const uint8_t* pSrc, int32_t nLen, uint8_t* pOut, int32_t nCap)
{
    // nBreak: output position of the last literal space or tab on the line,
    // after which a soft break may go.
    int32_t nPos = 0, nCol = 0, nBreak = -1, nLineStart = 0;
    for (int32_t i = 0; i < nLen; ++i) {
        const uint8_t c = pSrc[i];
        if (c == '\n' || (c == '\r' && i + 1 < nLen && pSrc[i + 1] == '\n')) {
            // Line breaks of the source are kept as they are.
            if (nPos >= nCap)
                break;
            pOut[nPos++] = c;
            if (c == '\n') {
                nCol = 0;
                nBreak = -1;
                nLineStart = nPos;
            }
            continue;
        }
        bool bEscape;
        if (c == ' ' || c == '\t') {
            // Trailing white space would be stripped in transit.
            bEscape = LineEndAt(pSrc, nLen, i + 1);
        } else if (c == '.') {
            // A lone "." line would end the mail in an SMTP or POP3 dialogue.
            // At the end of the content the line is ended by what the mail
            // writes after it: a delimiter's line end, or the end line.
            bEscape = nCol == 0 && (i == 0 || pSrc[i - 1] == '\n') && LineEndAt(pSrc, nLen, i + 1);
        } else {
            // A CR alone is no line break: written as it is, readers would
            // take it for one, or drop it.
            bEscape = c < 33 || c > 126 || c == '=';
        }
        // A line of the content that begins with "--" could be taken for a
        // delimiter of the enclosing multipart.
        const bool bDash = c == '-' && i + 1 < nLen && pSrc[i + 1] == '-';
        if (bDash && nCol == 0)
            bEscape = true;
        int32_t nWidth = bEscape ? 3 : 1;

        if (nCol + nWidth > kQpLineMax && nCap - nPos >= 3) {
            const int32_t nFrom = nBreak + 1;
            const int32_t nMoved = nPos - nFrom;
            if (nBreak >= 0 && nFrom - nLineStart >= kQpMinBrokenLine && nMoved + 3 <= kQpLineMax &&
                pOut[nFrom] != '-') {
                std::memmove(pOut + nFrom + 3, pOut + nFrom, size_t(nMoved));
                pOut[nFrom] = '=';
                pOut[nFrom + 1] = '\r';
                pOut[nFrom + 2] = '\n';
                nCol = nMoved;
                nLineStart = nFrom + 3;
            } else {
                pOut[nPos] = '=';
                pOut[nPos + 1] = '\r';
                pOut[nPos + 2] = '\n';
                nCol = 0;
                nLineStart = nPos + 3;
            }
            nPos += 3;
            nBreak = -1;
            // Either break may leave this "--" at the start of the new line.
            if (bDash && !bEscape && nCol == 0) {
                bEscape = true;
                nWidth = 3;
            }
        }

        if (bEscape) {
            if (nCap - nPos < 3)
                break;
            pOut[nPos] = '=';
            pOut[nPos + 1] = uint8_t(kHexDigits[c >> 4]);
            pOut[nPos + 2] = uint8_t(kHexDigits[c & 15]);
        } else {
            if (nPos >= nCap)
                break;
            pOut[nPos] = c;
            if ((c == ' ' || c == '\t') && nCol > 0)
                nBreak = nPos;
        }
        nPos += nWidth;
        nCol += nWidth;
    }
    return nPos;
}

int32_t MimeQpDecode(const uint8_t* pSrc, int32_t nLen, uint8_t* pOut, int32_t nCap,
                     bool bUnderscoreIsSpace)
{
    int32_t i = 0, nPos = 0;
    while (i < nLen && nPos < nCap) {
        const uint8_t c = pSrc[i];
        if (c != '=') {
            pOut[nPos++] = (bUnderscoreIsSpace && c == '_') ? uint8_t(' ') : c;
            ++i;
            continue;
        }
        if (nLen - i - 1 < 2)
            break;
        const uint8_t a = pSrc[i + 1];
        const uint8_t b = pSrc[i + 2];
        // Lower-case hex counts as upper-case (RFC 2045, 6.7 (1)), as mail
        // programs read it: the checks must see the text the reader sees,
        // or "caf=c3=a9" would pass a keyword rule for "caf\u00E9" (every
        // byte from 0xA0 on has a high digit a-f).
        if (MimeIsHexDigit(a)) {
            // The low nibble is taken as it comes, unchecked, as senders write
            // it; the conversion gives a-f their values too.
            const int32_t nLow = (b > '9' ? b - '7' : b - '0') & 15;
            pOut[nPos++] = uint8_t((HexValue(a) << 4) | nLow);
            i += 3;
        } else if (a == '\r' && b == '\n') {
            i += 3;
        } else if (a == '\r') {
            i += 2;  // a soft break with a CR alone, where a CR alone ends lines
        } else if (a == '\n' || a == ' ' || a == '\t') {
            // A soft break with a bare LF, or with white space that a relay
            // added before the line end, as readers take it.
            int32_t k = i + 1;
            while (k < nLen && (pSrc[k] == ' ' || pSrc[k] == '\t'))
                ++k;
            const int32_t nEol = k >= nLen ? 0
                                 : pSrc[k] == '\n' ? 1
                                 : pSrc[k] != '\r' ? 0
                                 : (k + 1 < nLen && pSrc[k + 1] == '\n' ? 2 : 1);
            if (nEol > 0) {
                i = k + nEol;
            } else {
                pOut[nPos++] = a;
                i += 2;
            }
        } else {
            pOut[nPos++] = a;
            i += 2;
        }
    }
    return nPos;
}

// ---------------------------------------------------------------------------
// Base64

int32_t MimeBase64EncodedLength(int32_t nLen, bool bLineBreaks)
{
    const int64_t e = 4 * ((int64_t(nLen) + 2) / 3);
    return MimeSaturate(bLineBreaks ? e + 2 * (e / 76) + 2 : e);
}

int32_t MimeBase64Encode(const uint8_t* pSrc, int32_t nLen, uint8_t* pOut, int32_t nCap,
                         bool bLineBreaks)
{
    int32_t nPos = 0, nLine = 0;
    for (int32_t i = 0; i < nLen; i += 3) {
        const int32_t nTake = nLen - i < 3 ? nLen - i : 3;
        const uint32_t v = (uint32_t(pSrc[i]) << 16) | (nTake > 1 ? uint32_t(pSrc[i + 1]) << 8 : 0) |
                           (nTake > 2 ? uint32_t(pSrc[i + 2]) : 0);
        const uint8_t quad[4] = {
            uint8_t(kBase64Alphabet[(v >> 18) & 63]),
            uint8_t(kBase64Alphabet[(v >> 12) & 63]),
            uint8_t(nTake > 1 ? kBase64Alphabet[(v >> 6) & 63] : '='),
            uint8_t(nTake > 2 ? kBase64Alphabet[v & 63] : '='),
        };
        for (uint8_t ch : quad) {
            if (nPos >= nCap)
                return nPos;
            pOut[nPos++] = ch;
        }
        nLine += 4;
        if (bLineBreaks && nLine == 76) {
            for (uint8_t ch : {uint8_t('\r'), uint8_t('\n')}) {
                if (nPos >= nCap)
                    return nPos;
                pOut[nPos++] = ch;
            }
            nLine = 0;
        }
    }
    if (bLineBreaks && nLine > 0) {
        for (uint8_t ch : {uint8_t('\r'), uint8_t('\n')}) {
            if (nPos >= nCap)
                return nPos;
            pOut[nPos++] = ch;
        }
    }
    return nPos;
}

int32_t MimeBase64DecodedLength(int32_t nLen)
{
    return MimeSaturate(3 * int64_t(nLen) / 4 + 2);
}

namespace {

// Whether the next byte of the alphabet or padding after i is '='.
bool NextAlphabetIsPad(const uint8_t* p, int32_t i, int32_t n)
{
    for (; i < n; ++i) {
        if (p[i] == '=')
            return true;
        if (kBase64Decode.v[p[i]] >= 0)
            return false;
    }
    return false;
}

}  // namespace

int32_t MimeBase64Decode(const uint8_t* pSrc, int32_t nLen, uint8_t* pOut, int32_t nCap)
{
    int32_t nPos = 0, nQuantum = 0;
    uint32_t v = 0;
    for (int32_t i = 0; i < nLen; ++i) {
        // Whole quanta of four alphabet bytes at once, two when they can,
        // and the line breaks between them: the common case. A byte outside
        // the alphabet at the start of a quantum is skipped here as the loop
        // below would skip it; padding, and anything else inside a quantum,
        // go that way.
        if (nQuantum == 0) {
            for (;;) {
                if (i + 8 <= nLen && nCap - nPos >= 6) {
                    const uint32_t q = kBase64Place0.v[pSrc[i]] | kBase64Place1.v[pSrc[i + 1]] |
                                       kBase64Place2.v[pSrc[i + 2]] | kBase64Place3.v[pSrc[i + 3]];
                    const uint32_t r = kBase64Place0.v[pSrc[i + 4]] | kBase64Place1.v[pSrc[i + 5]] |
                                       kBase64Place2.v[pSrc[i + 6]] | kBase64Place3.v[pSrc[i + 7]];
                    if (!((q | r) & kBase64Skip)) {
                        pOut[nPos] = uint8_t(q >> 16);
                        pOut[nPos + 1] = uint8_t(q >> 8);
                        pOut[nPos + 2] = uint8_t(q);
                        pOut[nPos + 3] = uint8_t(r >> 16);
                        pOut[nPos + 4] = uint8_t(r >> 8);
                        pOut[nPos + 5] = uint8_t(r);
                        nPos += 6;
                        i += 8;
                        continue;
                    }
                }
                if (i + 4 > nLen || nCap - nPos < 3)
                    break;
                const uint32_t q = kBase64Place0.v[pSrc[i]] | kBase64Place1.v[pSrc[i + 1]] |
                                   kBase64Place2.v[pSrc[i + 2]] | kBase64Place3.v[pSrc[i + 3]];
                if (q & kBase64Skip) {
                    if (kBase64Place3.v[pSrc[i]] == kBase64Skip && pSrc[i] != '=') {
                        ++i;
                        continue;
                    }
                    break;
                }
                pOut[nPos] = uint8_t(q >> 16);
                pOut[nPos + 1] = uint8_t(q >> 8);
                pOut[nPos + 2] = uint8_t(q);
                nPos += 3;
                i += 4;
            }
            if (i >= nLen)
                break;
        }
        const uint8_t c = pSrc[i];
        const int8_t d = kBase64Decode.v[c];
        if (d < 0) {
            // Bytes outside the alphabet are ignored (RFC 2045, 6.8): a
            // space, a stray character, a line of something else. Padding
            // that completes a quantum ends the data; one that cannot is
            // stray too.
            if (c == '=' && (nQuantum == 3 || (nQuantum == 2 && NextAlphabetIsPad(pSrc, i + 1, nLen))))
                break;
            continue;
        }
        v = (v << 6) | uint32_t(d);
        if (++nQuantum == 4) {
            for (int s = 16; s >= 0; s -= 8) {
                if (nPos >= nCap)
                    return nPos;
                pOut[nPos++] = uint8_t(v >> s);
            }
            nQuantum = 0;
            v = 0;
        }
    }
    if (nQuantum == 2 && nPos < nCap) {
        pOut[nPos++] = uint8_t(v >> 4);
    } else if (nQuantum == 3) {
        if (nPos < nCap)
            pOut[nPos++] = uint8_t(v >> 10);
        if (nPos < nCap)
            pOut[nPos++] = uint8_t(v >> 2);
    }
    return nPos;
}

// ---------------------------------------------------------------------------
// Encoded words

bool MimeEncodedWordCharsetUsable(int32_t nCharsetLen)
{
    return nCharsetLen > 0 && nCharsetLen < 64;
}

int32_t MimeEncodedWordEncodedLength(const uint8_t* pSrc, int32_t nLen, int32_t nCharsetLen,
                                     int nLetter)
{
    if (nLen == 0 || !MimeEncodedWordCharsetUsable(nCharsetLen))
        return nLen;
    const int64_t i = (nLetter == 'B' || nLetter == 'b') ? MimeBase64EncodedLength(nLen, false)
                                                         : MimeQpEncodedLength(pSrc, nLen);
    return MimeSaturate((i / (64 - nCharsetLen) + 1) * (nCharsetLen + 11) + i);
}

namespace {

struct COut {
    uint8_t* p;
    int32_t nPos;
    int32_t nCap;
    int32_t Room() const { return nCap - nPos; }
    void Put(const void* s, int32_t n)
    {
        std::memcpy(p + nPos, s, size_t(n));
        nPos += n;
    }
    void Put(uint8_t c) { p[nPos++] = c; }
};

void PutOpener(COut& out, const char* pCharset, int32_t nCharsetLen, char chForm)
{
    out.Put("=?", 2);
    out.Put(pCharset, nCharsetLen);
    const char tail[3] = {'?', chForm, '?'};
    out.Put(tail, 3);
}

}  // namespace

int32_t MimeEncodedWordEncode(const uint8_t* pSrc, int32_t nLen, const char* pCharset,
                              int32_t nCharsetLen, int nLetter, uint8_t* pOut, int32_t nCap)
{
    if (!MimeEncodedWordCharsetUsable(nCharsetLen)) {
        const int32_t n = nLen < nCap ? nLen : nCap;
        if (n > 0)
            std::memcpy(pOut, pSrc, size_t(n));
        return n;
    }
    if (nLen == 0)
        return 0;
    const int32_t c = nCharsetLen;
    COut out{pOut, 0, nCap};

    if (nLetter == 'B' || nLetter == 'b') {
        const int32_t nPerWord = ((68 - c) / 4) * 3;
        if (nCap < c + 7)
            return 0;
        int32_t i = 0;
        for (;;) {
            PutOpener(out, pCharset, c, 'B');
            const int32_t nTake = nLen - i < nPerWord ? nLen - i : nPerWord;
            out.nPos += MimeBase64Encode(pSrc + i, nTake, pOut + out.nPos, out.Room() - 2, false);
            i += nTake;
            out.Put("?=", 2);
            if (i < nLen && out.Room() >= c + 8)
                out.Put(' ');
            else
                break;
        }
        return out.nPos;
    }

    const int32_t nMaxPayload = 68 - c;
    int32_t nPayload = 0;
    bool bOpen = false;
    for (int32_t i = 0; i < nLen; ++i) {
        const uint8_t ch = pSrc[i];
        const bool bEscape = ch < 33 || ch > 126 || ch == '=' || ch == '?' || ch == '_';
        const int32_t nWidth = bEscape ? 3 : 1;
        if (bOpen && nPayload + nWidth > nMaxPayload) {
            if (out.Room() < 3)
                return out.nPos;
            out.Put("?= ", 3);
            bOpen = false;
        }
        if (!bOpen) {
            if (out.Room() < c + 7)
                return out.nPos;
            PutOpener(out, pCharset, c, 'Q');
            bOpen = true;
            nPayload = 0;
        }
        if (out.Room() < nWidth)
            return out.nPos;
        if (bEscape) {
            const uint8_t esc[3] = {'=', uint8_t(kHexDigits[ch >> 4]), uint8_t(kHexDigits[ch & 15])};
            out.Put(esc, 3);
        } else {
            out.Put(ch);
        }
        nPayload += nWidth;
    }
    if (bOpen && out.Room() >= 2)
        out.Put("?=", 2);
    return out.nPos;
}

int32_t MimeEncodedWordDecode(const uint8_t* pSrc, int32_t nLen, uint8_t* pOut, int32_t nCap,
                              const uint8_t** ppCharset, int32_t* pnCharsetLen, int* pnLetter,
                              std::vector<MimeWordRun>* pRuns)
{
    *ppCharset = nullptr;
    *pnCharsetLen = 0;
    *pnLetter = 0;
    int32_t p = 0, nPos = 0;
    while (p < nLen && nPos < nCap) {
        if (p + 1 < nLen && pSrc[p] == '=' && pSrc[p + 1] == '?') {
            const void* hit = std::memchr(pSrc + p + 2, '?', size_t(nLen - p - 2));
            const int32_t q = hit ? int32_t(static_cast<const uint8_t*>(hit) - pSrc) : -1;
            if (q >= 0 && q + 3 < nLen && pSrc[q + 2] == '?') {
                const int nLetter = MimeLowerAscii(pSrc[q + 1]);
                if (nLetter == 'b' || nLetter == 'q') {
                    const int32_t nPayload = q + 3;
                    int32_t nEnd = FindPair(pSrc, nPayload, nLen, '?', '=');
                    if (nEnd < 0)
                        nEnd = nLen;
                    if (*pnCharsetLen == 0) {
                        *ppCharset = pSrc + p + 2;
                        *pnCharsetLen = q - (p + 2);
                        *pnLetter = nLetter;
                    }
                    if (nLetter == 'b')
                        nPos += MimeBase64Decode(pSrc + nPayload, nEnd - nPayload, pOut + nPos, nCap - nPos);
                    else
                        nPos += MimeQpDecode(pSrc + nPayload, nEnd - nPayload, pOut + nPos, nCap - nPos, true);
                    if (pRuns)
                        pRuns->push_back({pSrc + p + 2, q - (p + 2), nPos});
                    p = nEnd < nLen ? nEnd + 2 : nLen;
                    continue;
                }
            }
        }
        int32_t nRunEnd = FindPair(pSrc, p + 1, nLen, '=', '?');
        if (nRunEnd < 0)
            nRunEnd = nLen;
        bool bBlank = true;
        for (int32_t i = p; i < nRunEnd && bBlank; ++i)
            bBlank = MimeIsSpace(pSrc[i]);
        // Whitespace between two encoded words is not part of the text.
        if (!(bBlank && p > 0 && nRunEnd < nLen)) {
            int32_t n = nRunEnd - p;
            if (n > nCap - nPos)
                n = nCap - nPos;
            std::memcpy(pOut + nPos, pSrc + p, size_t(n));
            nPos += n;
            if (pRuns)
                pRuns->push_back({nullptr, 0, nPos});
        }
        p = nRunEnd;
    }
    return nPos;
}

namespace {

bool IsUuBeginAt(const uint8_t* p, int32_t nLen, int32_t i, MimeUuBegin* pBegin)
{
    if (nLen - i < 8 || std::memcmp(p + i, "begin ", 6) != 0)
        return false;
    int32_t k = i + 6;
    const int32_t nDigits = k;
    while (k < nLen && p[k] >= '0' && p[k] <= '7')
        ++k;
    if (k == nDigits || k - nDigits > 4 || k >= nLen || p[k] != ' ')
        return false;
    ++k;
    int32_t e = k;
    while (e < nLen && p[e] != '\r' && p[e] != '\n')
        ++e;
    int32_t nNameEnd = e;
    while (nNameEnd > k && (p[nNameEnd - 1] == ' ' || p[nNameEnd - 1] == '\t'))
        --nNameEnd;
    if (e < nLen)
        e += (p[e] == '\r' && e + 1 < nLen && p[e + 1] == '\n') ? 2 : 1;
    pBegin->nLine = i;
    pBegin->nData = e;
    pBegin->strName.assign(reinterpret_cast<const char*>(p + k), size_t(nNameEnd - k));
    return true;
}

// The end of the line at i (its line end excluded) and the start of the next.
int32_t UuLineEnd(const uint8_t* p, int32_t nLen, int32_t i, int32_t* pnNext)
{
    int32_t e = i;
    while (e < nLen && p[e] != '\r' && p[e] != '\n')
        ++e;
    *pnNext = e < nLen ? e + ((p[e] == '\r' && e + 1 < nLen && p[e + 1] == '\n') ? 2 : 1) : e;
    return e;
}

inline uint8_t UuValue(uint8_t c) { return uint8_t((c - 32) & 63); }
inline uint8_t UuChar(uint32_t v) { return v == 0 ? uint8_t('`') : uint8_t(v + 32); }

}  // namespace

bool MimeUuFindBegin(const uint8_t* p, int32_t nLen, int32_t nFrom, MimeUuBegin* pBegin)
{
    for (int32_t i = nFrom; i < nLen;) {
        if (p[i] == 'b' && IsUuBeginAt(p, nLen, i, pBegin))
            return true;
        int32_t nNext = 0;
        UuLineEnd(p, nLen, i, &nNext);
        i = nNext;
    }
    return false;
}

int32_t MimeUuDecodeLines(const uint8_t* p, int32_t nLen, int32_t nFrom, uint8_t* pOut, int32_t nCap, int32_t* pnStop)
{
    int32_t nPos = 0;
    *pnStop = nLen;
    for (int32_t i = nFrom; i < nLen;) {
        int32_t nNext = 0;
        const int32_t e = UuLineEnd(p, nLen, i, &nNext);
        int32_t t = e;
        while (t > i && (p[t - 1] == ' ' || p[t - 1] == '\t'))
            --t;
        const bool bEnd = t - i == 3 && std::memcmp(p + i, "end", 3) == 0;
        if (e == i || bEnd || UuValue(p[i]) == 0) {
            *pnStop = i;
            return nPos;
        }
        int32_t nWant = UuValue(p[i]);
        const int32_t nChars = e - i - 1;
        const int32_t nCarry = int32_t((int64_t(nChars) * 6) / 8);
        if (nWant > nCarry)
            nWant = nCarry;
        uint32_t acc = 0;
        int nBits = 0;
        for (int32_t k = i + 1; k < e && nWant > 0; ++k) {
            acc = (acc << 6) | UuValue(p[k]);
            nBits += 6;
            if (nBits >= 8) {
                nBits -= 8;
                if (nPos < nCap)
                    pOut[nPos++] = uint8_t((acc >> nBits) & 0xFF);
                --nWant;
            }
        }
        i = nNext;
    }
    return nPos;
}

int32_t MimeUuEncodedLinesLength(int32_t nLen)
{
    const int64_t nLines = (int64_t(nLen) + 44) / 45;
    return MimeSaturate(nLines * (1 + 60 + 2));
}

int32_t MimeUuEncodeLines(const uint8_t* pSrc, int32_t nLen, uint8_t* pOut, int32_t nCap)
{
    int32_t nPos = 0;
    for (int32_t i = 0; i < nLen; i += 45) {
        const int32_t n = nLen - i < 45 ? nLen - i : 45;
        const int32_t nLine = 1 + (n + 2) / 3 * 4 + 2;
        if (nCap - nPos < nLine)
            break;
        pOut[nPos++] = UuChar(uint32_t(n));
        for (int32_t k = 0; k < n; k += 3) {
            const uint32_t b0 = pSrc[i + k];
            const uint32_t b1 = k + 1 < n ? pSrc[i + k + 1] : 0;
            const uint32_t b2 = k + 2 < n ? pSrc[i + k + 2] : 0;
            const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
            pOut[nPos++] = UuChar((v >> 18) & 63);
            pOut[nPos++] = UuChar((v >> 12) & 63);
            pOut[nPos++] = UuChar((v >> 6) & 63);
            pOut[nPos++] = UuChar(v & 63);
        }
        pOut[nPos++] = '\r';
        pOut[nPos++] = '\n';
    }
    return nPos;
}
