// One header field: parse, parameters, and writing back within its bound.
#include "FuzzUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    CFuzzInput in(pData, nSize);
    CMimeHeaderField field;
    const int32_t r = field.Parse(in.Data(), in.Size());
    FUZZ_CHECK(r >= 0 && r <= in.Size());
    if (r == 0)
        return 0;
    std::string s;
    for (const char* name : {"charset", "boundary", "name", "filename", ""})
        field.FindParameter(name, s);
    field.GetBareValue(s);

    const int32_t n = field.SerializedLength();
    std::unique_ptr<char[]> out(new char[size_t(n) ? size_t(n) : 1]);
    const int32_t w = field.Serialize(out.get(), n);
    FUZZ_CHECK(w > 0 && w <= n);
    CMimeHeaderField again;
    again.Parse(out.get(), w);
    return 0;
}
