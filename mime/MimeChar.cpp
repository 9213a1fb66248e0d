#include "mime/MimeChar.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr uint8_t ClassOf(int c)
{
    uint8_t cls = 0;
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20)
        cls |= MIME_CHAR_SPACE;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        cls |= MIME_CHAR_ALNUM;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
        cls |= MIME_CHAR_HEX;
    switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
        cls |= MIME_CHAR_TSPECIAL;
        break;
    default:
        break;
    }
    return cls;
}

struct CharTable {
    uint8_t v[128];
    constexpr CharTable() : v()
    {
        for (int i = 0; i < 128; ++i)
            v[i] = ClassOf(i);
    }
};

constexpr CharTable kTable;

}  // namespace

const uint8_t g_MimeCharClass[128] = {
#define R(i) kTable.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
    R8(0), R8(8), R8(16), R8(24), R8(32), R8(40), R8(48), R8(56),
    R8(64), R8(72), R8(80), R8(88), R8(96), R8(104), R8(112), R8(120),
#undef R8
#undef R
};

bool MimeEqualNoCase(const char* a, size_t na, const char* b, size_t nb)
{
    if (na != nb)
        return false;
    for (size_t i = 0; i < na; ++i) {
        if (MimeLowerAscii(uint8_t(a[i])) != MimeLowerAscii(uint8_t(b[i])))
            return false;
    }
    return true;
}

int32_t MimeFindCrLf(const char* p, int32_t nSize, int32_t nFrom)
{
    for (int32_t i = nFrom; i + 1 < nSize; ++i) {
        const void* hit = std::memchr(p + i, '\r', size_t(nSize - 1 - i));
        if (!hit)
            return -1;
        i = int32_t(static_cast<const char*>(hit) - p);
        if (p[i + 1] == '\n')
            return i;
    }
    return -1;
}

int32_t MimeFindLineEnd(const char* p, int32_t nSize, int32_t nFrom, int32_t* pnLen)
{
    if (nFrom < 0)
        nFrom = 0;
    if (nFrom >= nSize)
        return -1;
    const void* hit = std::memchr(p + nFrom, '\n', size_t(nSize - nFrom));
    const int32_t nLf = hit ? int32_t(static_cast<const char*>(hit) - p) : nSize;
    // A CR before the LF ends the line there: alone, or as CR LF.
    const void* cr = std::memchr(p + nFrom, '\r', size_t(nLf - nFrom));
    if (cr) {
        const int32_t i = int32_t(static_cast<const char*>(cr) - p);
        *pnLen = i + 1 < nSize && p[i + 1] == '\n' ? 2 : 1;
        return i;
    }
    if (!hit)
        return -1;
    *pnLen = 1;
    return nLf;
}
