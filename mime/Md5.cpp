#include "mime/Md5.h"

#include <cstring>

namespace {

// A little-endian 32-bit word of the block. The byte form is what any host
// computes; on a little-endian one a plain load gives the same word.
inline uint32_t Word(const uint8_t* p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
#else
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
#endif
}

inline uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// The four rounds of RFC 1321 with its functions in forms of fewer
// operations: F as z ^ (x & (y ^ z)); G as the sum of its two disjoint
// terms, so that the one without x (the value just computed) is ready
// early; I as y ^ (x | ~z). The message word and the constant are added
// first, off the chain that waits for the previous step.
#define QL_MD5_F(a, b, c, d, x, s, t) \
    a += (x) + (t);                   \
    a += (d) ^ ((b) & ((c) ^ (d)));   \
    a = Rotl(a, s) + (b)
#define QL_MD5_G(a, b, c, d, x, s, t) \
    a += (x) + (t);                   \
    a += (c) & ~(d);                  \
    a += (b) & (d);                   \
    a = Rotl(a, s) + (b)
#define QL_MD5_H(a, b, c, d, x, s, t) \
    a += (x) + (t);                   \
    a += (b) ^ (c) ^ (d);             \
    a = Rotl(a, s) + (b)
#define QL_MD5_I(a, b, c, d, x, s, t) \
    a += (x) + (t);                   \
    a += (c) ^ ((b) | ~(d));          \
    a = Rotl(a, s) + (b)

void Blocks(uint32_t h[4], const uint8_t* p, size_t nBlocks)
{
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (; nBlocks > 0; --nBlocks, p += 64) {
        const uint32_t x0 = Word(p), x1 = Word(p + 4), x2 = Word(p + 8), x3 = Word(p + 12);
        const uint32_t x4 = Word(p + 16), x5 = Word(p + 20), x6 = Word(p + 24), x7 = Word(p + 28);
        const uint32_t x8 = Word(p + 32), x9 = Word(p + 36), x10 = Word(p + 40), x11 = Word(p + 44);
        const uint32_t x12 = Word(p + 48), x13 = Word(p + 52), x14 = Word(p + 56), x15 = Word(p + 60);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        QL_MD5_F(a, b, c, d, x0, 7, 0xd76aa478);
        QL_MD5_F(d, a, b, c, x1, 12, 0xe8c7b756);
        QL_MD5_F(c, d, a, b, x2, 17, 0x242070db);
        QL_MD5_F(b, c, d, a, x3, 22, 0xc1bdceee);
        QL_MD5_F(a, b, c, d, x4, 7, 0xf57c0faf);
        QL_MD5_F(d, a, b, c, x5, 12, 0x4787c62a);
        QL_MD5_F(c, d, a, b, x6, 17, 0xa8304613);
        QL_MD5_F(b, c, d, a, x7, 22, 0xfd469501);
        QL_MD5_F(a, b, c, d, x8, 7, 0x698098d8);
        QL_MD5_F(d, a, b, c, x9, 12, 0x8b44f7af);
        QL_MD5_F(c, d, a, b, x10, 17, 0xffff5bb1);
        QL_MD5_F(b, c, d, a, x11, 22, 0x895cd7be);
        QL_MD5_F(a, b, c, d, x12, 7, 0x6b901122);
        QL_MD5_F(d, a, b, c, x13, 12, 0xfd987193);
        QL_MD5_F(c, d, a, b, x14, 17, 0xa679438e);
        QL_MD5_F(b, c, d, a, x15, 22, 0x49b40821);

        QL_MD5_G(a, b, c, d, x1, 5, 0xf61e2562);
        QL_MD5_G(d, a, b, c, x6, 9, 0xc040b340);
        QL_MD5_G(c, d, a, b, x11, 14, 0x265e5a51);
        QL_MD5_G(b, c, d, a, x0, 20, 0xe9b6c7aa);
        QL_MD5_G(a, b, c, d, x5, 5, 0xd62f105d);
        QL_MD5_G(d, a, b, c, x10, 9, 0x02441453);
        QL_MD5_G(c, d, a, b, x15, 14, 0xd8a1e681);
        QL_MD5_G(b, c, d, a, x4, 20, 0xe7d3fbc8);
        QL_MD5_G(a, b, c, d, x9, 5, 0x21e1cde6);
        QL_MD5_G(d, a, b, c, x14, 9, 0xc33707d6);
        QL_MD5_G(c, d, a, b, x3, 14, 0xf4d50d87);
        QL_MD5_G(b, c, d, a, x8, 20, 0x455a14ed);
        QL_MD5_G(a, b, c, d, x13, 5, 0xa9e3e905);
        QL_MD5_G(d, a, b, c, x2, 9, 0xfcefa3f8);
        QL_MD5_G(c, d, a, b, x7, 14, 0x676f02d9);
        QL_MD5_G(b, c, d, a, x12, 20, 0x8d2a4c8a);

        QL_MD5_H(a, b, c, d, x5, 4, 0xfffa3942);
        QL_MD5_H(d, a, b, c, x8, 11, 0x8771f681);
        QL_MD5_H(c, d, a, b, x11, 16, 0x6d9d6122);
        QL_MD5_H(b, c, d, a, x14, 23, 0xfde5380c);
        QL_MD5_H(a, b, c, d, x1, 4, 0xa4beea44);
        QL_MD5_H(d, a, b, c, x4, 11, 0x4bdecfa9);
        QL_MD5_H(c, d, a, b, x7, 16, 0xf6bb4b60);
        QL_MD5_H(b, c, d, a, x10, 23, 0xbebfbc70);
        QL_MD5_H(a, b, c, d, x13, 4, 0x289b7ec6);
        QL_MD5_H(d, a, b, c, x0, 11, 0xeaa127fa);
        QL_MD5_H(c, d, a, b, x3, 16, 0xd4ef3085);
        QL_MD5_H(b, c, d, a, x6, 23, 0x04881d05);
        QL_MD5_H(a, b, c, d, x9, 4, 0xd9d4d039);
        QL_MD5_H(d, a, b, c, x12, 11, 0xe6db99e5);
        QL_MD5_H(c, d, a, b, x15, 16, 0x1fa27cf8);
        QL_MD5_H(b, c, d, a, x2, 23, 0xc4ac5665);

        QL_MD5_I(a, b, c, d, x0, 6, 0xf4292244);
        QL_MD5_I(d, a, b, c, x7, 10, 0x432aff97);
        QL_MD5_I(c, d, a, b, x14, 15, 0xab9423a7);
        QL_MD5_I(b, c, d, a, x5, 21, 0xfc93a039);
        QL_MD5_I(a, b, c, d, x12, 6, 0x655b59c3);
        QL_MD5_I(d, a, b, c, x3, 10, 0x8f0ccc92);
        QL_MD5_I(c, d, a, b, x10, 15, 0xffeff47d);
        QL_MD5_I(b, c, d, a, x1, 21, 0x85845dd1);
        QL_MD5_I(a, b, c, d, x8, 6, 0x6fa87e4f);
        QL_MD5_I(d, a, b, c, x15, 10, 0xfe2ce6e0);
        QL_MD5_I(c, d, a, b, x6, 15, 0xa3014314);
        QL_MD5_I(b, c, d, a, x13, 21, 0x4e0811a1);
        QL_MD5_I(a, b, c, d, x4, 6, 0xf7537e82);
        QL_MD5_I(d, a, b, c, x11, 10, 0xbd3af235);
        QL_MD5_I(c, d, a, b, x2, 15, 0x2ad7d2bb);
        QL_MD5_I(b, c, d, a, x9, 21, 0xeb86d391);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    h[0] = a;
    h[1] = b;
    h[2] = c;
    h[3] = d;
}

#undef QL_MD5_F
#undef QL_MD5_G
#undef QL_MD5_H
#undef QL_MD5_I

}  // namespace

void Md5Digest(const uint8_t* pData, size_t nLen, uint8_t out[16])
{
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const size_t nWhole = nLen / 64;
    if (nWhole)
        Blocks(h, pData, nWhole);
    const size_t i = nWhole * 64;
    uint8_t tail[128] = {};
    const size_t nRest = nLen - i;
    if (nRest)
        std::memcpy(tail, pData + i, nRest);
    tail[nRest] = 0x80;
    const size_t nTail = nRest < 56 ? 64 : 128;
    const uint64_t nBits = uint64_t(nLen) * 8;
    for (int k = 0; k < 8; ++k)
        tail[nTail - 8 + k] = uint8_t(nBits >> (8 * k));
    Blocks(h, tail, nTail / 64);
    for (int w = 0; w < 4; ++w)
        for (int k = 0; k < 4; ++k)
            out[w * 4 + k] = uint8_t(h[w] >> (8 * k));
}

std::string Md5Hex(const uint8_t* pData, size_t nLen)
{
    uint8_t digest[16];
    Md5Digest(pData, nLen, digest);
    static const char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[size_t(2 * i)] = hex[digest[i] >> 4];
        out[size_t(2 * i + 1)] = hex[digest[i] & 15];
    }
    return out;
}
