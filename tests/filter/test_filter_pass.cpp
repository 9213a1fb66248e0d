// The filtering pass over loaded mail files: audit policies, keyword rules
// in and out of force, masks written back per part, the notice, blocking, and
// keywords that cannot be matched.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

#include "base/CheckGuard.h"
#include "scan/MailFileCheck.h"
#include "scan/TextConv.h"
#include "shell/KeywordReport.h"
#include "tests/support/FakeHost.h"
#include "tests/support/MailReadBack.h"
#include "tests/support/TestPaths.h"
#include "tests/scan/ScanTestUtil.h"

using namespace qldk::qlcom;

namespace {

// The statuses the filtering pass gives, by what it found.
const uint32_t RECORDED = MAIL_STATUS_AUDIT_RECORDED;
const uint32_t BLOCKED = MAIL_STATUS_BLOCKED;
const uint32_t HIT = MAIL_STATUS_KEYWORD_HIT;
const uint32_t MASKED = MAIL_STATUS_KEYWORD_HIT | MAIL_STATUS_KEYWORD_MASKED;
const uint32_t HIT_BLOCKED = HIT | BLOCKED;
const uint32_t MASKED_BLOCKED = MASKED | BLOCKED;

const char kPlain[] =
    "From: Ann <ann@x.org>\r\n"
    "To: bob@y.org\r\n"
    "Subject: xxabcxx\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "The secret code is here: secret!\r\n";

const char kBase64Plain[] =
    "From: ann@x.org\r\n"
    "Subject: report\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "PHA+c2VjcmV0PC9wPg==\r\n";

const char kWithAttachment[] =
    "From: ann@x.org\r\n"
    "Subject: files\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "see the file\r\n"
    "--b1\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAECAw==\r\n"
    "--b1--\r\n";

// The HTML alternative is quoted-printable: it is matched afresh, with the
// markup rules (the attribute keeps its word), for its own masked text.
const char kAlternativeQp[] =
    "From: ann@x.org\r\n"
    "Subject: alt\r\n"
    "Content-Type: multipart/alternative; boundary=\"b2\"\r\n"
    "\r\n"
    "--b2\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "the secret word\r\n"
    "--b2\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "<html><body><a title=3D\"secret\">the secret <b>wo=\r\n"
    "rd</b></a></body></html>\r\n"
    "--b2--\r\n";

const char kAlternativeBase64[] =
    "From: ann@x.org\r\n"
    "Subject: alt\r\n"
    "Content-Type: multipart/alternative; boundary=\"b3\"\r\n"
    "\r\n"
    "--b3\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "the secret word\r\n"
    "--b3\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "PGh0bWw+PGJvZHk+PGI+aHRtbDwvYj48L2JvZHk+PC9odG1sPg==\r\n"
    "--b3--\r\n";

// Accented and CJK text in lower-case hex, as some webmail writes it: from
// 0xA0 on every byte has a high digit a-f.
const char kLowerHexQp[] =
    "From: ann@x.org\r\n"
    "Subject: =?utf-8?q?=e6=9c=ba=e5=af=86?=\r\n"
    "Content-Type: multipart/mixed; boundary=\"b4\"\r\n"
    "\r\n"
    "--b4\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "caf=c3=a9: =e6=9c=ba=e5=af=86 plans\r\n"
    "--b4--\r\n";

struct Policy {
    uint32_t mask;
    const wchar_t* subject;
    const wchar_t* from;
    const wchar_t* to;
    uint32_t needAttachment;
    uint32_t action;
};

struct Rule {
    uint32_t category = 2;
    uint32_t flags = 1;
    std::vector<const wchar_t*> keywords;
    uint32_t kind = 2;  // a period window, open unless `closed`
    bool closed = false;
    uint32_t force = 0;
};

class SaveMailValue {
public:
    explicit SaveMailValue(DWORD value) {
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillon\\Oru", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key,
                        nullptr);
        RegSetValueExW(m_key, L"SaveMailFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    }
    ~SaveMailValue() {
        RegDeleteValueW(m_key, L"SaveMailFile");
        RegCloseKey(m_key);
    }
private:
    HKEY m_key = nullptr;
};

class FilterPass : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fakehost::MakeScratchFolder(L"filterpass");
        check.SetPolicyService(&policy);
    }
    void TearDown() override { check.ResetCheck(); }

    // Loads the mail as the worker would, from a fresh file that holds it as
    // captured: with the line "." that ended it.
    std::wstring Load(const std::string& mail, uint32_t type) {
        static int n = 0;
        path = dir + L"\\" + std::to_wstring(++n) + L".eml";
        fakehost::WriteFileBytes(path, mail + ".\r\n");
        check.ResetCheck();  // as the worker does before each mail
        EXPECT_EQ(check.LoadMailInfo(path.c_str(), type), 1);
        return path;
    }
    uint32_t Filter(const std::string& mail, uint32_t type) {
        Load(mail, type);
        return check.FilterMail(1);
    }
    void SetPolicies(const std::vector<Policy>& policies) {
        std::vector<AuditPolicyRecord> records;
        for (const Policy& p : policies)
            records.push_back({p.mask, p.subject, p.from, p.to, p.needAttachment, p.action});
        AuditPolicyBuffer buffer = {nullptr, {records.data(), records.data() + records.size(), nullptr}};
        check.SetAuditPolicy(&buffer);
    }
    void SetRules(const std::vector<Rule>& rules) {
        std::vector<KeywordRuleRecord> records(rules.size());
        for (size_t i = 0; i < rules.size(); ++i) {
            KeywordRuleRecord& r = records[i];
            r = {};
            r.dwCategoryMask = rules[i].category;
            r.Window.dwKind = rules[i].kind;
            r.Window.period.llStart = 0;
            r.Window.period.llEnd = rules[i].closed ? 1000 : INT64_MAX;
            r.dwForceActive = rules[i].force;
            r.dwActionFlags = rules[i].flags;
            auto* kw = const_cast<const wchar_t**>(rules[i].keywords.data());
            r.vecKeywords = {kw, kw + rules[i].keywords.size(), nullptr};
        }
        KeywordRuleStore store = {nullptr, 2, 1, 0, {records.data(), records.data() + records.size(), nullptr}};
        check.SetKeywordRules(&store);
    }
    void SetOptions(uint32_t enabled, uint32_t regex) {
        KeywordOptions o = {enabled, regex};
        check.SetKeywordOptions(&o);
    }
    std::string File() const { return fakehost::ReadFileBytes(path); }

    std::wstring dir, path;
    fakehost::CallLog log;
    fakehost::FakePolicy policy{log};
    scantest::WriteSeamCheck check;
};

TEST_F(FilterPass, AuditPolicies) {
    struct Row {
        const char* name;
        Policy policy;
        const char* mail;
        uint32_t type;
        uint32_t status;
    } rows[] = {
        {"empty patterns match every mail", {0x3, L"", L"", L"", 0, 0}, kPlain, 1, RECORDED},
        {"? is one unit", {0x3, L"a?c", L"", L"", 0, 0}, kPlain, 0, RECORDED},
        {"case-sensitive", {0x3, L"ABC", L"", L"", 0, 0}, kPlain, 0, 0},
        {"sender and recipient", {0x3, L"", L"<ann@x.org>", L"bob@*", 0, 0}, kPlain, 1, RECORDED},
        {"recipient mismatch", {0x3, L"", L"", L"carol", 0, 0}, kPlain, 1, 0},
        {"POP3-only policy, SMTP mail", {0x2, L"", L"", L"", 0, 0}, kPlain, 0, 0},
        {"needs an attachment, text only", {0x3, L"", L"", L"", 1, 0}, kPlain, 1, 0},
        {"needs an attachment, has one", {0x3, L"", L"", L"", 1, 0}, kWithAttachment, 1, RECORDED},
    };
    for (const Row& r : rows) {
        SetPolicies({r.policy});
        const std::string before = std::string(r.mail) + ".\r\n";
        EXPECT_EQ(Filter(r.mail, r.type), r.status) << r.name;
        EXPECT_EQ(check.GetScanInfo()->GetStatus(), r.status) << r.name;
        EXPECT_EQ(File(), before) << r.name;  // recording changes nothing
    }
}

TEST_F(FilterPass, FirstMatchingPolicyWins) {
    SetPolicies({{0x3, L"nomatch", L"", L"", 0, 1}, {0x3, L"abc", L"", L"", 0, 0}, {0x3, L"", L"", L"", 0, 1}});
    EXPECT_EQ(Filter(kPlain, MAIL_TYPE_POP3), RECORDED);
}

TEST_F(FilterPass, AuditBlockedSmtpMailIsArchivedAndDeleted) {
    SaveMailValue save(1);
    SetPolicies({{0x1, L"", L"", L"", 0, 1}});
    SetOptions(1, 0);
    SetRules({{2, 1, {L"secret"}}});
    EXPECT_EQ(Filter(kPlain, MAIL_TYPE_SMTP), BLOCKED);
    EXPECT_EQ(check.GetScanInfo()->GetStatus(), BLOCKED);  // the keyword check did not run
    EXPECT_FALSE(fakehost::FileExists(path));
    EXPECT_EQ(fakehost::ReadFileBytes(path + L".smtp"), std::string(kPlain) + ".\r\n");
}

TEST_F(FilterPass, AuditBlockedPop3MailBecomesTheNotice) {
    SaveMailValue save(1);
    SetPolicies({{0x2, L"", L"", L"", 0, 7}});
    EXPECT_EQ(Filter(kPlain, MAIL_TYPE_POP3), BLOCKED);
    EXPECT_EQ(fakehost::ReadFileBytes(path + L".pop3"), std::string(kPlain) + ".\r\n");
    EXPECT_EQ(File(),
              "From: Ann <ann@x.org>\r\nTo: bob@y.org\r\nSubject: xxabcxx\r\nContent-Type: text/plain\r\n\r\n"
              "This email is filtered by quillon oru\r\n.\r\n");
    // The notice is written in the mail's own transfer encoding.
    EXPECT_EQ(Filter(kBase64Plain, MAIL_TYPE_POP3), BLOCKED);
    const std::string file = File();
    EXPECT_NE(file.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos) << file;
    EXPECT_EQ(fakehost::RecipientLeaves(file), (std::vector<std::string>{"This email is filtered by quillon oru"}));
}

TEST_F(FilterPass, KeywordActions) {
    struct Row {
        const char* name;
        uint32_t flags;
        uint32_t type;
        uint32_t status;
        const char* body;  // the written body, or null for the notice
    } rows[] = {
        {"record only", 1, 0, HIT, "The secret code is here: secret!\r\n"},
        {"mask", 2, 1, MASKED, "The ****** code is here: ******!\r\n"},
        {"mask and block, POP3: the client gets the notice", 6, 1, MASKED_BLOCKED, nullptr},
        {"block, POP3: the notice", 4, 1, HIT_BLOCKED, nullptr},
    };
    SetOptions(1, 0);
    for (const Row& r : rows) {
        SetRules({{2, r.flags, {L"secret"}}});
        EXPECT_EQ(Filter(kPlain, r.type), r.status) << r.name;
        const std::string file = File();
        if (r.body) {
            // Written anew or not, one end line.
            const std::string end = std::string("\r\n\r\n") + r.body + ".\r\n";
            EXPECT_EQ(file.substr(file.size() - std::min(file.size(), end.size())), end) << r.name;
        } else {
            EXPECT_NE(file.find("\r\n\r\nThis email is filtered by quillon oru\r\n.\r\n"), std::string::npos) << r.name;
            EXPECT_EQ(file.find("secret code"), std::string::npos) << r.name;
        }
    }
    // A blocked SMTP mail is deleted, masks or none: nothing of it is
    // written again.
    for (uint32_t flags : {4u, 6u}) {
        SetRules({{2, flags, {L"secret"}}});
        EXPECT_EQ(Filter(kPlain, MAIL_TYPE_SMTP), flags == 4 ? HIT_BLOCKED : MASKED_BLOCKED) << flags;
        EXPECT_FALSE(fakehost::FileExists(path)) << flags;
        EXPECT_FALSE(check.WriteBackFailed()) << flags;
    }
}

// The keyword rules and the audit policies see the text the recipient
// reads, whatever case the sender wrote its hex digits in.
TEST_F(FilterPass, KeywordsInLowerCaseQuotedPrintable) {
    SetOptions(1, 0);
    SetRules({{2, 1, {L"\u673A\u5BC6"}}});
    EXPECT_EQ(Filter(kLowerHexQp, MAIL_TYPE_POP3), HIT);
    EXPECT_EQ(File(), std::string(kLowerHexQp) + ".\r\n");  // recording changes nothing

    SetRules({{2, 2, {L"caf\u00E9"}}});
    EXPECT_EQ(Filter(kLowerHexQp, MAIL_TYPE_POP3), MASKED);
    const std::string file = File();
    EXPECT_EQ(file.find("caf=c3=a9"), std::string::npos) << file;
    EXPECT_EQ(fakehost::RecipientLeaves(file),
              (std::vector<std::string>{"****: \xE6\x9C\xBA\xE5\xAF\x86 plans"}))
        << file;

    SetRules({});
    SetPolicies({{0x3, L"\u673A\u5BC6", L"", L"", 0, 0}});
    EXPECT_EQ(Filter(kLowerHexQp, MAIL_TYPE_POP3), RECORDED);
}

// A mail of one part keeps the captured end line at the end of its
// content (so does the last part of a multipart cut short). Written back, masked or as the notice, the file ends with that
// line once, and the recipient reads the text the sender wrote, whatever the
// transfer encoding: a sender's own "." line included.
TEST_F(FilterPass, OnePartMailWrittenBackEndsOnce) {
    const std::string head =
        "From: ann@x.org\r\nSubject: one part\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: ";
    const struct Row {
        const char* name;
        std::string mail;
    } rows[] = {
        {"quoted-printable",
         head + "quoted-printable\r\n\r\nThe secret plan, in caf=C3=A9 for=\r\nm.\r\n=2E\r\nsee you\r\n"},
        {"base64", head + "base64\r\n\r\nVGhlIHNlY3JldCBwbGFuDQouDQpzZWUgeW91DQo=\r\n"},
        {"8bit", head + "8bit\r\n\r\nThe secret plan, in caf\xC3\xA9\r\n..\r\nsee you\r\n"},
        // Cut short: the last part runs to the end line, as one part does.
        {"multipart without its closing delimiter",
         "From: ann@x.org\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\nThe secret plan\r\n..\r\n"},
    };
    SetOptions(1, 0);
    for (const Row& r : rows) {
        std::vector<std::string> expected = fakehost::RecipientLeaves(r.mail + ".\r\n");
        ASSERT_EQ(expected.size(), 1u) << r.name;
        ASSERT_NE(expected[0].find("secret plan"), std::string::npos) << r.name;
        expected[0].replace(expected[0].find("secret"), 6, "******");

        SetRules({{2, 2, {L"secret"}}});
        EXPECT_EQ(Filter(r.mail, MAIL_TYPE_POP3), MASKED) << r.name;
        std::string file = File();
        EXPECT_EQ(fakehost::CountEndLines(file), 1) << r.name << "\n" << file;
        EXPECT_EQ(file.substr(file.size() - std::min<size_t>(file.size(), 5)), "\r\n.\r\n") << r.name;
        EXPECT_EQ(fakehost::RecipientLeaves(file), expected) << r.name << "\n" << file;

        SetRules({{2, 4, {L"secret"}}});
        EXPECT_EQ(Filter(r.mail, MAIL_TYPE_POP3), HIT_BLOCKED) << r.name;
        file = File();
        EXPECT_EQ(fakehost::CountEndLines(file), 1) << r.name << "\n" << file;
        EXPECT_EQ(file.substr(file.size() - std::min<size_t>(file.size(), 5)), "\r\n.\r\n") << r.name;
        const std::vector<std::string> notice = fakehost::RecipientLeaves(file);
        ASSERT_EQ(notice.size(), 1u) << r.name;
        EXPECT_EQ(notice[0].rfind("This email is filtered by quillon oru", 0), 0u) << r.name << "\n" << file;
    }
}

TEST_F(FilterPass, KeywordFilteringOff) {
    struct Row {
        const char* name;
        uint32_t enabled;
        uint32_t category;
        bool service;
        bool rules;
        uint32_t status;
    } rows[] = {
        {"on", 1, 2, true, true, HIT},
        {"enabled 0", 0, 2, true, true, 0},
        {"enabled 2 is not on", 2, 2, true, true, 0},
        {"no policy service", 1, 2, false, true, 0},
        {"no rules", 1, 2, true, false, 0},
        {"category 1 is not ours", 1, 1, true, true, 0},
        {"category 3 is", 1, 3, true, true, HIT},
    };
    for (const Row& r : rows) {
        SetOptions(r.enabled, 0);
        if (r.rules)
            SetRules({{r.category, 1, {L"secret"}}});
        else
            SetRules({});
        check.SetPolicyService(r.service ? &policy : nullptr);
        EXPECT_EQ(Filter(kPlain, MAIL_TYPE_POP3), r.status) << r.name;
    }
}

TEST_F(FilterPass, RulesComeIntoForce) {
    SetOptions(1, 0);
    Rule closed{2, 1, {L"code"}};
    closed.closed = true;
    Rule later{2, 2, {L"secret"}};
    SetRules({closed, later});
    policy.m_dwPolicyState = 0;
    EXPECT_EQ(Filter(kPlain, MAIL_TYPE_POP3), 0u);  // state 0 and no rule forced
    policy.m_dwPolicyState = 1;
    EXPECT_EQ(Filter(kPlain, MAIL_TYPE_POP3), MASKED);  // the next mail rebuilds the keyword list
    EXPECT_EQ(check.KeywordMatcher()->m_Keywords.size(), 1u);
    EXPECT_EQ(check.Filter().RulesInForce(), (std::vector<uint32_t>{0, 1}));
    policy.m_dwPolicyState = 0;
    Rule forced{2, 1, {L"code"}};
    forced.force = 1;
    SetRules({forced});
    EXPECT_EQ(Filter(kPlain, MAIL_TYPE_POP3), HIT);
}

TEST_F(FilterPass, RegexOptionRecreatesTheMatcher) {
    SetRules({{2, 1, {L"s.cret"}}});
    SetOptions(1, 0);
    EXPECT_EQ(Filter(kPlain, MAIL_TYPE_POP3), 0u);
    SetOptions(1, 1);
    SetOptions(1, 1);  // twice before the next mail: still the expression matcher
    EXPECT_EQ(Filter(kPlain, MAIL_TYPE_POP3), HIT);
    EXPECT_NE(dynamic_cast<match_strings_ex::CRegexMatchStringsEx*>(check.KeywordMatcher()), nullptr);
    SetOptions(1, 1);
    SetOptions(1, 0);
    EXPECT_EQ(Filter(kPlain, MAIL_TYPE_POP3), 0u);
    EXPECT_NE(dynamic_cast<match_strings_ex::CQuickMatchString*>(check.KeywordMatcher()), nullptr);
}

// Every alternative is masked in its own text and written back in its own
// transfer encoding: the HTML keeps its markup. Masking counts no hit again:
// the report is the one a record-only rule gives.
TEST_F(FilterPass, AlternativeGroups) {
    const std::string html = "<html><body><p title=\"secret\">the secret <b>plan</b></p></body></html>";
    const std::string alternativeHtml64 =
        std::string(kAlternativeBase64).replace(std::string(kAlternativeBase64).find("PGh0bWw+"), 54,
                                                scantest::Base64Lines(html));
    const struct Row {
        const char* name;
        std::string mail;
        std::vector<std::string> leaves;
        const char* encoding;  // the HTML part's, still there after the write
    } rows[] = {
        {"quoted-printable HTML", kAlternativeQp,
         {"the ****** word", "<html><body><a title=\"secret\">the ****** <b>word</b></a></body></html>"},
         "Content-Transfer-Encoding: quoted-printable\r\n"},
        {"base64 HTML with the keyword", alternativeHtml64,
         {"the ****** word", "<html><body><p title=\"secret\">the ****** <b>plan</b></p></body></html>"},
         "Content-Transfer-Encoding: base64\r\n"},
        {"base64 HTML without it", kAlternativeBase64,
         {"the ****** word", "<html><body><b>html</b></body></html>"},
         "Content-Transfer-Encoding: base64\r\n"},
    };
    for (uint32_t regex : {0u, 1u}) {
        SetOptions(1, regex);
        for (const Row& r : rows) {
            SetRules({{2, 1, {L"secret"}}});
            EXPECT_EQ(Filter(r.mail, MAIL_TYPE_POP3), HIT) << r.name;
            const std::vector<uint32_t> recorded = check.KeywordMatcher()->m_Hits;

            SetRules({{2, 2, {L"secret"}}});
            EXPECT_EQ(Filter(r.mail, MAIL_TYPE_POP3), MASKED) << r.name;
            const std::string file = File();
            EXPECT_EQ(fakehost::CountEndLines(file), 1) << r.name;
            EXPECT_EQ(fakehost::RecipientLeaves(file), r.leaves) << r.name << " regex " << regex << "\n" << file;
            EXPECT_NE(file.find(r.encoding), std::string::npos) << r.name << "\n" << file;
            EXPECT_EQ(check.KeywordMatcher()->m_Hits, recorded) << r.name << " regex " << regex;
        }
    }
}

// The expression matcher writes nothing for a text without a hit: an HTML
// alternative without the keyword keeps its own text.
TEST_F(FilterPass, AlternativeWithoutAHitKeepsItsText) {
    std::string mail = kAlternativeQp;
    mail.replace(mail.find("the secret <b>"), 14, "the hidden <b>");
    mail.replace(mail.find("title=3D\"secret\""), 16, "title=3D\"x\"");
    SetOptions(1, 1);
    SetRules({{2, 2, {L"secret"}}});
    EXPECT_EQ(Filter(mail, MAIL_TYPE_POP3), MASKED);
    const std::string file = File();
    EXPECT_EQ(fakehost::RecipientLeaves(file)[1],
              "<html><body><a title=\"x\">the hidden <b>word</b></a></body></html>");
}

// A part whose charset cannot take the masked text gets it in UTF-8 and says
// so; one whose text cannot be read in its charset cannot be masked, and the
// mail is not delivered: the hit never goes out unmasked.
TEST_F(FilterPass, MaskedTextInACharsetThatCannotTakeIt) {
    std::string mail = kAlternativeBase64;
    mail.replace(mail.find("text/html; charset=utf-8"), 24, "text/html; charset=x-fake-cp");
    mail.replace(mail.find("PGh0bWw+"), 54, scantest::Base64Lines("the secret word"));
    SetOptions(1, 0);
    SetRules({{2, 2, {L"secret"}}});
    for (const char* charset : {"hz-gb-2312", "iso-2022-jp", "euc-kr", "utf-7"}) {
        std::string m = mail;
        m.replace(m.find("x-fake-cp"), 9, charset);
        EXPECT_EQ(Filter(m, MAIL_TYPE_POP3), MASKED);
        const UINT cp = GetCodePage(charset);
        const bool readable = MultiByteToWideChar(cp, 0, "the secret word", -1, nullptr, 0) > 0;
        EXPECT_EQ(check.WriteBackFailed(), !readable) << charset;
        if (!readable) {
            printf("%s cannot be read here: the mail is refused\n", charset);
            continue;
        }
        const std::string file = File();
        EXPECT_EQ(fakehost::RecipientLeaves(file)[1].find("secret"), std::string::npos) << charset;
        const bool convertible = WideCharToMultiByte(cp, 0, L"the ****** word", -1, nullptr, 0, nullptr, nullptr) > 0;
        const bool utf8 = file.find("text/html; charset=utf-8") != std::string::npos;
        EXPECT_EQ(utf8, !convertible) << charset;
        if (utf8) {
            printf("%s cannot take the text here: written as UTF-8\n", charset);
            EXPECT_EQ(fakehost::RecipientLeaves(file)[1], "<b>the ****** word</b>") << charset;
        }
    }
}

// The keyword rules see the HTML as the reader is shown it: a word split by
// tags, comments, character references or invisible units is found, and the
// mask lands on the characters that display it, tags left as they are.
TEST_F(FilterPass, KeywordsInTheDisplayedHtml) {
    const std::string html =
        "From: ann@x.org\r\nSubject: s\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        "<p>pa<b></b>ss&#119;ord and p&#x61;ss<!-- x -->word, pass\xE2\x80\x8Bword</p>\r\n";
    const std::string alternative =
        "From: ann@x.org\r\nSubject: alt\r\nContent-Type: multipart/alternative; boundary=\"b5\"\r\n\r\n"
        "--b5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nthe password\r\n"
        "--b5\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "<html><body><p>the pa<span>ss</span>word, pass&shy;word</p></body></html>\r\n--b5--\r\n";
    for (uint32_t regex : {0u, 1u}) {
        SetOptions(1, regex);
        SetRules({{2, 2, {L"password"}}});
        EXPECT_EQ(Filter(html, MAIL_TYPE_POP3), MASKED) << "regex " << regex;
        EXPECT_EQ(check.KeywordMatcher()->m_Hits[0], 3u);
        EXPECT_EQ(fakehost::RecipientLeaves(File()),
                  (std::vector<std::string>{"<p>**<b></b>****** and ****<!-- x -->****, ****\xE2\x80\x8B****</p>\r\n"}))
            << "regex " << regex;

        // Masking counts no hit again: the count is the one a record-only
        // rule gives.
        SetRules({{2, 1, {L"password"}}});
        EXPECT_EQ(Filter(alternative, MAIL_TYPE_POP3), HIT) << "regex " << regex;
        const uint32_t recorded = check.KeywordMatcher()->m_Hits[0];
        SetRules({{2, 2, {L"password"}}});
        EXPECT_EQ(Filter(alternative, MAIL_TYPE_POP3), MASKED) << "regex " << regex;
        EXPECT_EQ(check.KeywordMatcher()->m_Hits[0], recorded);
        EXPECT_EQ(fakehost::RecipientLeaves(File()),
                  (std::vector<std::string>{"the ********",
                                            "<html><body><p>the **<span>**</span>****, ****&shy;****</p></body></html>"}))
            << "regex " << regex;

        SetRules({{2, 4, {L"password"}}});
        EXPECT_EQ(Filter(html, MAIL_TYPE_SMTP), HIT_BLOCKED) << "regex " << regex;
        EXPECT_FALSE(fakehost::FileExists(path));
    }
}

struct GuardedFilter {
    CMailFileCheck* check;
    uint32_t status;
};

void RunFilter(void* p) {
    auto* g = static_cast<GuardedFilter*>(p);
    g->status = g->check->FilterMail(1);
}

// A sender cannot get text past the keyword rules: no hit's action is lost to
// another hit, an expression matches where it matches in the whole text, an
// invalid expression leaves the other keywords in force, and a text that
// makes a search run away counts as a hit of that keyword while every other
// keyword and the audit policy are checked as usual.
TEST_F(FilterPass, KeywordsASenderCannotGetPast) {
    const std::string runaway = std::string(40, 'a');
    const struct Row {
        const char* name;
        uint32_t regex;
        std::vector<Rule> rules;
        std::string body;
        uint32_t type;
        uint32_t status;
        const char* written;  // the body written back, or null for the notice
    } rows[] = {
        // A blocked SMTP mail is deleted, its masks never written.
        {"0xA then 4, SMTP: blocked", 0, {{2, 0xA, {L"first"}}, {2, 4, {L"second"}}}, "first then second", 0,
         MASKED_BLOCKED, nullptr},
        {"0xA then 4, POP3: the notice", 0, {{2, 0xA, {L"first"}}, {2, 4, {L"second"}}}, "first then second", 1,
         MASKED_BLOCKED, nullptr},
        {"duplicate 0xA then 4: blocked", 0, {{2, 0xA, {L"twice"}}, {2, 4, {L"twice"}}}, "said twice", 1,
         MASKED_BLOCKED, nullptr},
        {"password: only pass counts", 1, {{2, 2, {L"pass", L"\\bword\\b"}}}, "my password", 1, MASKED,
         "my ****word\r\n"},
        {"invalid expression: the others stay in force", 1, {{2, 2, {L"bad(", L"fine"}}, {2, 4, {L"(unclosed"}}},
         "fine text", 1, MASKED, "**** text\r\n"},
        {"runaway text, literal block keyword", 1, {{2, 4, {L"forbidden"}}, {2, 1, {L"(a*)*b"}}},
         "forbidden " + runaway, 0, HIT_BLOCKED, nullptr},
        {"runaway text, the runaway keyword blocks", 1, {{2, 4, {L"(a*)*b"}}, {2, 2, {L"fine"}}}, "fine " + runaway, 1,
         MASKED_BLOCKED, nullptr},
    };
    for (const Row& r : rows) {
        SetOptions(1, r.regex);
        SetRules(r.rules);
        const std::string mail = "From: ann@x.org\r\nSubject: s\r\nContent-Type: text/plain\r\n\r\n" + r.body + "\r\n";
        Load(mail, r.type);
        GuardedFilter g = {&check, 0};
        ASSERT_EQ(RunGuarded(&RunFilter, &g), 0) << r.name;
        EXPECT_EQ(g.status, r.status) << r.name;
        const std::string file = File();
        if (r.written) {
            EXPECT_EQ(fakehost::RecipientLeaves(file), std::vector<std::string>{r.written})
                << r.name << "\n" << file;
        } else if (r.type == 1) {
            EXPECT_NE(file.find("This email is filtered by quillon oru"), std::string::npos) << r.name << "\n" << file;
        } else {
            EXPECT_FALSE(fakehost::FileExists(path)) << r.name;
        }
    }
    // The runaway keyword is named in the report; the audit policy still
    // records the mail.
    SetPolicies({{0x3, L"", L"", L"", 0, 0}});
    SetOptions(1, 1);
    SetRules({{2, 1, {L"(a*)*b"}}, {2, 2, {L"fine"}}});
    Load("From: ann@x.org\r\nSubject: s\r\nContent-Type: text/plain\r\n\r\nfine " + runaway + "\r\n", 1);
    EXPECT_EQ(check.FilterMail(1), MASKED | RECORDED);
    ReportKeywordHits(&policy, nullptr, check.KeywordMatcher(), check.GetScanInfo());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"ReportKeywordHit((a*)*b)", "ReportKeywordHit(fine)",
                                                       "ReportKeywordSummary((a*)*b;fine|1;1|3|1)"}));
}

TEST_F(FilterPass, KeywordReport) {
    SetOptions(1, 0);
    SetRules({{2, 1, {L"nothing", L"secret"}}, {2, 2, {L"code"}}});
    Load(std::string(kPlain) + "code code\r\n", 1);
    EXPECT_EQ(check.FilterMail(1), MASKED);
    ReportKeywordHits(&policy, nullptr, check.KeywordMatcher(), check.GetScanInfo());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"ReportKeywordHit(secret)", "ReportKeywordHit(code)",
                                                       "ReportKeywordSummary(secret;code|2;3|3|1)"}));
}

// Lines that begin with "." in the text a part decodes to: whatever part
// they stand in and however it is written, none ends the data, and the
// recipient reads each part's text as the sender wrote it.
TEST_F(FilterPass, DotLinesNeverEndTheData) {
    const std::string smuggled = "the secret\r\n.\r\nRSET\r\n.hidden\r\n";
    const struct Row {
        const char* name;
        std::string mail;
        std::vector<std::string> leaves;
    } rows[] = {
        {"base64 part beside a 7bit part",
         "From: ann@x.org\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\nplain secret\r\n..x\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             scantest::Base64Lines(smuggled) + "--b--\r\n",
         {"plain ******\r\n.x", "the ******\r\n.\r\nRSET\r\n.hidden\r\n"}},
        {"base64 alternative beside a 7bit one",
         "From: ann@x.org\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nplain secret\r\n--b\r\n"
         "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             scantest::Base64Lines(smuggled) + "--b--\r\n",
         {"plain ******", "the ******\r\n.\r\nRSET\r\n.hidden\r\n"}},
        // The first alternative, which the check reads, is the base64 one.
        {"base64 alternative before a 7bit one",
         "From: ann@x.org\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             scantest::Base64Lines(smuggled) + "--b\r\nContent-Type: text/html\r\n\r\n<p>plain secret</p>\r\n--b--\r\n",
         {"the ******\r\n.\r\nRSET\r\n.hidden\r\n", "<p>plain ******</p>"}},
        {"quoted-printable dots",
         "From: ann@x.org\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                                  "the secret\r\n=2E\r\n=2Ehidden\r\n...two\r\n",
         {"the ******\r\n.\r\n.hidden\r\n..two\r\n"}},
        {"8bit dots",
         "From: ann@x.org\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
         "the secret\r\n..\r\n..hidden\r\n",
         {"the ******\r\n.\r\n.hidden\r\n"}},
    };
    SetOptions(1, 0);
    SetRules({{2, 2, {L"secret"}}});
    for (const Row& r : rows) {
        EXPECT_EQ(Filter(r.mail, MAIL_TYPE_SMTP), MASKED) << r.name;
        const std::string file = File();
        EXPECT_EQ(fakehost::CountEndLines(file), 1) << r.name << "\n" << file;
        EXPECT_EQ(file.substr(file.size() - std::min<size_t>(file.size(), 5)), "\r\n.\r\n") << r.name;
        EXPECT_EQ(fakehost::RecipientLeaves(file), r.leaves) << r.name << "\n" << file;
    }
}

// A rewrite that cannot be written (half the bytes reach the file) is
// known to have failed, whichever rewrite it was.
TEST_F(FilterPass, FailedWriteBackIsKnown) {
    const struct Row {
        const char* name;
        uint32_t flags;   // of the keyword rule; 0: an audit block
        uint32_t type;
        uint32_t status;
    } rows[] = {
        {"the notice of a blocked POP3 mail", 4, 1, HIT_BLOCKED},
        {"the notice of an audit-blocked POP3 mail", 0, 1, 4},
        {"masks, POP3", 2, 1, MASKED},
        {"masks, SMTP", 2, 0, MASKED},
    };
    SetOptions(1, 0);
    for (const Row& r : rows) {
        SetPolicies(r.flags ? std::vector<Policy>{} : std::vector<Policy>{{0x3, L"", L"", L"", 0, 1}});
        SetRules({{2, r.flags ? r.flags : 1, {L"secret"}}});
        check.failWrites = true;
        EXPECT_EQ(Filter(kPlain, r.type), r.status) << r.name;
        EXPECT_TRUE(check.WriteBackFailed()) << r.name;
        check.failWrites = false;
        EXPECT_EQ(Filter(kPlain, r.type), r.status) << r.name;
        EXPECT_FALSE(check.WriteBackFailed()) << r.name;
    }
    // A text with a NUL inside: what follows the NUL cannot be written back.
    SetPolicies({});
    SetRules({{2, 2, {L"secret"}}});
    const std::string withNul = std::string(kPlain) + std::string("more\0secret\r\n", 14);
    EXPECT_EQ(Filter(withNul, MAIL_TYPE_POP3), MASKED);
    EXPECT_TRUE(check.WriteBackFailed());
    EXPECT_EQ(File(), withNul + ".\r\n");
    // A file gone before the notice is written: nothing to write it from.
    SetPolicies({});
    SetRules({{2, 4, {L"secret"}}});
    Load(kPlain, 1);
    DeleteFileW(path.c_str());
    EXPECT_EQ(check.FilterMail(1), HIT_BLOCKED);
    EXPECT_TRUE(check.WriteBackFailed());
}

}  // namespace
