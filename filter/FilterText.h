// The UTF-16 text the filter works on. wchar_t is 16 bits only on Windows,
// so the portable build (sanitizers, fuzzing) uses char16_t instead; in the
// plug-in the filter's strings are the std::wstring of the rest of the code.
#pragma once

#include <cstddef>
#include <string>

#if defined(_WIN32)
typedef wchar_t QlWChar;
#define QLW(s) L##s
#else
typedef char16_t QlWChar;
#define QLW(s) u##s
#endif
static_assert(sizeof(QlWChar) == 2, "filter text is UTF-16");

typedef std::basic_string<QlWChar> QlWString;

inline size_t QlWLen(const QlWChar* s) {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}
