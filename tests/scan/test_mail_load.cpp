// The per-mail load: header texts each in their own charset, text groups
// and attachments with their digests, and a mail that cannot be read or held
// in memory, which must leave nothing to scan or report.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "ScanTestUtil.h"
#include "tests/support/TestPaths.h"
#include "scan/MailDigest.h"
#include "scan/MailFileCheck.h"
#include "scan/MailFileView.h"
#include "scan/MailLoad.h"
#include "session/SMTPConnect.h"
#include "shell/MailMonitor.h"

using namespace scantest;
using qldk::qlcom::MAIL_TYPE_POP3;
using qldk::qlcom::MAIL_TYPE_SMTP;

// The allocation seam: while armed, the armed-th allocation of at least
// g_nFailFrom bytes (counting from 0) and every one after it fails, as in a
// 32-bit process whose address space a mail has used up.
namespace {
std::atomic<bool> g_bArmed{false};
std::atomic<int> g_nSkip{0};
size_t g_nFailFrom = 0;

void* Allocate(size_t n) {
    if (g_bArmed && n >= g_nFailFrom && g_nSkip.fetch_sub(1) <= 0) return nullptr;
    return malloc(n ? n : 1);
}
}  // namespace

// These replace the global operators, so new's memory is malloc's.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    if (void* p = Allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

class MailLoad : public ::testing::Test {
protected:
    void SetUp() override { dir = fakehost::MakeScratchFolder(L"mailload"); }
    IMailScanInfo* Load(const std::string& mail, uint32_t type = MAIL_TYPE_POP3) {
        EXPECT_EQ(check.LoadMailInfo(WriteMail(dir, mail).c_str(), type), 1);
        return check.GetScanInfo();
    }
    std::wstring dir;
    CMailFileCheck check;
};

}  // namespace

TEST_F(MailLoad, HeaderTextsEachFromTheirOwnField) {
    struct Case {
        const char* what;
        std::string header;
        std::u16string subject, from, to;
    } cases[] = {
        {"no Subject: From and To still read", "From: a@b.example\r\nTo: c@d.example\r\n", u"", u"a@b.example",
         u"c@d.example"},
        {"From in UTF-8 beside a GB2312 Subject",
         "Subject: =?gb2312?B?xOO6ww==?=\r\nFrom: =?utf-8?B?SsO2cmc=?= <j@x.example>\r\nTo: t@x.example\r\n",
         u"\u4f60\u597d", u"J\u00f6rg <j@x.example>", u"t@x.example"},
        {"two charsets in one Subject", "Subject: =?gb2312?B?xOO6ww==?= =?big5?B?pUCsyQ==?= !\r\n",
         u"\u4f60\u597d\u4e16\u754c !", u"", u""},
        {"raw UTF-8 is UTF-8", "Subject: Gr\xc3\xbc\xc3\x9f" "e\r\nTo: K\xc3\xb6ln <k@x.example>\r\n",
         u"Gr\u00fc\u00dfe", u"", u"K\u00f6ln <k@x.example>"},
        {"raw bytes that are no UTF-8 take the system code page", "Subject: caf\xe9\r\n", u"caf\u00e9", u"", u""},
        {"folded Subject is unfolded", "Subject: one\r\n two\r\n", u"one two", u"", u""},
    };
    for (const Case& c : cases) {
        IMailScanInfo* r = Load(c.header + "Content-Type: text/plain\r\n\r\nbody\r\n");
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ(U16(r->GetSubject()), c.subject) << c.what;
        EXPECT_EQ(U16(r->GetFrom()), c.from) << c.what;
        EXPECT_EQ(U16(r->GetTo()), c.to) << c.what;
        EXPECT_EQ(r->GetMailType(), MAIL_TYPE_POP3);
    }
}

TEST_F(MailLoad, TextGroupsAndAttachments) {
    std::string a;
    for (int i = 0; i < 1024; ++i) a += static_cast<char>((i * 7) % 256);
    const std::string b = std::string("PK\x03\x04", 4) + std::string(16, 'z');
    struct Case {
        const char* what;
        std::string mail;
        std::u16string body, attachments;
        std::vector<std::u16string> sections;  // the texts searched, in order
        uint32_t firstMarkup;
    } cases[] = {
        {"alternative: each part searched, the plain part's text is the body",
         "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; "
         "charset=utf-8\r\n\r\nK\xc3\xb6ln\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\n",
         u"K\u00f6ln", u"", {u"K\u00f6ln", u"<p>html</p>"}, 0},
        {"html alone is markup", "Content-Type: text/html; charset=gb2312\r\n\r\n<b>\xc4\xe3</b>", u"<b>\u4f60</b>",
         u"", {u"<b>\u4f60</b>"}, 1},
        {"text with a filename is an attachment, and searched",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\nContent-Disposition: "
         "attachment; filename=\"notes.txt\"\r\n\r\nabc\r\n--b--\r\n",
         u"", u"notes.txt:3:900150983cd24fb0d6963f7d28e17f72", {u"abc"}, 0},
        {"any type containing text is searched, and listed when not text",
         "Content-Type: application/x-text-report\r\n\r\nreport", u"report",
         u":6:e98d2f001da5678b39482efbdf5770dc", {u"report"}, 0},
        {"no Content-Type: text/plain in US-ASCII", "Subject: s\r\n\r\nplain body", u"plain body", u"",
         {u"plain body"}, 0},
        {"a part without Content-Type inside a multipart",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nbare\r\n--b--\r\n", u"bare", u"", {u"bare"}, 0},
        {"a zero-byte attachment is listed by its name",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/octet-stream; "
         "name=empty.bin\r\n\r\n--b--\r\n",
         u"", u"empty.bin:0:d41d8cd98f00b204e9800998ecf8427e", {}, 0},
        {"an attachment deep in an alternative is listed",
         "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\n\r\nplain\r\n--a\r\n"
         "Content-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n<i>h</i>\r\n"
         "--r\r\nContent-Type: image/png\r\n\r\nabc\r\n--r--\r\n--a--\r\n",
         u"plain", u":3:900150983cd24fb0d6963f7d28e17f72", {u"plain", u"<i>h</i>"}, 0},
        {"RFC 2231 names in their own charset",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/pdf; "
         "name=\"=?utf-8?B?eA==?=\"\r\nContent-Disposition: attachment; filename*=koi8-r''%F0%D2%C9.pdf\r\n\r\nabc\r\n"
         "--b\r\nContent-Type: application/pdf; name*=windows-1251''%CF%F0%E8.pdf\r\n\r\nabc\r\n--b--\r\n",
         u"", u"\u041f\u0440\u0438.pdf:3:900150983cd24fb0d6963f7d28e17f72|\u041f\u0440\u0438.pdf:3:900150983cd24fb0d6963f7d28e17f72",
         {}, 0},
        {"a uuencoded file in a text is an attachment",
         "Content-Type: text/plain\r\n\r\nsee\r\nbegin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n", u"see\r\nbegin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n",
         u"a.txt:3:900150983cd24fb0d6963f7d28e17f72", {u"see\r\nbegin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n"}, 0},
        {"two attachments in order",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/msword; "
         "name=a.doc\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(a) +
             "--b\r\nContent-Type: application/zip\r\nContent-Disposition: attachment; filename=b.zip\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(b) + "--b--\r\n",
         u"", u"a.doc:1024:6d253fc98a6e6aef5f34e4153a8f567d|b.zip:20:0be2c2cb6cfe1c2e8d63c97516a6d19e", {}, 0},
    };
    for (const Case& c : cases) {
        IMailScanInfo* r = Load(c.mail);
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ(U16(r->GetBody()), c.body) << c.what;
        EXPECT_EQ(U16(r->GetAttachmentText()), c.attachments) << c.what;
        MailDocument* d = check.GetDocument();
        ASSERT_NE(d, nullptr) << c.what;
        std::vector<std::u16string> sections;
        for (const MailTextSection& t : d->m_listSections) sections.push_back(U16(t.m_strText.c_str()));
        EXPECT_EQ(sections, c.sections) << c.what;
        if (!c.sections.empty()) EXPECT_EQ(d->m_listSections.front().m_bMarkup, c.firstMarkup) << c.what;
    }
    // The attachment list carries the same entries as the text.
    const auto* list = check.GetScanInfo()->GetAttachmentList();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].m_strName, L"a.doc");
    EXPECT_EQ((*list)[0].m_dwSize, 1024u);
    EXPECT_EQ((*list)[1].m_strDigest, L"0be2c2cb6cfe1c2e8d63c97516a6d19e");
}

// The mails that mail programs read deeper than a first reading did: the
// checks get the test file (listed and digested) and the texts wherever a
// mail program shows them.
TEST_F(MailLoad, MailsThatMailProgramsReadDeeper) {
    const std::u16string testFile = u":68:44d88612fea8a8f36de82e1278abb02f";
    struct Case {
        const char* file;
        std::u16string attachments, searched, subject;  // searched: a text one section holds
        bool fullyRead;
    } cases[] = {
        {"lookalike-splits-base64.eml", u"x.com" + testFile, u"", u"", true},
        {"lookalike-mid-part-text.eml", u"", u"hello\r\n--bX\r\nsecret keyword", u"", true},
        {"same-boundary-nested.eml", testFile, u"hello", u"", true},
        {"dup-ct-multipart-second.eml", testFile, u"--b\r\n", u"", true},
        {"dup-ct-charset.eml", u"", u"secret keyword", u"", true},
        {"x-uuencode.eml", u"x.com" + testFile, u"", u"", true},
        {"cr-blank-line-then-delimiter.eml", testFile, u"", u"", true},
        {"rfc822-inner-attachment.eml", testFile, u"", u"", true},
        {"digest-default-type.eml", testFile, u"entry", u"", true},
        {"charset-unclosed-quote.eml", u"", u"\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", u"", true},
        {"depth-101.eml", testFile, u"", u"", true},
        {"param-comment-before-boundary.eml", u"", u"hello", u"", true},
        {"ew-invalid-utf8-keyword.eml", u"", u"x", u"\ufffd\u041f\u0440\u0438\u0432\u0435\u0442", true},
        {"nul-before-delimiter.eml", u"", u"M--b", u"", true},
    };
    for (const Case& c : cases) {
        const std::string mail = fakehost::ReadFileBytes(fakehost::HostPath((std::string(QL_MIME_CASES) + "/" + c.file).c_str()));
        ASSERT_FALSE(mail.empty()) << c.file;
        IMailScanInfo* r = Load(mail);
        ASSERT_NE(r, nullptr) << c.file;
        EXPECT_EQ(U16(r->GetAttachmentText()), c.attachments) << c.file;
        EXPECT_EQ(U16(r->GetSubject()), c.subject) << c.file;
        MailDocument* d = check.GetDocument();
        ASSERT_NE(d, nullptr) << c.file;
        EXPECT_EQ(d->m_bFullyRead, c.fullyRead) << c.file;
        if (c.searched.empty()) continue;
        bool found = false;
        for (const MailTextSection& t : d->m_listSections)
            found = found || U16(t.m_strText.c_str()).find(c.searched) != std::u16string::npos;
        EXPECT_TRUE(found) << c.file;
    }
}

namespace {
struct StackLoad {
    CMailFileCheck* check;
    std::wstring path;
    int result;
    size_t stackUsed;  // the most of the thread's stack the load used
};

const char kUnused = char(0xA5);

// Marks the committed stack below the caller's frame as unused.
__attribute__((noinline)) char* PaintStack() {
    NT_TIB* tib = reinterpret_cast<NT_TIB*>(NtCurrentTeb());
    char* low = static_cast<char*>(tib->StackLimit) + 64;
    volatile char here = 0;
    char* top = const_cast<char*>(&here) - 512;
    for (char* p = low; p < top; ++p) *p = kUnused;
    return low;
}

DWORD WINAPI LoadOnThread(void* p) {
    StackLoad& w = *static_cast<StackLoad*>(p);
    char* low = PaintStack();
    w.result = w.check->LoadMailInfo(w.path.c_str(), MAIL_TYPE_POP3);
    NT_TIB* tib = reinterpret_cast<NT_TIB*>(NtCurrentTeb());
    char* used = low;
    while (*used == kUnused) ++used;
    // A stack that grew past the painted part (a guard page moved) counts whole.
    if (static_cast<char*>(tib->StackLimit) + 64 < low) used = static_cast<char*>(tib->StackLimit);
    w.stackUsed = static_cast<size_t>(static_cast<char*>(tib->StackBase) - used);
    return 0;
}

// Loads the mail on a thread of its own; false when that thread did not end.
bool LoadMeasured(StackLoad& work) {
    HANDLE thread = CreateThread(nullptr, 0, LoadOnThread, &work, 0, nullptr);
    if (!thread) return false;
    const bool ended = WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

std::string NestedMultipart(int levels, const std::string& text) {
    std::string mail;
    for (int i = 0; i < levels; ++i)
        mail += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
    return mail + "Content-Type: text/plain\r\n\r\n" + text + "\r\n";
}
}  // namespace

// Past the nesting bound the rest is checked as text, and the load says so.
// The parse and the walks over the tree use no stack per level: the deepest
// mail takes hardly more of the thread's stack than a mail of one level.
TEST_F(MailLoad, NestedPastTheBoundIsCheckedAsText) {
    StackLoad shallow = {&check, WriteMail(dir, NestedMultipart(1, "shallow")), 0, 0};
    ASSERT_TRUE(LoadMeasured(shallow));
    EXPECT_EQ(shallow.result, 1);
    StackLoad work = {&check, WriteMail(dir, NestedMultipart(MIME_MAX_NESTING + 1, "secret keyword")), 0, 0};
    ASSERT_TRUE(LoadMeasured(work));
    EXPECT_EQ(work.result, 1);
    EXPECT_LT(work.stackUsed, shallow.stackUsed + 8 * 1024) << shallow.stackUsed;
    IMailScanInfo* r = check.GetScanInfo();
    ASSERT_NE(r, nullptr);
    MailDocument* d = check.GetDocument();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->m_bFullyRead);
    ASSERT_EQ(d->m_listSections.size(), 1u);
    EXPECT_NE(U16(d->m_listSections.front().m_strText.c_str()).find(u"secret keyword"), std::u16string::npos);
}

// The captured end line is no part of the mail: neither the body nor a
// one-part attachment's digest holds it.
TEST_F(MailLoad, CapturedEndLineIsInNeitherBodyNorDigest) {
    struct Case {
        const char* what;
        std::string mail;
        std::u16string body, attachments;
    } cases[] = {
        {"one-part text", "Subject: s\r\n\r\nhello\r\n.\r\n", u"hello\r\n", u""},
        {"one-part 7bit attachment",
         "Content-Type: application/octet-stream; name=a.bin\r\n\r\nabc\r\n.\r\n", u"",
         u"a.bin:5:" + U16(DigestName("abc\r\n", 5).c_str())},
        {"one-part quoted-printable text",
         "Content-Transfer-Encoding: quoted-printable\r\n\r\nhello=\r\n world\r\n.\r\n", u"hello world\r\n", u""},
        {"multipart cut short: its last part", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nlast\r\n.\r\n",
         u"last\r\n", u""},
        {"a closed multipart keeps it in the epilogue",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n.\r\n", u"x", u""},
    };
    for (const Case& c : cases) {
        IMailScanInfo* r = Load(c.mail);
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ(U16(r->GetBody()), c.body) << c.what;
        EXPECT_EQ(U16(r->GetAttachmentText()), c.attachments) << c.what;
    }
}

TEST_F(MailLoad, UnreadableFileLeavesOnlyTheMailType) {
    EXPECT_EQ(check.LoadMailInfo((dir + L"\\missing.eml").c_str(), MAIL_TYPE_SMTP), 0);
    ASSERT_NE(check.GetScanInfo(), nullptr);
    EXPECT_EQ(check.GetScanInfo()->GetMailType(), MAIL_TYPE_SMTP);
    EXPECT_EQ(check.GetScanInfo()->GetStatus(), MAIL_STATUS_NONE);
    EXPECT_EQ(check.GetDocument(), nullptr);
}

namespace {
// A mail of about 3 MB: a text body and a base64 attachment of 2 MB.
std::string LargeMail() {
    return "Subject: large\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n" +
           std::string(300000, 't') + "\r\n--b\r\nContent-Type: application/octet-stream; name=big.bin\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(std::string(2000000, 'x')) + "--b--\r\n";
}
}  // namespace

TEST_F(MailLoad, MailTooLargeForMemoryIsNotLoaded) {
    const std::wstring path = WriteMail(dir, LargeMail());
    // The file is mapped, not read into the heap: 0: the body text's
    // content; 1: the attachment's decoded content; 2: the body's UTF-16
    // text kept in its section; 3: the record's body text.
    for (int nth = 0; nth < 4; ++nth) {
        g_nFailFrom = 250000;
        g_nSkip = nth;
        g_bArmed = true;
        const int ok = check.LoadMailInfo(path.c_str(), MAIL_TYPE_SMTP);
        g_bArmed = false;
        EXPECT_EQ(ok, 0) << nth;
        ASSERT_NE(check.GetScanInfo(), nullptr) << nth;
        EXPECT_EQ(check.GetScanInfo()->GetMailType(), MAIL_TYPE_SMTP);
        EXPECT_EQ(check.GetScanInfo()->GetAttachmentList()->size(), 0u) << nth;
        EXPECT_EQ(check.GetDocument(), nullptr) << nth;
    }
    // With memory again, the same mail loads whole.
    ASSERT_EQ(check.LoadMailInfo(path.c_str(), MAIL_TYPE_SMTP), 1);
    EXPECT_EQ(check.GetScanInfo()->GetAttachmentList()->size(), 1u);
}

// A file from kMapFrom bytes on is mapped, a smaller one read: the same mail
// loads to the same record either way, and an empty file is an empty mail.
TEST_F(MailLoad, MappedAndReadFilesLoadAlike) {
    const std::string pad(static_cast<size_t>(CMailFileView::kMapFrom), 'x');
    const std::wstring digest = DigestName(pad.data(), static_cast<int32_t>(pad.size()));
    for (size_t text : {size_t(100), size_t(CMailFileView::kMapFrom)}) {
        const std::string mail = "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                 "Content-Type: text/plain\r\n\r\n" + std::string(text, 't') +
                                 "\r\n--b\r\nContent-Type: application/octet-stream; name=a.bin\r\n"
                                 "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(pad) + "--b--\r\n";
        IMailScanInfo* r = Load(mail);
        EXPECT_EQ(std::wstring(r->GetBody()), std::wstring(text, L't')) << text;
        ASSERT_EQ(r->GetAttachmentList()->size(), 1u) << text;
        EXPECT_EQ(r->GetAttachmentList()->front().m_strDigest, digest) << text;
        EXPECT_EQ(r->GetAttachmentList()->front().m_dwSize, pad.size()) << text;
    }
    IMailScanInfo* r = Load("");
    EXPECT_STREQ(r->GetSubject(), L"");
    EXPECT_STREQ(r->GetBody(), L"");
    EXPECT_TRUE(r->GetAttachmentList()->empty());
}

// A fault in the parse abandons LoadMailInfo without destructors: the mapped
// view it leaves would keep the file from being written again (a Subject
// rewrite, a notice) until the recovery lets it go.
TEST_F(MailLoad, ViewLeftByAnAbandonedCheckIsLetGoByTheRecovery) {
    const std::wstring path = WriteMail(dir, LargeMail());
    auto rewritable = [&path] {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    };
    ASSERT_TRUE(check.Mail().View().Open(path.c_str()));
    EXPECT_FALSE(rewritable());
    check.RecoverAfterFault();
    EXPECT_EQ(check.Mail().View().Size(), 0);
    EXPECT_TRUE(rewritable());
}

TEST(MailLoadWorker, MailTooLargeForMemoryIsDeliveredAsCaptured) {
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    CMailMonitor* monitor = new CMailMonitor();
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    monitor->PostVerdictsTo(GetCurrentThreadId());
    {
        CSMTPConnect session(1, monitor, L"C:\\client.exe");
        session.m_TempFile.m_nNumber = 900001;
        wchar_t path[MAX_PATH];
        session.m_TempFile.GetFilePath(path);
        const std::string mail = LargeMail();
        ASSERT_TRUE(fakehost::WriteFileBytes(path, mail));
        g_nFailFrom = 250000;
        g_nSkip = 1;
        g_bArmed = true;
        monitor->CheckCapturedMail(&session);
        g_bArmed = false;
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_MAIL_CHECKED, WM_MAIL_CHECKED, PM_REMOVE));
        EXPECT_EQ(msg.lParam, MAIL_VERDICT_DELIVER);
        // Nothing was checked: MAIL_STATUS_UNCHECKED is never reported, the
        // file is as captured.
        EXPECT_EQ(fakehost::ReadFileBytes(path), mail);
    }
    delete monitor;
}

TEST(ScanRecord, SettersReplaceOrKeepAsDocumented) {
    CMailScanInfo r;
    EXPECT_EQ(r.GetMailType(), 0xFFFFFFFFu);
    EXPECT_EQ(r.GetStatus(), MAIL_STATUS_NONE);
    EXPECT_STREQ(r.GetSubject(), L"");
    EXPECT_TRUE(r.GetVirusList()->empty());
    EXPECT_TRUE(r.GetAttachmentList()->empty());

    r.SetSubject(L"kept");
    r.SetSubject(nullptr);  // a null text leaves the field as it was...
    EXPECT_STREQ(r.GetSubject(), L"kept");
    r.SetProcessPath(L"C:\\a.exe");
    r.SetProcessPath(nullptr);  // ...except the process path, which empties
    EXPECT_STREQ(r.GetProcessPath(), L"");

    r.SetStatus(MAIL_STATUS_REPORT_EVERY);
    r.SetStatus(MAIL_STATUS_VIRUS_KEPT);  // a whole value, not a bit added
    EXPECT_EQ(r.GetStatus(), MAIL_STATUS_VIRUS_KEPT);

    std::vector<AttachmentEntry> two = {{L"a", L"d", 1}, {L"b", L"e", 2}}, none;
    r.SetAttachmentList(&two);
    two.clear();  // the record keeps its own copy
    EXPECT_EQ(r.GetAttachmentList()->size(), 2u);
    r.SetAttachmentList(&none);
    EXPECT_TRUE(r.GetAttachmentList()->empty());

    VirusEntry v;
    v.m_strName = L"same";
    r.AddVirus(&v);
    r.AddVirus(&v);
    EXPECT_EQ(r.GetVirusList()->size(), 2u);
}
