// Header field codecs and the registry, with line folding off (as the library
// loads). The folding-on behaviour is in test_folding.cpp.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "mime/FieldCode.h"
#include "mime/MimeCode.h"
#include "mime/MimeRegistry.h"

namespace {

template <typename T>
const std::type_info& TypeOf(const std::unique_ptr<T>& p)
{
    return typeid(*p);
}

std::string EncodeField(const std::string& strName, const std::string& strValue, const std::string& strCharset)
{
    std::unique_ptr<CFieldCodeBase> codec = CreateFieldCodec(strName);
    codec->m_strCharset = strCharset;
    codec->SetSource(reinterpret_cast<const uint8_t*>(strValue.data()), int32_t(strValue.size()), true);
    const int32_t nBound = codec->MaxOutputSize();
    std::vector<uint8_t> out(size_t(nBound) + 1);
    const int32_t n = codec->ConvertInto(out.data(), nBound);
    EXPECT_LE(n, nBound);
    return std::string(reinterpret_cast<const char*>(out.data()), size_t(n));
}

std::string DecodeField(const std::string& strName, const std::string& strRaw, std::string* pCharset = nullptr)
{
    std::unique_ptr<CFieldCodeBase> codec = CreateFieldCodec(strName);
    codec->SetSource(reinterpret_cast<const uint8_t*>(strRaw.data()), int32_t(strRaw.size()), false);
    std::vector<uint8_t> out(size_t(codec->MaxOutputSize()) + 1);
    const int32_t n = codec->ConvertInto(out.data(), codec->MaxOutputSize());
    if (pCharset)
        *pCharset = codec->m_strCharset;
    return std::string(reinterpret_cast<const char*>(out.data()), size_t(n));
}

struct FieldCase {
    const char* name;
    std::string charset;
    std::string value;
    std::string encoded;
};

}  // namespace

TEST(MimeRegistry, EncodingLookups)
{
    struct Lookup {
        std::string name;
        std::string in;
        std::string decoded;
    };
    // The decoded form tells which codec answered.
    const std::vector<Lookup> cases = {
        {"base64", "YWJj", "abc"},
        {"BASE64", "YWJj", "abc"},
        {"Quoted-Printable", "a=3Db", "a=b"},
        {"quoted-printable ", "a=3Db", "a=3Db"},  // names match whole
        {"x-uuencode", "YWJj", "YWJj"},
        {"7bit", "a=3Db", "a=3Db"},
        {"", "YWJj", "YWJj"},
    };
    for (const Lookup& c : cases) {
        std::unique_ptr<CMimeCodeBase> codec = CreateEncodingCodec(c.name);
        ASSERT_TRUE(codec);
        codec->SetSource(reinterpret_cast<const uint8_t*>(c.in.data()), int32_t(c.in.size()), false);
        std::vector<uint8_t> out(size_t(codec->MaxOutputSize()) + 1);
        const int32_t n = codec->ConvertInto(out.data(), codec->MaxOutputSize());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), size_t(n)), c.decoded) << c.name;
    }
    // The registry's base64 codec writes line breaks.
    std::unique_ptr<CMimeCodeBase> b64 = CreateEncodingCodec("base64");
    ASSERT_NE(dynamic_cast<CMimeCodeBase64*>(b64.get()), nullptr);
    EXPECT_TRUE(static_cast<CMimeCodeBase64*>(b64.get())->m_bLineBreaks);
    // 7bit and 8bit have no codec of their own: a body is copied as it is.
    EXPECT_EQ(TypeOf(CreateEncodingCodec("7bit")), typeid(CMimeCodeBase));
    EXPECT_EQ(TypeOf(CreateEncodingCodec("8bit")), typeid(CMimeCodeBase));
    EXPECT_FALSE(IsLineFoldingEnabled());
}

TEST(MimeRegistry, FieldLookups)
{
    struct Lookup {
        const char* name;
        const std::type_info& type;
    };
    const std::vector<Lookup> cases = {
        {"Subject", typeid(CFieldCodeText)},          {"subject", typeid(CFieldCodeText)},
        {"Comments", typeid(CFieldCodeText)},         {"Content-Description", typeid(CFieldCodeText)},
        {"From", typeid(CFieldCodeAddress)},          {"TO", typeid(CFieldCodeAddress)},
        {"Resent-Reply-To", typeid(CFieldCodeAddress)}, {"Bcc", typeid(CFieldCodeAddress)},
        {"Content-Type", typeid(CFieldCodeParameter)}, {"content-disposition", typeid(CFieldCodeParameter)},
        {"X-Mailer", typeid(CFieldCodeBase)},         {"Subject2", typeid(CFieldCodeBase)},
        {"", typeid(CFieldCodeBase)},
    };
    for (const Lookup& c : cases)
        EXPECT_EQ(TypeOf(CreateFieldCodec(c.name)), c.type) << c.name;
}

namespace {
CFieldCodeBase* NewPlainFieldCodec() { return new CFieldCodeBase; }
CFieldCodeBase* NewTextFieldCodec() { return new CFieldCodeText; }
}  // namespace

TEST(MimeRegistry, RegisterReplacesAndRemoves)
{
    RegisterFieldCodec("X-Test-Field", NewTextFieldCodec);
    EXPECT_EQ(TypeOf(CreateFieldCodec("x-test-field")), typeid(CFieldCodeText));
    RegisterFieldCodec("X-TEST-FIELD", NewPlainFieldCodec);
    EXPECT_EQ(TypeOf(CreateFieldCodec("X-Test-Field")), typeid(CFieldCodeBase));
    RegisterFieldCodec("x-test-field", NewTextFieldCodec);
    RegisterFieldCodec("x-test-field", nullptr);
    EXPECT_EQ(TypeOf(CreateFieldCodec("X-Test-Field")), typeid(CFieldCodeBase));
}

TEST(MimeFieldCodec, WordScannerAndForm)
{
    struct Scan {
        std::string text;
        int32_t closer;
        int32_t len;
        int32_t high;
        int32_t closerAfter;
    };
    const std::vector<Scan> cases = {
        {"abc def", 0, 3, 0, 0},
        {"\xC4\xE3,x", 0, 2, 2, 0},
        {"\"John Doe\" <a>", 0, 0, 0, '"'},
        {"John Doe\" <a>", '"', 8, 0, 0},
        {"a@b.c> x", '>', 5, 0, 0},
        {"(com, ment) x", 0, 0, 0, ')'},
        {"every word, one\xFF", 255, 16, 1, 255},
        {"tail", 0, 4, 0, 0},
    };
    for (const Scan& c : cases) {
        int32_t closer = c.closer, high = -1;
        EXPECT_EQ(MimeScanWord(reinterpret_cast<const uint8_t*>(c.text.data()), int32_t(c.text.size()), &closer, &high), c.len)
            << c.text;
        EXPECT_EQ(high, c.high) << c.text;
        EXPECT_EQ(closer, c.closerAfter) << c.text;
    }
    EXPECT_EQ(MimeChooseWordForm(10, 1), 'Q');
    EXPECT_EQ(MimeChooseWordForm(4, 4), 'B');
    EXPECT_EQ(MimeChooseWordForm(1, 1), 'Q');
    EXPECT_EQ(MimeChooseWordForm(10, 2), 'Q');  // B would be no shorter
    EXPECT_EQ(MimeChooseWordForm(10, 3), 'Q');
    EXPECT_EQ(MimeChooseWordForm(10, 4), 'B');
}

TEST(MimeFieldCodec, EncodeWithFoldingOff)
{
    const std::string ni = "\xC4\xE3\xBA\xC3";  // two GB2312 characters
    const std::vector<FieldCase> cases = {
        // No charset and folding off: copied unchanged.
        {"To", "", "a@x.org, b@y.org", "a@x.org, b@y.org"},
        {"Subject", "", "caf\xC3\xA9", "caf\xC3\xA9"},
        // With a charset, an address list is one address per line: CR LF in
        // front of the single space after the comma, so that unfolding gives
        // the value back; other white space, or none, is not folded.
        {"To", "utf-8", "a@x.org, b@y.org", "a@x.org,\r\n b@y.org"},
        {"Cc", "utf-8", "a@x.org,    b@y.org, c@z", "a@x.org,    b@y.org,\r\n c@z"},
        {"Cc", "utf-8", "a@x.org,b@y.org", "a@x.org,b@y.org"},
        {"From", "utf-8", "x (at 10:08:28) <a@b>", "x (at 10:08:28) <a@b>"},
        {"Content-Type", "utf-8", "text/plain; charset=gb2312", "text/plain;\r\n charset=gb2312"},
        // Adjacent encoded words carry the white space between them inside.
        {"From", "utf-8", "Caf\xC3\xA9 cr\xC3\xA8me <a@b>", "=?utf-8?B?Q2Fmw6kgY3LDqG1l?= <a@b>"},
        // A 7-bit charset with escapes is still encoded; so is text that
        // would read as an encoded word.
        {"Subject", "iso-2022-jp", "\x1B$B$3\x1B(B", "=?iso-2022-jp?Q?=1B$B$3=1B(B?="},
        {"Subject", "utf-8", "=?x?q?y?=", "=?utf-8?B?PT94P3E/eT89?="},
        // A line break that is no fold cannot be written as it is.
        {"To", "utf-8", "a\r\nBcc: b", "=?utf-8?Q?a=0D=0ABcc:=20b?="},
        // An unregistered field splits words but never folds.
        {"X-List", "utf-8", "a@x.org, b; c", "a@x.org, b; c"},
        // ASCII-only text is never encoded.
        {"Subject", "gb2312", "Hello world", "Hello world"},
        // Text fields take the whole value as one word.
        {"Subject", "gb2312", "Re: " + ni, "=?gb2312?B?UmU6IMTjusM=?="},
        {"Subject", "utf-8", "Re: caf\xC3\xA9 au lait", "=?utf-8?Q?Re:=20caf=C3=A9=20au=20lait?="},
        {"Subject", "gb2312", ni + ni, "=?gb2312?B?xOO6w8TjusM=?="},
        // Address fields encode only the words that need it.
        {"From", "gb2312", "\"" + ni + "\" <a@x.org>", "\"=?gb2312?B?xOO6ww==?=\" <a@x.org>"},
        {"From", "utf-8", "Jos\xC3\xA9 <j@x>", "=?utf-8?B?Sm9zw6k=?= <j@x>"},
        {"From", "utf-8", "M\xC3\xBCllerbrand <m@x>", "=?utf-8?Q?M=C3=BCllerbrand?= <m@x>"},
        // A trailing fold point adds nothing after it.
        {"To", "utf-8", "a@x,", "a@x,"},
        {"To", "utf-8", "", ""},
    };
    for (const FieldCase& c : cases)
        EXPECT_EQ(EncodeField(c.name, c.value, c.charset), c.encoded) << c.name << ": " << c.value;
}

TEST(MimeFieldCodec, DecodeWithFoldingOff)
{
    std::string charset;
    EXPECT_EQ(DecodeField("Subject", "=?gb2312?B?xOO6ww==?=\r\n\t=?gb2312?B?xOO6ww==?=", &charset),
              "\xC4\xE3\xBA\xC3\xC4\xE3\xBA\xC3");
    EXPECT_EQ(charset, "gb2312");
    // Folding off: the fold stays in the value.
    EXPECT_EQ(DecodeField("Subject", "one\r\n\ttwo", &charset), "one\r\n\ttwo");
    EXPECT_EQ(charset, "");
    EXPECT_EQ(DecodeField("X-Any", "=?utf-8?Q?a_b?= c"), "a b c");
}

// What a value goes through on its way out and back in stays the same.
TEST(MimeFieldCodec, EncodeDecodeRoundTrip)
{
    const std::vector<FieldCase> cases = {
        {"Subject", "utf-8", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, 100% sicher", ""},
        {"Subject", "gb2312", std::string(200, '\xC4'), ""},
        {"From", "utf-8", "\"M\xC3\xBCller, Hans\" <h@x.de>", ""},
        {"X-Note", "iso-8859-1", "caf\xE9 au lait", ""},
    };
    for (const FieldCase& c : cases) {
        const std::string enc = EncodeField(c.name, c.value, c.charset);
        for (unsigned char ch : enc)
            EXPECT_LT(ch, 0x80) << enc;
        std::string charset;
        const std::string dec = DecodeField(c.name, enc, &charset);
        // Address fields gain folds after commas; drop them to compare.
        std::string unfolded = dec;
        for (size_t p; (p = unfolded.find("\r\n\t")) != std::string::npos;)
            unfolded.erase(p, 3);
        EXPECT_EQ(unfolded, c.value) << enc;
        EXPECT_EQ(charset, c.charset);
    }
}
