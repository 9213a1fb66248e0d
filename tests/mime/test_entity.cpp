// The entity model: fields, header, parameters, media types, parsing and
// writing back of entities and their parts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mime/MimeBody.h"

namespace {

std::string Serialize(const CMimeBody& body)
{
    const int32_t n = body.SerializedLength();
    std::vector<char> buf(static_cast<size_t>(n));
    const int32_t r = body.Serialize(buf.data(), n);
    EXPECT_GT(r, 0);
    EXPECT_LE(r, n);
    return r > 0 ? std::string(buf.data(), size_t(r)) : std::string();
}

std::string Content(const CMimeBody& body)
{
    std::string s;
    body.GetContentText(s);
    return s;
}

int32_t Parse(CMimeBody& body, const std::string& s) { return body.Parse(s.data(), int32_t(s.size())); }

std::vector<CMimeBody*> Parts(CMimeBody& body)
{
    std::vector<CMimeBody*> v;
    body.RewindParts();
    while (CMimeBody* p = body.NextPart())
        v.push_back(p);
    return v;
}

}  // namespace

TEST(MimeHeaderField, Parse)
{
    struct Case {
        std::string raw;
        int32_t consumed;
        std::string name;
        std::string value;
        std::string charset;
    };
    const std::vector<Case> cases = {
        {"Subject: hi\r\nX: y\r\n", 13, "Subject", "hi", ""},
        {"Subject:hi\r\n", 12, "Subject", "hi", ""},
        {"Subject: \t hi \r\n", 16, "Subject", "hi ", ""},
        {"Name : v\r\n", 10, "Name ", "v", ""},
        {"Subject: a\r\n b\r\n\tc\r\nX: y\r\n", 20, "Subject", "a\r\n b\r\n\tc", ""},
        {"no colon here\r\n", 15, "", "no colon here", ""},
        {" stray fold\r\nSubject: x\r\n", 25, "Subject", "x", ""},
        {"Subject: =?utf-8?B?w6k=?=\r\n", 27, "Subject", "\xC3\xA9", "utf-8"},
        {"Subject:\r\n", 10, "Subject", "", ""},
        {"Subject: hi\nX: y\n", 12, "Subject", "hi", ""},
        {"Subject: a\n b\nX: y\n", 14, "Subject", "a\n b", ""},
        // No complete field: no line end at all, a blank line.
        {"\nbody", 0, "", "", ""},
        {"Subject: hi", 0, "", "", ""},
        {"\r\nbody", 0, "", "", ""},
        {" only a fold\r\n", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        CMimeHeaderField f;
        f.m_strName = "stale";
        EXPECT_EQ(f.Parse(c.raw.data(), int32_t(c.raw.size())), c.consumed) << c.raw;
        if (c.consumed == 0)
            continue;  // the caller drops the field
        EXPECT_EQ(f.m_strName, c.name) << c.raw;
        EXPECT_EQ(f.m_strValue, c.value) << c.raw;
        EXPECT_EQ(f.m_strCharset, c.charset) << c.raw;
    }
}

// Each encoded word keeps its own charset; adjacent words of one charset are
// one run (a character may be split across them); text between words has none.
TEST(MimeHeaderField, ValueInCharsetRuns)
{
    struct Case {
        std::string raw;
        std::vector<MimeTextSegment> segments;
    };
    const std::vector<Case> cases = {
        {"Subject: plain text\r\n", {{"", "plain text"}}},
        {"Subject: =?koi8-r?B?8NLJ18XU?= =?iso-8859-1?Q?caf=E9?=\r\n",
         {{"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4"}, {"iso-8859-1", "caf\xE9"}}},
        {"From: =?utf-8?B?w6k=?= =?UTF-8?B?w6k=?= <a@b>\r\n", {{"utf-8", "\xC3\xA9\xC3\xA9"}, {"", " <a@b>"}}},
        {"To: Re: =?gb2312?B?xOO6ww==?=, =?big5?Q?=A7A?= x\r\n",
         {{"", "Re: "}, {"gb2312", "\xC4\xE3\xBA\xC3"}, {"", ", "}, {"big5", "\xA7" "A"}, {"", " x"}}},
        {"Subject: a\r\n =?utf-8?Q?b?=\r\n", {{"", "a\r\n "}, {"utf-8", "b"}}},
        {"Subject:\r\n", {}},
    };
    for (const Case& c : cases) {
        CMimeHeaderField f;
        ASSERT_GT(f.Parse(c.raw.data(), int32_t(c.raw.size())), 0) << c.raw;
        std::string joined;
        ASSERT_EQ(f.m_listSegments.size(), c.segments.size()) << c.raw;
        for (size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(f.m_listSegments[i].strCharset, c.segments[i].strCharset) << c.raw << " run " << i;
            EXPECT_EQ(f.m_listSegments[i].strText, c.segments[i].strText) << c.raw << " run " << i;
            joined += f.m_listSegments[i].strText;
        }
        EXPECT_EQ(joined, f.m_strValue) << c.raw;
    }
}

TEST(MimeHeaderField, SerializeFramesAndRefusesWhatDoesNotFit)
{
    CMimeHeaderField f;
    f.m_strName = "Subject";
    f.m_strValue = "hello";
    EXPECT_EQ(f.SerializedLength(), 7 + 4 + 5);
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(f.Serialize(buf, 16), 16);
    EXPECT_EQ(std::string(buf, 16), "Subject: hello\r\n");
    EXPECT_EQ(f.Serialize(buf, 10), 0);  // below name + 4
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(f.Serialize(buf, 13), 13);  // the value is truncated, the frame kept
    EXPECT_EQ(std::string(buf, 14), "Subject: he\r\n#");

    CMimeHeaderField noName;
    noName.m_strValue = "a line without a colon";
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(noName.Serialize(buf, sizeof buf), 26);
    EXPECT_EQ(std::string(buf), ": a line without a colon\r\n");

    CMimeHeaderField encoded;
    encoded.m_strName = "Subject";
    encoded.m_strValue = "\xC4\xE3\xBA\xC3";
    encoded.m_strCharset = "gb2312";
    std::vector<char> out(size_t(encoded.SerializedLength()));
    const int32_t n = encoded.Serialize(out.data(), int32_t(out.size()));
    EXPECT_EQ(std::string(out.data(), size_t(n)), "Subject: =?gb2312?B?xOO6ww==?=\r\n");
}

TEST(MimeHeaderField, Parameters)
{
    struct Case {
        std::string value;
        const char* param;
        bool found;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"text/plain; charset=\"gb2312\"", "charset", true, "gb2312"},
        {"text/plain; charset=\"gb2312", "charset", true, "gb2312"},
        {"text/plain", "charset", false, ""},
        {"text/plain;", "charset", false, ""},
        {"text/plain; CharSet=UTF-8; format=flowed", "charset", true, "UTF-8"},
        {"text/plain; format=flowed; charset=utf-8", "charset", true, "utf-8"},
        {"text/plain; xcharset=a; charset=b", "charset", true, "b"},
        {"text/plain; charsetx=a", "charset", false, ""},
        {"text/plain; charset=iso-8859-1(latin)", "charset", true, "iso-8859-1"},
        {"text/plain;charset=us-ascii", "charset", true, "us-ascii"},
        {"text/plain; charset =koi8-r", "charset", true, "koi8-r"},
        {"application/x; name=\"a b; c.txt\"", "name", true, "a b; c.txt"},
        {"application/x; name=\xC4\xE3.doc", "name", true, "\xC4\xE3.doc"},
        {"application/x; name=\"a\\\"b\"", "name", true, "a\"b"},  // a quoted pair
        {"multipart/mixed; boundary=\"----=_Part_0\"", "boundary", true, "----=_Part_0"},
        {"multipart/mixed; boundary=----=_Part_0", "boundary", true, "----=_Part_0"},
        {"multipart/mixed; boundary=----=_Part_0; x=y", "boundary", true, "----=_Part_0"},
        {"multipart/mixed; boundary = \"b\"", "boundary", true, "b"},
        {"multipart/mixed;\r\n\tboundary=\r\n \"b\"", "boundary", true, "b"},
        {"text/plain; charset", "charset", false, ""},
        {"text/plain; charset; name=a", "name", true, "a"},
        {"text/plain; xname=a", "name", false, ""},
        {"text/plain; name=a; name=b", "name", true, "a"},
        {"text/plain; name=a; charset=(\\", "name", true, "a"},  // an escape at the very end
        // RFC 2231: extended values, continuations, and their precedence.
        {"multipart/mixed; boundary*=''b%20c", "boundary", true, "b c"},
        {"multipart/mixed; boundary*0=\"ab\"; boundary*1=cd", "boundary", true, "abcd"},
        {"multipart/mixed; boundary*1=cd; boundary*0=ab", "boundary", true, "abcd"},
        {"a/b; name*0*=utf-8'en'%C3%A9t; name*1*=%C3%A9; name*2=\".txt\"", "name", true, "\xC3\xA9t\xC3\xA9.txt"},
        {"a/b; name=plain.txt; name*=utf-8''real.exe", "name", true, "real.exe"},
        {"a/b; name*=utf-8''real.exe; name=plain.txt", "name", true, "real.exe"},
        {"a/b; name*2=c; name=plain", "name", true, "plain"},  // no section 0: the plain value
        {"a/b; name*x=1", "name", false, ""},
        {"a/b; name*99999999999999999999=1", "name", false, ""},  // no section number that large
    };
    for (const Case& c : cases) {
        CMimeHeaderField f;
        f.m_strName = "Content-Type";
        f.m_strValue = c.value;
        std::string s = "stale";
        EXPECT_EQ(f.FindParameter(c.param, s), c.found) << c.value;
        EXPECT_EQ(s, c.result) << c.value;
    }
    CMimeHeaderField f;
    f.m_strValue = "\r\n text/html  ; charset=x";
    std::string bare;
    f.GetBareValue(bare);
    EXPECT_EQ(bare, "text/html");

    // Read from the field as written: encoded words in a quoted filename are
    // decoded there, and the charset comes with the value.
    struct CharsetCase {
        std::string raw;
        std::string value;
        std::string charset;
    };
    const std::vector<CharsetCase> charsetCases = {
        {"Content-Disposition: attachment; filename*=iso-8859-1'fr'caf%E9.doc\r\n", "caf\xE9.doc", "iso-8859-1"},
        {"Content-Disposition: attachment;\r\n filename=\"=?utf-8?B?w6kuZG9j?=\"\r\n", "\xC3\xA9.doc", "utf-8"},
        {"Content-Disposition: attachment; filename=\"a\r\n\tb.doc\"\r\n", "a\tb.doc", ""},
        {"Content-Disposition: attachment; filename=a.doc\r\n", "a.doc", ""},
    };
    for (const CharsetCase& c : charsetCases) {
        CMimeHeader h;
        ASSERT_GT(h.Parse(c.raw.data(), int32_t(c.raw.size())), 0) << c.raw;
        std::string charset = "stale";
        EXPECT_EQ(h.GetDispositionFilename(&charset), c.value) << c.raw;
        EXPECT_EQ(charset, c.charset) << c.raw;
        EXPECT_EQ(h.GetDispositionFilename(), c.value) << c.raw;
    }
}

TEST(MimeHeader, ParseKeepsOrderAndStopsAtTheBlankLine)
{
    const std::string mail =
        "Received: from a\r\nReceived: from b\r\n\tby c\r\nSubject: s\r\n\r\nReceived: body\r\n";
    CMimeHeader h;
    EXPECT_EQ(h.Parse(mail.data(), int32_t(mail.size())), int32_t(mail.find("\r\n\r\n")) + 4);
    ASSERT_EQ(h.m_listFields.size(), 3u);
    EXPECT_EQ(h.m_listFields[0].m_strValue, "from a");
    EXPECT_EQ(h.m_listFields[1].m_strValue, "from b\r\n\tby c");
    EXPECT_EQ(h.LookupField("RECEIVED"), &h.m_listFields[0]);
    EXPECT_EQ(h.LookupField("Date"), nullptr);
}

TEST(MimeHeader, ParseResults)
{
    struct Case {
        std::string data;
        int32_t result;
        size_t fields;
    };
    const std::vector<Case> cases = {
        {"", 2, 0},
        {std::string("\0A: b\r\n", 7), 2, 0},
        {"\r\nbody", 2, 0},
        {"A: b\r\n\r\nbody", 8, 1},
        {"A: b\r\n", 8, 1},  // ends with the data: the missing blank line is counted
        {"From: a\nSubject: b\n\nbody\n", 20, 2},     // LF alone ends lines
        {"From: a\r\nSubject: b\n\r\nbody", 22, 2},  // mixed line ends
        {"A: b\r\n\rbody", 7, 1},                     // a lone CR as the blank line is one byte
        {"A: b\r\nC: d\nE: f", 0, 2},                  // fields before the failure stay
        {" x\r\n\r\nbody", 0, 0},                       // only a whitespace-led line before the blank line
        {"A: b\r\n \r\n\r\n", 11, 1},                  // a blank-looking fold belongs to the field
    };
    for (const Case& c : cases) {
        CMimeHeader h;
        EXPECT_EQ(h.Parse(c.data.data(), int32_t(c.data.size())), c.result) << c.data;
        EXPECT_EQ(h.m_listFields.size(), c.fields) << c.data;
    }
}

TEST(MimeHeader, PutField)
{
    CMimeHeader h;
    h.PutFieldValue("Received", "1");
    h.PutFieldValue("Subject", "old");
    h.PutFieldValue("Received", "2");  // replaces the first Received
    h.m_listFields.push_back(CMimeHeaderField{"Subject", "second", ""});
    h.PutFieldValue("subject", "new", "utf-8");
    ASSERT_EQ(h.m_listFields.size(), 3u);
    EXPECT_EQ(h.m_listFields[0].m_strValue, "2");
    EXPECT_EQ(h.m_listFields[1].m_strName, "subject");
    EXPECT_EQ(h.m_listFields[1].m_strValue, "new");
    EXPECT_EQ(h.m_listFields[1].m_strCharset, "utf-8");
    EXPECT_EQ(h.m_listFields[2].m_strValue, "second");
    h.PutFieldValue("X-Notice", "appended");
    EXPECT_EQ(h.m_listFields.back().m_strName, "X-Notice");
    EXPECT_EQ(h.m_listFields.back().m_strCharset, "");
}

TEST(MimeHeader, MediaTypeQueries)
{
    struct Case {
        const char* contentType;  // null: no Content-Type field
        int index;
        std::string name;
        std::string subtype;
    };
    const std::vector<Case> cases = {
        {"multipart/mixed; boundary=\"b\"", MIME_TYPE_MULTIPART, "multipart", "mixed"},
        {nullptr, MIME_TYPE_TEXT, "text", "plain"},
        {"video/mpeg", MIME_TYPE_VIDEO, "video", "mpeg"},
        {"Text/HTML; charset=x", MIME_TYPE_TEXT, "Text", "HTML"},
        {"image/png; name=a/b.png", MIME_TYPE_IMAGE, "image", "png"},
        {"audio/basic", MIME_TYPE_AUDIO, "audio", "basic"},
        {"application/pdf", MIME_TYPE_APPLICATION, "application", "pdf"},
        {"message/rfc822", MIME_TYPE_MESSAGE, "message", "rfc822"},
        {"x-world/x-vrml", MIME_TYPE_OTHER, "x-world", "x-vrml"},
        {"", MIME_TYPE_OTHER, "", ""},
        {"text", MIME_TYPE_TEXT, "text", "text"},
        {"text;charset=x", MIME_TYPE_TEXT, "text;charset=x", "text"},
        {"/plain", MIME_TYPE_OTHER, "", ""},
        {"texture/x", MIME_TYPE_TEXT, "texture", "x"},  // the top-level name is a prefix match
    };
    for (const Case& c : cases) {
        CMimeHeader h;
        if (c.contentType)
            h.PutFieldValue("Content-Type", c.contentType);
        EXPECT_EQ(h.GetMediaTypeIndex(), c.index) << (c.contentType ? c.contentType : "(none)");
        EXPECT_EQ(h.GetMediaTypeName(), c.name) << (c.contentType ? c.contentType : "(none)");
        EXPECT_EQ(h.GetMediaSubtype(), c.subtype) << (c.contentType ? c.contentType : "(none)");
    }
    CMimeHeader h;
    h.PutFieldValue("Content-Type", "text/plain; charset=\"gb2312\"; name=\"a.txt\"");
    h.PutFieldValue("Content-Disposition", "attachment; filename=\"b.doc\"");
    EXPECT_EQ(h.GetContentCharset(), "gb2312");
    EXPECT_EQ(h.GetContentName(), "a.txt");
    EXPECT_EQ(h.GetDispositionFilename(), "b.doc");
    EXPECT_EQ(h.GetBoundaryParameter(), "");
    EXPECT_EQ(h.GetFieldParameter("X-Missing", "a"), "");
}

namespace {

const char kPreambleMail[] =
    "From: a@x.org\r\n"
    "Content-Type: multipart/mixed; boundary=\"XX\"\r\n"
    "\r\n"
    "This is a preamble.\r\n"
    "\r\n"
    "--XX\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "part one\r\n"
    "--XX\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "YWJj\r\n"
    "\r\n"  // base64 output ends with its own CR LF, then the delimiter's
    "--XX--\r\n";

}  // namespace

TEST(MimeBody, MultipartWithPreambleComesBackByteForByte)
{
    CMimeMessage m;
    const std::string mail = kPreambleMail;
    EXPECT_EQ(Parse(m, mail), int32_t(mail.size()));
    EXPECT_EQ(Content(m), "This is a preamble.\r\n\r\n");
    std::vector<CMimeBody*> parts = Parts(m);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(Content(*parts[0]), "part one");
    EXPECT_EQ(Content(*parts[1]), "abc");
    EXPECT_EQ(parts[1]->m_nContentSize, 3);
    EXPECT_EQ(parts[1]->m_pContent[3], 0);  // NUL after the content
    EXPECT_EQ(m.NextPart(), nullptr);
    EXPECT_EQ(Serialize(m), mail);
}

TEST(MimeBody, FirstDelimiterRightAfterTheHeader)
{
    const std::string mail =
        "Content-Type: multipart/alternative; boundary=b\r\n"
        "\r\n"
        "--b\r\n"
        "\r\n"
        "plain\r\n"
        "--b\r\n"
        "Content-Type: text/html\r\n"
        "\r\n"
        "<p>html</p>\r\n"
        "--b--\r\n";
    CMimeMessage m;
    EXPECT_EQ(Parse(m, mail), int32_t(mail.size()));
    EXPECT_EQ(m.m_nContentSize, 0);
    EXPECT_EQ(m.m_pContent, nullptr);
    std::vector<CMimeBody*> parts = Parts(m);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(parts[0]->m_listFields.empty());
    EXPECT_EQ(Content(*parts[0]), "plain");
    EXPECT_EQ(parts[1]->GetMediaSubtype(), "html");
    EXPECT_EQ(Serialize(m), mail);  // exactly one blank line before the first delimiter
}

// Each case with a one-letter boundary and with a long one (the two lengths
// are searched for in different ways); "@" stands for the boundary.
TEST(MimeBody, StructureOfMalformedMultiparts)
{
    struct Case {
        const char* what;
        std::string mail;
        std::vector<std::string> partContents;
        std::string rootContent;
    };
    const std::string ct = "Content-Type: multipart/mixed; boundary=\"@\"\r\n\r\n";
    const std::vector<Case> cases = {
        {"no boundary parameter", "Content-Type: multipart/mixed\r\n\r\n--@\r\n\r\nx\r\n--@--\r\n", {},
         "--@\r\n\r\nx\r\n--@--\r\n"},
        {"no delimiter at all", ct + "just text\r\n", {}, "just text\r\n"},
        {"no closing delimiter", ct + "--@\r\n\r\none\r\n--@\r\n\r\ntwo\r\n", {"one", "two\r\n"}, ""},
        {"epilogue is dropped", ct + "--@\r\n\r\none\r\n--@--\r\nepilogue\r\n", {"one"}, ""},
        {"delimiter line with trailing white space", ct + "--@ \t\r\n\r\none\r\n--@-- \r\n", {"one"}, ""},
        {"a line that only starts like a delimiter is content",
         ct + "--@  junk\r\n\r\none\r\n--@--\r\n", {}, "--@  junk\r\n\r\none\r\n"},
        {"closing line with trailing text is content", ct + "--@\r\n\r\none\r\n--@--x\r\n", {"one\r\n--@--x\r\n"}, ""},
        {"last delimiter line unterminated", ct + "--@\r\n\r\none\r\n--@--", {"one"}, ""},
        {"empty part", ct + "--@\r\n\r\n--@\r\n\r\ntwo\r\n--@--\r\n", {"", "two"}, ""},
        {"part without header", ct + "--@\r\nno header here\r\n--@--\r\n", {""}, ""},
        {"a longer boundary is content", ct + "--@\r\n\r\none\r\n--@b\r\n\r\ntwo\r\n--@--\r\n",
         {"one\r\n--@b\r\n\r\ntwo"}, ""},
        {"boundary inside a line; a lone CR ends a line",
         ct + "--@\r\n\r\nx--@\r\ny\r--@\r\n\r\n-@\r\n--@--\r\n", {"x--@\r\ny", "-@"}, ""},
        {"LF line ends", ct + "--@\n\none\n--@\n\ntwo\n--@--\n", {"one", "two"}, ""},
    };
    for (const std::string boundary : {"b", "----=_Part_0_1234567.1700000000000"}) {
        auto fill = [&boundary](std::string s) {
            for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + boundary.size()))
                s.replace(at, 1, boundary);
            return s;
        };
        for (const Case& c : cases) {
            CMimeMessage m;
            EXPECT_GT(Parse(m, fill(c.mail)), 0) << c.what << " / " << boundary;
            EXPECT_EQ(Content(m), fill(c.rootContent)) << c.what << " / " << boundary;
            std::vector<CMimeBody*> parts = Parts(m);
            ASSERT_EQ(parts.size(), c.partContents.size()) << c.what << " / " << boundary;
            for (size_t i = 0; i < parts.size(); ++i)
                EXPECT_EQ(Content(*parts[i]), fill(c.partContents[i])) << c.what << " / " << boundary << " part " << i;
        }
    }
}

TEST(MimeBody, ForwardedMailIsReadAsAMail)
{
    const std::string inner =
        "Subject: inner\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n--in\r\n\r\nx\r\n--in--\r\n";
    const std::string mail = "Content-Type: multipart/mixed; boundary=out\r\n\r\n--out\r\n"
                             "Content-Type: message/rfc822\r\n\r\n" + inner + "\r\n--out--\r\n";
    CMimeMessage m;
    ASSERT_GT(Parse(m, mail), 0);
    std::vector<CMimeBody*> parts = Parts(m);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0]->GetMediaTypeIndex(), MIME_TYPE_MESSAGE);
    ASSERT_TRUE(parts[0]->IsCarriedMail());
    const CMimeBody* carried = parts[0]->m_listParts.front();
    EXPECT_EQ(carried->LookupField("Subject")->m_strValue, "inner");
    ASSERT_EQ(carried->m_listParts.size(), 1u);
    EXPECT_EQ(Content(*carried->m_listParts.front()), "x");
    EXPECT_EQ(Serialize(m), mail);

    // Encoded (RFC 2046 forbids it; mail programs open it): the part keeps
    // its content for the write-back, and the mail in it is read as a
    // second reading.
    CMimeMessage encoded;
    const std::string b64 = "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                            "U3ViamVjdDogaW4NCg0KaGkNCg==\r\n";
    ASSERT_GT(Parse(encoded, b64), 0);
    EXPECT_FALSE(encoded.IsCarriedMail());
    EXPECT_EQ(Content(encoded), "Subject: in\r\n\r\nhi\r\n");
    ASSERT_NE(encoded.GetOtherReading(), nullptr);
    EXPECT_EQ(encoded.GetOtherReading()->LookupField("Subject")->m_strValue, "in");
    EXPECT_EQ(Content(*encoded.GetOtherReading()), "hi\r\n");
    EXPECT_EQ(Serialize(encoded), b64);
}

TEST(MimeBody, NestedMultipart)
{
    const std::string mail =
        "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
        "--outer\r\n"
        "Content-Type: multipart/alternative; boundary=inner\r\n\r\n"
        "--inner\r\n\r\nplain\r\n--inner\r\nContent-Type: text/html\r\n\r\n<b>x</b>\r\n--inner--\r\n"
        // The inner closing delimiter ends with its own CR LF, then comes the outer delimiter's.
        "\r\n"
        "--outer\r\n"
        "Content-Type: text/plain; name=\"a.txt\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "caf=C3=A9\r\n"
        "--outer--\r\n";
    CMimeMessage m;
    EXPECT_EQ(Parse(m, mail), int32_t(mail.size()));
    std::vector<CMimeBody*> parts = Parts(m);
    ASSERT_EQ(parts.size(), 2u);
    std::vector<CMimeBody*> inner = Parts(*parts[0]);
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(Content(*inner[1]), "<b>x</b>");
    EXPECT_EQ(Content(*parts[1]), "caf\xC3\xA9");
    EXPECT_EQ(parts[1]->GetContentName(), "a.txt");
    EXPECT_EQ(Serialize(m), mail);
}

TEST(MimeBody, ContentDecoding)
{
    struct Case {
        std::string cte;
        std::string body;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"base64", "YWJj ZGVm\r\n", "abcdef"},  // the space is skipped
        {"base64", "YWJj\r\n=\r\nZGVm\r\n", "abcdef"},
        {"base64", "YWI=\r\nZGVm\r\n", "ab"},  // padding ends the data
        {"BASE64", "YWJj\r\n", "abc"},
        // The encoding is the token: trailing white space, a comment, a fold.
        {"base64 ", "YWJj\r\n", "abc"},
        {"base64 (sent by x)", "YWJj\r\n", "abc"},
        {"\r\n base64", "YWJj\r\n", "abc"},
        {"quoted-printable", "a=3Db=\r\nc\r\n", "a=bc\r\n"},
        {"x-uuencode", "begin 644 a\r\n#86)C\r\n`\r\nend\r\n", "abc"},
        {"uuencode without a begin line", "#86)C\r\n", "#86)C\r\n"},
        {"", "raw =3D\r\n", "raw =3D\r\n"},
    };
    for (const Case& c : cases) {
        std::string mail = "Subject: x\r\n";
        if (!c.cte.empty())
            mail += "Content-Transfer-Encoding: " + c.cte + "\r\n";
        mail += "\r\n" + c.body;
        CMimeMessage m;
        EXPECT_EQ(Parse(m, mail), int32_t(mail.size())) << c.cte;
        EXPECT_EQ(Content(m), c.content) << c.cte;
    }
}

TEST(MimeBody, ParseFailures)
{
    CMimeMessage partial;
    const std::string cut = "From: a\r\nSubject: never ends";
    EXPECT_EQ(Parse(partial, cut), 0);
    ASSERT_EQ(partial.m_listFields.size(), 1u);
    EXPECT_EQ(partial.m_pContent, nullptr);

    // A header that ends with the data: no body, nothing read past the end.
    CMimeMessage bare;
    const std::string head = "Subject: x\r\n";
    std::vector<char> exact(head.begin(), head.end());
    EXPECT_GT(bare.Parse(exact.data(), int32_t(exact.size())), 0);
    EXPECT_EQ(bare.m_nContentSize, 0);
}

TEST(MimeBody, SerializeNeverWritesPastTheCapacity)
{
    CMimeMessage m;
    const std::string mail = kPreambleMail;
    ASSERT_GT(Parse(m, mail), 0);
    const int32_t nBound = m.SerializedLength();
    for (int32_t nCap = 0; nCap <= nBound; ++nCap) {
        std::vector<char> buf(size_t(nCap) + 16, '#');
        const int32_t r = m.Serialize(buf.data(), nCap);
        EXPECT_LE(r, nCap);
        for (size_t i = size_t(nCap); i < buf.size(); ++i) {
            ASSERT_EQ(buf[i], '#') << "capacity " << nCap;
        }
        if (nCap < int32_t(std::strlen("From: a@x.org\r\n"))) {
            EXPECT_EQ(r, 0);
        }
    }
}

TEST(MimeBody, PartsWithoutBoundaryCannotBeWritten)
{
    CMimeMessage m;
    ASSERT_GT(Parse(m, kPreambleMail), 0);
    m.PutFieldValue("Content-Type", "multipart/mixed");
    std::vector<char> buf(size_t(m.SerializedLength()) + 1);
    EXPECT_EQ(m.Serialize(buf.data(), int32_t(buf.size())), -1);
}

TEST(MimeBody, ContentAndPartOperations)
{
    CMimeMessage m;
    ASSERT_GT(Parse(m, kPreambleMail), 0);
    std::vector<CMimeBody*> parts = Parts(m);
    ASSERT_EQ(parts.size(), 2u);

    EXPECT_EQ(parts[0]->SetContentText("replaced text"), 13);
    EXPECT_EQ(Content(*parts[0]), "replaced text");
    EXPECT_EQ(parts[0]->m_pContent[13], 0);
    EXPECT_EQ(parts[1]->SetContentText(""), 0);
    std::string s = "kept";
    EXPECT_EQ(parts[1]->GetContentText(s), 0);
    EXPECT_EQ(s, "kept");
    const std::string out = Serialize(m);
    EXPECT_NE(out.find("\r\n\r\nreplaced text\r\n--XX\r\n"), std::string::npos) << out;

    m.RewindParts();
    EXPECT_EQ(m.NextPart(), parts[0]);
    m.RemoveAllParts();
    EXPECT_EQ(m.NextPart(), nullptr);
    m.RewindParts();
    EXPECT_EQ(m.NextPart(), nullptr);
    EXPECT_EQ(Serialize(m).find("--XX"), std::string::npos);

    m.Reset();
    EXPECT_TRUE(m.m_listFields.empty());
    EXPECT_EQ(m.m_pContent, nullptr);
    EXPECT_EQ(Serialize(m), "\r\n");
}
