// Line folding on: these tests run in a process of their own, because the
// switch is process-wide and nothing turns it off again.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "mime/FieldCode.h"
#include "mime/MimeBody.h"
#include "mime/MimeCode.h"
#include "mime/MimeRegistry.h"

namespace {

template <typename T>
const std::type_info& TypeOf(const std::unique_ptr<T>& p)
{
    return typeid(*p);
}

class FoldingOn : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnableLineFolding(); }
};

std::string Convert(CMimeCodeBase& codec, const std::string& src, bool bEncode)
{
    codec.SetSource(reinterpret_cast<const uint8_t*>(src.data()), int32_t(src.size()), bEncode);
    const int32_t nBound = codec.MaxOutputSize();
    std::vector<uint8_t> out(size_t(nBound) + 1);
    const int32_t n = codec.ConvertInto(out.data(), nBound);
    EXPECT_LE(n, nBound);
    return std::string(reinterpret_cast<const char*>(out.data()), size_t(n));
}

std::string Field(const char* pszName, const std::string& value, const std::string& charset, bool bEncode)
{
    std::unique_ptr<CFieldCodeBase> codec = CreateFieldCodec(pszName);
    codec->m_strCharset = charset;
    return Convert(*codec, value, bEncode);
}

std::string Repeat(const std::string& s, int n)
{
    std::string r;
    while (n-- > 0)
        r += s;
    return r;
}

}  // namespace

// Folding is for header values: a body is never folded, however long its
// lines, with folding on for the process or for one write.
TEST_F(FoldingOn, BodiesAreNeverFolded)
{
    EXPECT_TRUE(IsLineFoldingEnabled());
    const std::string words = Repeat("abcdefghi ", 10);
    for (const char* name : {"7bit", "8BIT", ""}) {
        std::unique_ptr<CMimeCodeBase> codec = CreateEncodingCodec(name);
        EXPECT_EQ(TypeOf(codec), typeid(CMimeCodeBase)) << name;
        EXPECT_EQ(Convert(*codec, words, true), words) << name;
    }
    EXPECT_EQ(TypeOf(CreateEncodingCodec("binary")), typeid(CMimeCodeBase));
}

TEST_F(FoldingOn, FieldEncoding)
{
    const std::string words = Repeat("word ", 20);  // 100 bytes
    struct Case {
        const char* name;
        std::string charset;
        std::string value;
        std::string encoded;
    };
    const std::vector<Case> cases = {
        // Without a charset the address list is still one address per line.
        {"To", "", "a@x.org, b@y.org", "a@x.org,\r\n b@y.org"},
        {"X-Plain", "", "short value", "short value"},
        // A long line is broken before its last single space at column 76;
        // the space moves behind the CR LF.
        {"Subject", "", words, words.substr(0, 74) + "\r\n" + words.substr(74)},
        // Never inside a quoted string, never at a run of white space.
        {"Content-Type", "", "multipart/mixed; boundary=\"" + words + "\"",
         "multipart/mixed;\r\n boundary=\"" + words + "\""},
        {"Subject", "", Repeat("word  ", 20), Repeat("word  ", 20)},
        // Without a charset the value is the caller's: encoded words it holds
        // are written as they are (the virus notice comes this way).
        {"Subject", "", "=?utf-8?B?PFRoZT4gR3LDvMOfZQ==?= =?utf-8?B?IGF1cw==?=",
         "=?utf-8?B?PFRoZT4gR3LDvMOfZQ==?= =?utf-8?B?IGF1cw==?="},
        {"X-Long", "", std::string(100, 'x'), std::string(100, 'x')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Field(c.name, c.value, c.charset, true), c.encoded) << c.name;

    // Encoded words are folded between words; every line stays short.
    const std::string enc = Field("Subject", Repeat("\xC4\xE3\xBA\xC3", 40), "gb2312", true);
    EXPECT_NE(enc.find("?=\r\n =?gb2312?B?"), std::string::npos) << enc;
    for (size_t p = 0; p < enc.size();) {
        const size_t e = std::min(enc.find("\r\n", p), enc.size());
        EXPECT_LE(e - p, 78u);
        p = e + 2;
    }
}

TEST_F(FoldingOn, FieldDecodingUnfolds)
{
    struct Case {
        std::string raw;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"one\r\n\ttwo", "one two"},
        {"one\r\n \t  two", "one two"},
        {"one \r\n two", "one  two"},
        {"a\r\n\r\n b", "a b"},
        {"=?utf-8?Q?a?=\r\n =?utf-8?Q?b?=", "ab"},
        {"tail\r\n", "tail "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Field("Subject", c.raw, "", false), c.value) << c.raw;

    // The runs follow the unfolded text.
    CMimeHeaderField f;
    const std::string raw = "Subject: one\r\n two =?utf-8?Q?=C3=A9?=\r\n =?koi8-r?Q?=F0?=\r\n";
    ASSERT_GT(f.Parse(raw.data(), int32_t(raw.size())), 0);
    EXPECT_EQ(f.m_strValue, "one two \xC3\xA9\xF0");
    ASSERT_EQ(f.m_listSegments.size(), 3u);
    EXPECT_EQ(f.m_listSegments[0].strText, "one two ");
    EXPECT_EQ(f.m_listSegments[1].strCharset, "utf-8");
    EXPECT_EQ(f.m_listSegments[1].strText, "\xC3\xA9");
    EXPECT_EQ(f.m_listSegments[2].strCharset, "koi8-r");
    EXPECT_EQ(f.m_listSegments[2].strText, "\xF0");
}

TEST_F(FoldingOn, MessageWrittenBackFoldedParsesToTheSameValues)
{
    const std::string mail =
        "From: \"A\" <a@x.org>, \"B\" <b@y.org>\r\n"
        "Subject: " + Repeat("a rather long subject line ", 6) + "\r\n"
        "Content-Type: text/plain; charset=us-ascii; format=flowed\r\n"
        "\r\n" + Repeat("body text that goes on ", 10) + "\r\n";
    CMimeMessage first;
    ASSERT_GT(first.Parse(mail.data(), int32_t(mail.size())), 0);
    // Unchanged fields are written as they were read; fields set again are
    // encoded and folded.
    std::vector<char> asRead(size_t(first.SerializedLength()));
    ASSERT_GT(first.Serialize(asRead.data(), int32_t(asRead.size())), 0);
    const size_t nHeader = mail.find("\r\n\r\n") + 4;
    EXPECT_EQ(std::string(asRead.data(), nHeader), mail.substr(0, nHeader));
    for (const char* name : {"From", "Subject", "Content-Type"})
        first.PutFieldValue(name, std::string(first.LookupField(name)->m_strValue));
    std::vector<char> buf(size_t(first.SerializedLength()));
    const int32_t n = first.Serialize(buf.data(), int32_t(buf.size()));
    ASSERT_GT(n, 0);
    const std::string out(buf.data(), size_t(n));
    EXPECT_NE(out.find("<a@x.org>,\r\n \"B\""), std::string::npos) << out;
    EXPECT_NE(out.find("us-ascii;\r\n format=flowed"), std::string::npos) << out;

    CMimeMessage second;
    ASSERT_GT(second.Parse(out.data(), n), 0);
    ASSERT_EQ(second.m_listFields.size(), first.m_listFields.size());
    EXPECT_EQ(second.LookupField("Subject")->m_strValue, first.LookupField("Subject")->m_strValue);
    EXPECT_EQ(second.GetContentCharset(), "us-ascii");
    // The body was folded at 76 columns: one CR LF more, same words.
    std::string a, b;
    first.GetContentText(a);
    second.GetContentText(b);
    EXPECT_EQ(b.find("\r\n") < a.size(), true);
    for (std::string* s : {&a, &b})
        for (size_t p; (p = s->find("\r\n")) != std::string::npos;)
            s->erase(p, 2);
    EXPECT_EQ(a, b);
}

TEST_F(FoldingOn, TenMegabyteFoldedHeaderUnfoldsInOnePass)
{
    std::string mail = "Subject: start";
    while (mail.size() < 10 * 1024 * 1024)
        mail += "\r\n\tcontinued words";
    mail += "\r\n\r\nbody\r\n";
    CMimeMessage m;
    EXPECT_EQ(m.Parse(mail.data(), int32_t(mail.size())), int32_t(mail.size()));
    ASSERT_EQ(m.m_listFields.size(), 1u);
    const std::string& value = m.m_listFields[0].m_strValue;
    EXPECT_EQ(value.find('\r'), std::string::npos);
    EXPECT_EQ(value.compare(0, 22, "start continued words "), 0);
}

// Fields set again are folded only where unfolding gives the value back: a
// long quoted boundary with spaces still matches its delimiter lines, and
// the times in an address field keep their colons.
TEST_F(FoldingOn, FoldingKeepsBoundariesAndValues)
{
    const std::string boundary = "a boundary of seventy characters, with spaces, as RFC 2046 allows it";
    const std::string mail = "From: Someone (sent at 10:08:28, from a long long long long long way off) <a@b.example>\r\n"
                             "Content-Type: multipart/mixed; charset=us-ascii; boundary=\"" + boundary + "\"\r\n\r\n"
                             "--" + boundary + "\r\n\r\none\r\n--" + boundary + "\r\n\r\ntwo\r\n--" + boundary + "--\r\n";
    CMimeMessage first;
    ASSERT_GT(first.Parse(mail.data(), int32_t(mail.size())), 0);
    ASSERT_EQ(first.m_listParts.size(), 2u);
    for (const char* name : {"From", "Content-Type"})
        first.PutFieldValue(name, std::string(first.LookupField(name)->m_strValue), "utf-8");
    std::vector<char> buf(size_t(first.SerializedLength()));
    const int32_t n = first.Serialize(buf.data(), int32_t(buf.size()));
    ASSERT_GT(n, 0);
    const std::string out(buf.data(), size_t(n));
    EXPECT_NE(out.find("\"" + boundary + "\""), std::string::npos) << out;

    CMimeMessage second;
    ASSERT_GT(second.Parse(out.data(), n), 0);
    EXPECT_EQ(second.m_listParts.size(), 2u) << out;
    EXPECT_EQ(second.GetBoundaryParameter(), boundary);
    EXPECT_EQ(second.LookupField("From")->m_strValue, first.LookupField("From")->m_strValue) << out;
}
