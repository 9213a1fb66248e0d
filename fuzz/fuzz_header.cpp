// A header: parse, the lookups and media-type queries, writing back.
#include "FuzzUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    CFuzzInput in(pData, nSize);
    CMimeHeader header;
    const int32_t r = header.Parse(in.Data(), in.Size());
    FUZZ_CHECK(r <= in.Size() + 2);
    header.GetMediaTypeIndex();
    header.GetMediaTypeName();
    header.GetMediaSubtype();
    header.GetContentCharset();
    header.GetContentName();
    header.GetDispositionFilename();
    header.GetBoundaryParameter();
    header.PutFieldValue("Subject", "fuzz", "utf-8");

    const int32_t n = header.SerializedLength();
    std::unique_ptr<char[]> out(new char[size_t(n)]);
    const int32_t w = header.Serialize(out.get(), n);
    FUZZ_CHECK(w <= n);
    CMimeHeader again;
    if (w > 0)
        again.Parse(out.get(), w);
    return 0;
}
