// Shared helpers of the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mime/MimeBody.h"

// The parsers' callers hand over data followed by a NUL byte; the targets do
// the same, in a buffer of exactly size + 1 bytes so that ASan sees any read
// past it.
struct CFuzzInput {
    CFuzzInput(const uint8_t* p, size_t n) : m_n(n > size_t(INT32_MAX) - 1 ? size_t(INT32_MAX) - 1 : n)
    {
        m_p.reset(new char[m_n + 1]);
        if (m_n)
            std::memcpy(m_p.get(), p, m_n);
        m_p[m_n] = 0;
    }
    const char* Data() const { return m_p.get(); }
    int32_t Size() const { return int32_t(m_n); }

    std::unique_ptr<char[]> m_p;
    size_t m_n;
};

#define FUZZ_CHECK(cond)                                                                 \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

// Writes the entity into a buffer of exactly SerializedLength bytes and
// checks that a larger buffer gives the same bytes, that is, the bound holds.
inline int32_t FuzzSerializeExact(const CMimeBody& body, std::unique_ptr<char[]>& out)
{
    const int32_t n = body.SerializedLength();
    FUZZ_CHECK(n >= 0);
    out.reset(new char[size_t(n) ? size_t(n) : 1]);
    const int32_t r = body.Serialize(out.get(), n);
    FUZZ_CHECK(r <= n);
    if (n < (1 << 22)) {
        std::unique_ptr<char[]> wide(new char[size_t(n) * 2 + 64]);
        const int32_t r2 = body.Serialize(wide.get(), n * 2 + 64);
        FUZZ_CHECK(r2 == r);
        FUZZ_CHECK(r <= 0 || std::memcmp(wide.get(), out.get(), size_t(r)) == 0);
    }
    return r;
}
