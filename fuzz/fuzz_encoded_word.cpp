// Encoded-word decoding, alone and as the field codecs run it.
#include "FuzzUtil.h"
#include "mime/FieldCode.h"
#include "mime/MimeCode.h"
#include "mime/MimeRegistry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize > size_t(INT32_MAX))
        return 0;
    const int32_t n = int32_t(nSize);
    CMimeEncodedWord word;
    word.SetSource(pData, n, false);
    const int32_t nBound = word.MaxOutputSize();
    std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(nBound) + 1]);
    const int32_t r = word.ConvertInto(out.get(), nBound);
    FUZZ_CHECK(r >= 0 && r <= nBound);
    FUZZ_CHECK(word.GetCharset().size() <= nSize);

    std::unique_ptr<CFieldCodeBase> field = CreateFieldCodec(nSize & 1 ? "Subject" : "From");
    field->SetSource(pData, n, false);
    const int32_t nFieldBound = field->MaxOutputSize();
    std::unique_ptr<uint8_t[]> value(new uint8_t[size_t(nFieldBound) + 1]);
    const int32_t v = field->ConvertInto(value.get(), nFieldBound);
    FUZZ_CHECK(v >= 0 && v <= nFieldBound);
    return 0;
}
