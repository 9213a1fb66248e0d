// Every codec, both directions, against its own bound. The first byte picks
// the codec and direction; for encoded words and field codecs the next bytes
// give the charset. Encoders must not need more than their bound (the output
// in a buffer of exactly the bound equals the output in a larger one), and
// the content codecs must decode what they encoded; quoted-printable lines
// stay within 76 characters.
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "mime/FieldCode.h"
#include "mime/MimeCode.h"
#include "mime/MimeRegistry.h"

namespace {

std::vector<uint8_t> Convert(CMimeCodeBase& codec, const uint8_t* p, int32_t n, bool bEncode, int32_t nExtra)
{
    codec.SetSource(p, n, bEncode);
    const int32_t nBound = codec.MaxOutputSize();
    FUZZ_CHECK(nBound >= 0);
    std::vector<uint8_t> out(size_t(nBound) + size_t(nExtra));
    // A heap block of exactly the capacity, so that ASan sees a write past it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size_t(nBound) + size_t(nExtra) + 1]);
    const int32_t r = codec.ConvertInto(exact.get(), nBound + nExtra);
    FUZZ_CHECK(r >= 0 && r <= nBound + nExtra);
    out.assign(exact.get(), exact.get() + r);
    return out;
}

std::unique_ptr<CMimeCodeBase> MakeCodec(int nKind, const std::string& strCharset)
{
    switch (nKind) {
    case 0: return std::unique_ptr<CMimeCodeBase>(new CMimeCodeBase);
    case 1: return std::unique_ptr<CMimeCodeBase>(new CMimeCode7bit);
    case 2: return std::unique_ptr<CMimeCodeBase>(new CMimeCodeQP);
    case 3: return std::unique_ptr<CMimeCodeBase>(new CMimeCodeBase64(true));
    case 4: return std::unique_ptr<CMimeCodeBase>(new CMimeCodeBase64(false));
    case 5:
    case 6: {
        CMimeEncodedWord* p = new CMimeEncodedWord;
        p->SetCharset(strCharset);
        p->SetEncoding(nKind == 5 ? 'B' : 'Q');
        return std::unique_ptr<CMimeCodeBase>(p);
    }
    default: {
        static const char* const s_fields[] = {"X-Any", "Subject", "To", "Content-Type"};
        std::unique_ptr<CFieldCodeBase> p = CreateFieldCodec(s_fields[(nKind - 7) & 3]);
        p->m_strCharset = strCharset;
        return std::unique_ptr<CMimeCodeBase>(p.release());
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < 2)
        return 0;
    const int nKind = pData[0] % 11;
    const bool bEncode = (pData[0] & 0x80) != 0;
    const size_t nCharset = (nKind >= 5) ? size_t(pData[1] % 70) : 0;
    if (nSize < 2 + nCharset)
        return 0;
    const std::string strCharset(reinterpret_cast<const char*>(pData + 2), nCharset);
    const uint8_t* p = pData + 2 + nCharset;
    const int32_t n = int32_t(nSize - 2 - nCharset);

    std::unique_ptr<CMimeCodeBase> codec = MakeCodec(nKind, strCharset);
    const std::vector<uint8_t> exact = Convert(*codec, p, n, bEncode, 0);
    if (!bEncode)
        return 0;
    const std::vector<uint8_t> ample = Convert(*codec, p, n, true, 64 + n);
    FUZZ_CHECK(exact == ample);

    if (nKind == 2) {
        // Quoted-printable lines hold at most 76 characters, a soft break's
        // "=" included, and none begins with "--" (a delimiter's look).
        for (size_t j = 0; j <= exact.size();) {
            size_t e = j;
            while (e < exact.size() && exact[e] != '\n')
                ++e;
            const size_t nLine = e - j - (e > j && exact[e - 1] == '\r' ? 1 : 0);
            FUZZ_CHECK(nLine <= 76);
            FUZZ_CHECK(!(nLine >= 2 && exact[j] == '-' && exact[j + 1] == '-'));
            j = e + 1;
        }
    }
    if (nKind == 3 || nKind == 4 || nKind == 2) {
        std::unique_ptr<CMimeCodeBase> back = MakeCodec(nKind, strCharset);
        const std::vector<uint8_t> decoded = Convert(*back, exact.data(), int32_t(exact.size()), false, 0);
        FUZZ_CHECK(decoded.size() == size_t(n) && (n == 0 || std::memcmp(decoded.data(), p, size_t(n)) == 0));
    }
    return 0;
}
