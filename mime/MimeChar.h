// MIME character classes: a fixed classification of the ASCII bytes.
// A byte of 0x80 or above belongs to none of the classes.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint8_t {
    MIME_CHAR_SPACE    = 0x01,  // HT, LF, VT, FF, CR, SPACE
    MIME_CHAR_ALNUM    = 0x02,  // 0-9 A-Z a-z
    MIME_CHAR_HEX      = 0x04,  // 0-9 A-F a-f
    MIME_CHAR_TSPECIAL = 0x08,  // ( ) < > @ , ; : \ " / [ ] ? =
};

extern const uint8_t g_MimeCharClass[128];

inline bool MimeIsClass(uint8_t c, uint8_t cls) { return c < 0x80 && (g_MimeCharClass[c] & cls) != 0; }
inline bool MimeIsSpace(uint8_t c) { return MimeIsClass(c, MIME_CHAR_SPACE); }
inline bool MimeIsAlnum(uint8_t c) { return MimeIsClass(c, MIME_CHAR_ALNUM); }
inline bool MimeIsHexDigit(uint8_t c) { return MimeIsClass(c, MIME_CHAR_HEX); }
inline bool MimeIsTSpecial(uint8_t c) { return MimeIsClass(c, MIME_CHAR_TSPECIAL); }

// ASCII-only case folding; names, parameters and encodings compare with it.
inline uint8_t MimeLowerAscii(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }
bool MimeEqualNoCase(const char* a, size_t na, const char* b, size_t nb);

// Offset of the first CR LF in p[nFrom, nSize), or -1.
int32_t MimeFindCrLf(const char* p, int32_t nSize, int32_t nFrom);
// Offset of the first line end in p[nFrom, nSize): CR LF, LF alone (mail
// stored on Unix-like systems, or sent by careless programs) or CR alone
// (old Macintosh programs). -1 when none; *pnLen gets 2 or 1.
int32_t MimeFindLineEnd(const char* p, int32_t nSize, int32_t nFrom, int32_t* pnLen);
// The length of the line end at p[i] (2 for CR LF, 1 for LF or a CR
// alone), or 0.
inline int32_t MimeLineEndAt(const char* p, int32_t nSize, int32_t i)
{
    if (i >= nSize)
        return 0;
    if (p[i] == '\n')
        return 1;
    if (p[i] != '\r')
        return 0;
    return i + 1 < nSize && p[i + 1] == '\n' ? 2 : 1;
}
