// Transfer-encoding codecs as pure functions over byte spans.
//
// Every encoder has a length function beside it that returns an upper bound
// of its output for the same source; callers size their buffer with it.
// No function writes more than `nCap` bytes, none NUL-terminates, none
// returns a negative count. A capacity below the bound truncates the output.
// Bounds are computed in 64 bits and saturate at INT32_MAX.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 7bit/8bit line folding: a line that reaches 76 bytes is broken with CR LF
// before its last whitespace; the whitespace starts the continuation line.
int32_t MimeFoldEncodedLength(int32_t nLen);
int32_t MimeFoldEncode(const uint8_t* pSrc, int32_t nLen, uint8_t* pOut, int32_t nCap);

// Quoted-printable. Encoded lines hold at most 76 characters, a soft break's
// "=" included; line breaks of the source (CR LF, or LF) are kept, a CR
// alone is escaped, and so is the first '-' of a line that would begin with
// "--" (it could be taken for a delimiter); escapes are written in upper
// case. Decoding takes hex digits of either case and is lenient: "=" before
// a line end (LF or CR alone, or after trailing white space) is a soft break; an
// "=" before anything else is dropped and the byte after it kept; with
// bUnderscoreIsSpace a literal '_' becomes a space (the Q form of encoded
// words).
int32_t MimeQpEncodedLength(const uint8_t* pSrc, int32_t nLen);
int32_t MimeQpEncode(const uint8_t* pSrc, int32_t nLen, uint8_t* pOut, int32_t nCap);
int32_t MimeQpDecode(const uint8_t* pSrc, int32_t nLen, uint8_t* pOut, int32_t nCap,
                     bool bUnderscoreIsSpace = false);

// Base64 (RFC 2045 alphabet). With bLineBreaks, CR LF follows every 76
// characters and ends every non-empty output. Decoding skips every byte
// outside the alphabet and stops at padding that completes a quantum; a
// last quantum without padding still gives its bytes.
int32_t MimeBase64EncodedLength(int32_t nLen, bool bLineBreaks);
int32_t MimeBase64Encode(const uint8_t* pSrc, int32_t nLen, uint8_t* pOut, int32_t nCap,
                         bool bLineBreaks);
int32_t MimeBase64DecodedLength(int32_t nLen);
int32_t MimeBase64Decode(const uint8_t* pSrc, int32_t nLen, uint8_t* pOut, int32_t nCap);

// RFC 2047 encoded words. nLetter 'B'/'b' selects the B form, anything else
// the Q form. A charset name that is empty, or 64 bytes or longer (no encoded
// word of at most 75 characters can carry it), leaves the source unencoded.
bool MimeEncodedWordCharsetUsable(int32_t nCharsetLen);
int32_t MimeEncodedWordEncodedLength(const uint8_t* pSrc, int32_t nLen, int32_t nCharsetLen,
                                     int nLetter);
int32_t MimeEncodedWordEncode(const uint8_t* pSrc, int32_t nLen, const char* pCharset,
                              int32_t nCharsetLen, int nLetter, uint8_t* pOut, int32_t nCap);

// Decodes every encoded word of the source and copies the text between them;
// whitespace between two encoded words is dropped. *ppCharset (pointing into
// the source), *pnCharsetLen and *pnLetter receive the charset and lower-case
// letter of the first encoded word: null, 0 and 0 when the source has none.
// With pRuns, each encoded word and each run of text between words is
// reported in order (the whitespace dropped between two words is no run).
struct MimeWordRun {
    const uint8_t* pCharset;  // into the source; null for text between words
    int32_t nCharsetLen;
    int32_t nEnd;             // output offset where the run ends
};
int32_t MimeEncodedWordDecode(const uint8_t* pSrc, int32_t nLen, uint8_t* pOut, int32_t nCap,
                              const uint8_t** ppCharset, int32_t* pnCharsetLen, int* pnLetter,
                              std::vector<MimeWordRun>* pRuns = nullptr);

inline int32_t MimeSaturate(int64_t n) { return n > INT32_MAX ? INT32_MAX : (n < 0 ? 0 : int32_t(n)); }

// Uuencoded files ("begin <mode> <name>", lines that each start with their
// byte count, "`" or " " as the empty last line, "end"). A begin line is a
// line that starts with "begin ", octal digits and a space before the name.
struct MimeUuBegin {
    int32_t nLine = -1;  // where the begin line starts
    int32_t nData = -1;  // where the first encoded line starts
    std::string strName;
};
// The first begin line at a line start in p[nFrom, nLen) (nFrom counts as a
// line start); false when there is none.
bool MimeUuFindBegin(const uint8_t* p, int32_t nLen, int32_t nFrom, MimeUuBegin* pBegin);
// Decodes the encoded lines from p[nFrom] up to the first line that ends
// them (an empty one, a count of 0, "end"), or to the end of the source.
// Leniently: a line gives at most as many bytes as its characters carry.
// *pnStop gets where the ending line starts (nLen without one). Writes at
// most nCap bytes and never more than nLen - nFrom.
int32_t MimeUuDecodeLines(const uint8_t* p, int32_t nLen, int32_t nFrom, uint8_t* pOut, int32_t nCap, int32_t* pnStop);
// Encoded lines of 45 bytes each (CR LF line ends), without begin or end.
int32_t MimeUuEncodedLinesLength(int32_t nLen);
int32_t MimeUuEncodeLines(const uint8_t* pSrc, int32_t nLen, uint8_t* pOut, int32_t nCap);
