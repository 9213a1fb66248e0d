// Mails as senders write them, read as mail programs read them: each fixture
// is one small message with the parts, decoded contents and field texts a
// mail program shows. Every one also comes back the same after writing back,
// as read and with every field set again (as the checks set fields).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MimeTestUtil.h"
#include "mime/MimeBody.h"

namespace {

struct ReadCase {
    const char* what;
    std::string mail;
    // The decoded contents of the entities without parts, in order; a
    // multipart that is not split shows as one leaf holding its whole body.
    std::vector<std::string> leaves;
    // "Name" is a root field's decoded value; "@filename" and "@name" the
    // attachment names of the leaves (empty ones skipped), joined by '|'.
    std::vector<std::pair<std::string, std::string>> texts;
};

int32_t Parse(CMimeBody& body, const std::string& s) { return body.Parse(s.data(), int32_t(s.size())); }

std::string Serialize(const CMimeBody& body)
{
    std::vector<char> buf(size_t(body.SerializedLength()) + 1);
    const int32_t n = body.Serialize(buf.data(), int32_t(buf.size()) - 1);
    EXPECT_GT(n, 0);
    return n > 0 ? std::string(buf.data(), size_t(n)) : std::string();
}

void Leaves(const CMimeBody& body, std::vector<const CMimeBody*>& out)
{
    if (body.m_listParts.empty())
        out.push_back(&body);
    for (const CMimeBody* p : body.m_listParts)
        Leaves(*p, out);
}

std::vector<std::string> LeafContents(const CMimeBody& body)
{
    std::vector<const CMimeBody*> leaves;
    Leaves(body, leaves);
    std::vector<std::string> v;
    for (const CMimeBody* p : leaves) {
        std::string s;
        p->GetContentText(s);
        v.push_back(s);
    }
    return v;
}

std::string Text(const CMimeBody& body, const std::string& key)
{
    if (key[0] != '@') {
        const CMimeHeaderField* f = body.LookupField(key.c_str());
        return f ? f->m_strValue : "<none>";
    }
    std::vector<const CMimeBody*> leaves;
    Leaves(body, leaves);
    std::string joined;
    for (const CMimeBody* p : leaves) {
        const std::string s = key == "@filename" ? p->GetDispositionFilename() : p->GetContentName();
        if (!s.empty())
            joined += (joined.empty() ? "" : "|") + s;
    }
    return joined;
}

void SetEveryFieldAgain(CMimeBody& body)
{
    for (CMimeHeaderField& f : body.m_listFields)
        f = CMimeHeaderField{f.m_strName, f.m_strValue, f.m_strCharset};
    for (CMimeBody* p : body.m_listParts)
        SetEveryFieldAgain(*p);
}

void Check(const CMimeBody& body, const ReadCase& c, const char* pszStage)
{
    EXPECT_EQ(LeafContents(body), c.leaves) << c.what << " (" << pszStage << ")";
    for (const auto& t : c.texts)
        EXPECT_EQ(Text(body, t.first), t.second) << c.what << ": " << t.first << " (" << pszStage << ")";
}

const std::string kB64Attachment = "TVqQAAMAAAAEAAAA//8AALgAAAAAAAAAQAAAAAAAAAAA";  // 33 bytes decoded

std::string Decoded64()
{
    static const std::string s = [] {
        std::string out;
        int v = 0, n = 0;
        const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (char c : kB64Attachment) {
            v = ((v << 6) | int(a.find(c))) & 0xFFFF;
            if ((n += 6) >= 8) {
                out += char((v >> (n - 8)) & 255);
                n -= 8;
            }
        }
        return out;
    }();
    return s;
}

std::vector<ReadCase> Cases()
{
    const std::string att = "Content-Type: application/octet-stream; name=\"a.exe\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\n" + kB64Attachment + "\r\n";
    auto Multipart = [&](const std::string& contentType) {
        return "From: a@b\r\n" + contentType + "\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b\r\n" + att +
               "--b--\r\n";
    };
    const std::vector<std::string> split = {"hello", Decoded64()};
    return {
        {"white space around '='", Multipart("Content-Type: multipart/mixed; boundary = \"b\""), split, {{"@name", "a.exe"}}},
        {"folded right after the colon", Multipart("Content-Type:\r\n multipart/mixed;\r\n boundary=b"), split, {}},
        {"white space before the colon", Multipart("Content-Type : multipart/mixed; boundary=b"), split, {}},
        {"RFC 2231 boundary", Multipart("Content-Type: multipart/mixed; boundary*=us-ascii''b"), split, {}},
        {"RFC 2231 continuations", Multipart("Content-Type: multipart/mixed; boundary*0=\"\"; boundary*1=b"), split, {}},
        {"duplicate Content-Type: the first counts",
         Multipart("Content-Type: multipart/mixed; boundary=b\r\nContent-Type: text/plain"), split, {}},
        {"unquoted boundary holding '='",
         "Content-Type: multipart/mixed; boundary=----=_NextPart_001\r\n\r\n------=_NextPart_001\r\n\r\nx\r\n"
         "------=_NextPart_001\r\n" + att + "------=_NextPart_001--\r\n",
         {"x", Decoded64()}, {}},
        {"RFC 2231 file names with charset and percent-encoding",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: application/pdf; name*=utf-8''r%C3%A9sum%C3%A9.pdf\r\n"
         "Content-Disposition: attachment;\r\n filename*0*=utf-8''r%C3%A9;\r\n filename*1=\"sum\xC3\xA9.pdf\"\r\n\r\n"
         "%PDF\r\n--b--\r\n",
         {"%PDF"}, {{"@filename", "r\xC3\xA9sum\xC3\xA9.pdf"}, {"@name", "r\xC3\xA9sum\xC3\xA9.pdf"}}},
        {"base64 with a space, a stray byte and a line of other bytes",
         "Content-Transfer-Encoding: base64\r\n\r\nTVqQ AAMA\r\nAAAE*AAAA//8A\r\n-----\r\nALgAAAAAAAAAQAAAAAAAAAAA\r\n",
         {Decoded64()}, {}},
        {"Content-Transfer-Encoding with a comment and a fold",
         "Content-Transfer-Encoding:\r\n base64 (binary)\r\n\r\n" + kB64Attachment + "\r\n", {Decoded64()}, {}},
        {"LF line ends everywhere",
         "From: a@b\nSubject: s\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nhello\n--b\n"
         "Content-Transfer-Encoding: base64\n\n" + kB64Attachment + "\n--b--\n",
         {"hello", Decoded64()}, {{"Subject", "s"}}},
        {"mixed line ends", "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\n\r\n--b\r\n\nhi\n--b--\r\n",
         {"hi"}, {{"Subject", "s"}}},
        {"a lone CR as the blank line", "Subject: s\r\n\rabc", {"abc"}, {{"Subject", "s"}}},
        {"a lone CR blank line before a delimiter",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\r\n--b\r\n\r\nx\r\n--b--\r\n", {"x"}, {}},
        {"quoted-printable content holding a delimiter line",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "safe\r\n=2D-b\r\n\r\nhidden\r\n--b--\r\n",
         {"safe\r\n--b\r\n\r\nhidden"}, {}},
        {"quoted-printable and a Q word in lower-case hex",
         "Subject: =?utf-8?q?caf=c3=a9?=\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "caf=c3=a9 =e6=9c=ba=e5=af=86=\r\n!\r\n",
         {"caf\xC3\xA9 \xE6\x9C\xBA\xE5\xAF\x86!\r\n"}, {{"Subject", "caf\xC3\xA9"}}},
        {"adjacent encoded words with the space inside",
         "From: =?utf-8?Q?Caf=C3=A9?= =?utf-8?Q?_cr=C3=A8me?= <a@b>\r\n\r\nx", {"x"},
         {{"From", "Caf\xC3\xA9 cr\xC3\xA8me <a@b>"}}},
        {"ISO-2022-JP subject", "Subject: =?ISO-2022-JP?B?GyRCJEskWyRzGyhC?=\r\n\r\nx", {"x"},
         {{"Subject", "\x1B$B$K$[$s\x1B(B"}}},
        {"encoded words in two charsets",
         "Subject: =?koi8-r?B?8NLJ18XU?= =?iso-8859-1?Q?caf=E9?=\r\n\r\nx", {"x"},
         {{"Subject", "\xF0\xD2\xC9\xD7\xC5\xD4" "caf\xE9"}}},
    };
}

}  // namespace

TEST(MimeReading, AsMailProgramsReadAndAfterWritingBack)
{
    for (const ReadCase& c : Cases()) {
        CMimeMessage first;
        ASSERT_GT(Parse(first, c.mail), 0) << c.what;
        Check(first, c, "as read");

        const std::string written = Serialize(first);
        CMimeMessage second;
        ASSERT_GT(Parse(second, written), 0) << c.what;
        Check(second, c, "written back");

        SetEveryFieldAgain(second);
        const std::string encoded = Serialize(second);
        CMimeMessage third;
        ASSERT_GT(Parse(third, encoded), 0) << c.what;
        Check(third, c, "every field set again");
    }
}

// Where nothing changed, the written mail holds the bytes that were read:
// line ends, delimiter lines with trailing text, a lone CR blank line.
TEST(MimeReading, UnchangedMailKeepsItsBytes)
{
    const std::vector<std::string> mails = {
        "From: a@b\nSubject: =?utf-8?Q?x?=\n  folded\nContent-Type: multipart/mixed;\n boundary=\"b\"\n\n"
        "preamble\n--b  trailing text\n\nhello\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--\n",
        "Subject: s\r\n\rabc",
        "Content-Type : multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n\r\n--b--\r\n",
        "Subject: no blank line\r\n",
        "Subject: =?utf-8?q?caf=c3=a9?=\r\n\r\nx",
    };
    for (const std::string& mail : mails) {
        CMimeMessage m;
        ASSERT_GT(Parse(m, mail), 0) << mail;
        EXPECT_EQ(Serialize(m), mail);
    }
}

// A field the checks change is encoded so that reading it gives back its
// value, whatever the written form looks like.
TEST(MimeReading, ChangedFieldsAreWrittenSoTheyReadBack)
{
    const std::string mail = "From: =?utf-8?Q?Caf=C3=A9?= =?utf-8?Q?_cr=C3=A8me?= <a@b>\r\n"
                             "Subject: =?ISO-2022-JP?B?GyRCJEskWyRzGyhC?=\r\n\r\nx";
    CMimeMessage m;
    ASSERT_GT(Parse(m, mail), 0);
    CMimeHeaderField* pSubject = m.LookupField("Subject");
    pSubject->m_strValue = "[notice] " + pSubject->m_strValue;
    m.LookupField("From")->m_strValue += " ";
    const std::string written = Serialize(m);
    EXPECT_NE(written.find("Subject: =?ISO-2022-JP?"), std::string::npos) << written;
    EXPECT_EQ(written.find('\x1B'), std::string::npos) << written;
    CMimeMessage again;
    ASSERT_GT(Parse(again, written), 0);
    EXPECT_EQ(again.LookupField("Subject")->m_strValue, "[notice] \x1B$B$K$[$s\x1B(B");
    EXPECT_EQ(again.LookupField("From")->m_strValue, "Caf\xC3\xA9 cr\xC3\xA8me <a@b> ");
}

// A notice put before a Subject in two charsets keeps each run in its own.
TEST(MimeReading, ChangedFieldKeepsTheCharsetOfEachRun)
{
    const std::string mail = "Subject: =?koi8-r?B?8NLJ18XU?= =?iso-8859-1?Q?caf=E9?= ok\r\n\r\nx";
    CMimeMessage m;
    ASSERT_GT(Parse(m, mail), 0);
    CMimeHeaderField* pSubject = m.LookupField("Subject");
    pSubject->m_strValue = "[notice] " + pSubject->m_strValue;
    CMimeMessage again;
    ASSERT_GT(Parse(again, Serialize(m)), 0);
    const CMimeHeaderField* p = again.LookupField("Subject");
    EXPECT_EQ(p->m_strValue, pSubject->m_strValue);
    ASSERT_EQ(p->m_listSegments.size(), 4u);
    EXPECT_EQ(p->m_listSegments[0].strText, "[notice] ");
    EXPECT_EQ(p->m_listSegments[1].strCharset, "koi8-r");
    EXPECT_EQ(p->m_listSegments[1].strText, "\xF0\xD2\xC9\xD7\xC5\xD4");
    EXPECT_EQ(p->m_listSegments[2].strCharset, "iso-8859-1");
    EXPECT_EQ(p->m_listSegments[2].strText, "caf\xE9");
    EXPECT_EQ(p->m_listSegments[3].strText, " ok");
}

namespace {

// The mails that mail programs were found to read differently from the
// first version of this parser (fixtures/cases), each with what the checks
// must get from it.
struct SharedCase {
    const char* file;
    std::vector<std::string> leaves;  // "<body>": the mail's body as it is
    std::vector<std::string> other;   // the leaves of second readings
    std::vector<std::pair<std::string, std::string>> texts;
    bool bSameBytes;  // written back byte for byte (no content encoded again)
};

const std::string kTestFile = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

void CheckedLeaves(const CMimeBody& body, std::vector<std::string>& leaves, std::vector<std::string>& other)
{
    if (body.m_listParts.empty()) {
        std::string s;
        body.GetContentText(s);
        leaves.push_back(s);
    }
    for (const CMimeBody* p : body.m_listParts)
        CheckedLeaves(*p, leaves, other);
    if (const CMimeBody* p = body.GetOtherReading()) {
        std::vector<std::string> ignored;
        CheckedLeaves(*p, other, ignored);
    }
}

const CMimeBody* FirstLeaf(const CMimeBody* p)
{
    while (p && !p->m_listParts.empty())
        p = p->m_listParts.front();
    return p;
}

std::string CaseText(const CMimeBody& m, const std::string& key)
{
    if (key == "charset")
        return FirstLeaf(&m)->GetContentCharset();
    if (key == "other charset")
        return m.GetOtherReading() ? FirstLeaf(m.GetOtherReading())->GetContentCharset() : "<none>";
    if (key == "uu name")
        return FirstLeaf(&m)->GetUuFileName();
    if (key == "@name")
        return FirstLeaf(&m)->GetContentName();
    if (key == "inner Subject") {
        for (const CMimeBody* p = &m; p; p = p->m_listParts.empty() ? nullptr : p->m_listParts.front())
            if (p->IsCarriedMail()) {
                const CMimeHeaderField* f = p->m_listParts.front()->LookupField("Subject");
                return f ? f->m_strValue : "<none>";
            }
        return "<no inner mail>";
    }
    if (key == "fully read")
        return m.IsFullyRead() ? "yes" : "no";
    const CMimeHeaderField* f = m.LookupField(key.c_str());
    return f ? f->m_strValue : "<none>";
}

void CheckCase(const CMimeMessage& m, const SharedCase& c, const std::string& body, const char* pszStage)
{
    std::vector<std::string> leaves, other;
    CheckedLeaves(m, leaves, other);
    std::vector<std::string> want = c.leaves;
    for (std::string& s : want)
        if (s == "<body>")
            s = body;
    EXPECT_EQ(leaves, want) << c.file << " (" << pszStage << ")";
    EXPECT_EQ(other, c.other) << c.file << " (" << pszStage << ")";
    for (const auto& t : c.texts)
        EXPECT_EQ(CaseText(m, t.first), t.second) << c.file << ": " << t.first << " (" << pszStage << ")";
}

}  // namespace

TEST(MimeReading, MailsThatMailProgramsReadDeeper)
{
    const std::string koi8 = "\xF0\xD2\xC9\xD7\xC5\xD4 \xCD\xC9\xD2\r\n";
    const std::string utf16 = std::string("s\0e\0c\0r\0e\0t\0 \0k\0e\0y\0w\0o\0r\0d\0\r\n", 30);
    const std::vector<SharedCase> cases = {
        {"lookalike-splits-base64.eml", {kTestFile}, {}, {{"@name", "x.com"}}, false},
        {"lookalike-mid-part-text.eml", {"hello\r\n--bX\r\nsecret keyword"}, {}, {}, true},
        {"same-boundary-nested.eml", {"hello", kTestFile}, {}, {}, false},
        {"dup-ct-multipart-second.eml", {"<body>"}, {kTestFile}, {}, false},
        {"dup-ct-charset.eml", {utf16}, {utf16}, {{"charset", "us-ascii"}, {"other charset", "utf-16le"}}, true},
        {"x-uuencode.eml", {kTestFile}, {}, {{"uu name", "x.com"}}, false},
        {"cr-blank-line-then-delimiter.eml", {kTestFile}, {}, {}, false},
        {"rfc822-inner-attachment.eml", {kTestFile}, {}, {}, false},
        {"digest-default-type.eml", {kTestFile}, {}, {{"inner Subject", "entry"}}, false},
        {"charset-unclosed-quote.eml", {koi8}, {}, {{"charset", "koi8-r"}}, true},
        {"depth-101.eml", {kTestFile}, {}, {{"fully read", "yes"}}, false},
        {"param-comment-before-boundary.eml", {"hello"}, {}, {}, true},
        {"ew-invalid-utf8-keyword.eml", {"x\r\n"}, {},
         {{"Subject", "\xFF\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"}}, true},
        {"nul-before-delimiter.eml", {std::string("\0M--b", 5)}, {}, {}, true},
    };
    for (const SharedCase& c : cases) {
        std::string mail;
        ASSERT_TRUE(ReadFile(FixturePath(std::string("cases/") + c.file), mail)) << c.file;
        const size_t nBlank = mail.find("\r\n\r\n");
        const std::string body = nBlank == std::string::npos ? std::string() : mail.substr(nBlank + 4);
        CMimeMessage first;
        ASSERT_GT(Parse(first, mail), 0) << c.file;
        CheckCase(first, c, body, "as read");

        const std::string written = Serialize(first);
        if (c.bSameBytes)
            EXPECT_EQ(written, mail) << c.file;
        CMimeMessage second;
        ASSERT_GT(Parse(second, written), 0) << c.file;
        std::string writtenBody = written.substr(0, 0);
        const size_t nWrittenBlank = written.find("\r\n\r\n");
        if (nWrittenBlank != std::string::npos)
            writtenBody = written.substr(nWrittenBlank + 4);
        CheckCase(second, c, writtenBody, "written back");
    }
}

// A mail whose line ends are all a CR alone reads like the same mail with
// CR LF: the same parts, contents and fields (their line ends aside).
TEST(MimeReading, BareCrLineEndsReadLikeCrLf)
{
    auto toCr = [](const std::string& t) {
        std::string out;
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')
                ++i;
            out += t[i] == '\n' ? '\r' : t[i];
        }
        return out;
    };
    std::vector<std::string> mails;
    for (const ReadCase& c : Cases())
        if (c.mail.find("\r\n") != std::string::npos)
            mails.push_back(c.mail);
    mails.push_back("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                    "sec=\r\nret word\r\n--b--\r\n");
    for (const std::string& crlf : mails) {
        CMimeMessage a, b;
        ASSERT_GT(Parse(a, crlf), 0) << crlf;
        ASSERT_GT(Parse(b, toCr(crlf)), 0) << crlf;
        std::vector<std::string> want = LeafContents(a);
        for (std::string& leaf : want)
            leaf = toCr(leaf);
        EXPECT_EQ(LeafContents(b), want) << crlf;
        ASSERT_EQ(a.m_listFields.size(), b.m_listFields.size()) << crlf;
        for (size_t i = 0; i < a.m_listFields.size(); ++i)
            EXPECT_EQ(toCr(a.m_listFields[i].m_strValue), b.m_listFields[i].m_strValue) << crlf;
    }
}

// Shapes that once read differently after a write-back (found by the
// round-trip fuzz target): the written mail reads as the first reading did.
TEST(MimeReading, WrittenBackReadsAsTheFirstReading)
{
    const std::vector<std::pair<const char*, std::string>> mails = {
        {"quoted-printable preamble ending in a soft break",
         "Content-Type: multipart/mixed; boundary=b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "pre=\n--b\r\n\r\nx\r\n--b--\r\n"},
        {"quoted-printable preamble before a delimiter after a CR alone",
         "Content-Type: multipart/mixed; boundary=b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "pre\r--b\r\n\r\nx\r\n--b--\r\n"},
        {"a NUL ends the header before base64",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n" + std::string(1, '\0') + "\r\nYWJj\r\n"},
        {"a delimiter line the data ends in, before any part",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b"},
        {"a part whose header never ends, beside one that reuses the boundary",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: multipart/mixed; boundary=b\r\n~\r\n"
         "--b\r\n\r\nhello\r\n--b--\r\n"},
        {"an inner multipart without its closing line reusing the boundary",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
         "inner preamble"},
    };
    for (const auto& m : mails) {
        CMimeMessage first;
        ASSERT_GT(Parse(first, m.second), 0) << m.first;
        const std::string written = Serialize(first);
        CMimeMessage second;
        ASSERT_GT(Parse(second, written), 0) << m.first;
        EXPECT_EQ(DescribeTree(second), DescribeTree(first)) << m.first;
    }
}
