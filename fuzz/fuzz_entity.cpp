// A whole mail: parse, walk the tree, write it back into a buffer of exactly
// SerializedLength bytes, and parse what was written. Built twice: as read
// from the wire, and with line folding on as on the rewrite path.
#include "FuzzUtil.h"
#include "mime/MimeRegistry.h"

#ifdef QL_FUZZ_FOLDING
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    EnableLineFolding();
    return 0;
}
#endif

namespace {

void Walk(CMimeBody& body, int nDepth)
{
    FUZZ_CHECK(nDepth <= MIME_MAX_NESTING);
    FUZZ_CHECK(body.m_nContentSize >= 0);
    FUZZ_CHECK(body.m_pContent == nullptr || body.m_pContent[body.m_nContentSize] == 0);
    body.GetMediaTypeIndex();
    body.GetMediaSubtype();
    body.GetContentCharset();
    body.RewindParts();
    while (CMimeBody* p = body.NextPart())
        Walk(*p, nDepth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    CFuzzInput in(pData, nSize);
    CMimeMessage message;
    const int32_t r = message.Parse(in.Data(), in.Size());
    if (r < 0)
        return 0;
    Walk(message, 0);

    std::unique_ptr<char[]> out;
    const int32_t w = FuzzSerializeExact(message, out);
    if (w <= 0)
        return 0;
    CMimeMessage again;
    again.Parse(out.get(), w);
    Walk(again, 0);
    return 0;
}
