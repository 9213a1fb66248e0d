// The reference host's configuration: a table of files the checker must
// refuse with the right line, and files it must read into the right rules.
#include "tools/qlhost/HostConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qlhost;

namespace {

struct BadCase {
    const char* name;
    std::string text;
    const char* message;  // expected in the first error, after "<source>:"
};

TEST(HostConfig, ABrokenLineIsNamedWithItsNumberAndNothingLoads) {
    const std::string front = "[front.p]\nprotocol = pop3\nserver = 127.0.0.1:110\n";
    const std::vector<BadCase> cases = {
        {"unknown section", "[host]\n[hots]\n", "t.ini:2: unknown section [hots]"},
        {"unknown key", "[scan]\nenable = 1\nenabel = 1\n", "t.ini:3: unknown key 'enabel' in [scan]"},
        {"bad bool", "[scan]\nno-treat = maybe\n", "t.ini:2: no-treat = maybe: expected 0 or 1"},
        {"inline comment is not stripped", "[scan]\nenable = 1 ; on\n", "t.ini:2: enable = 1 ; on: expected 0 or 1"},
        {"report mode range", "[scan]\nreport-mode = 3\n", "t.ini:2: report-mode = 3: expected 0, 1 or 2"},
        {"key before section", "enable = 1\n", "t.ini:1: 'enable' comes before any [section]"},
        {"no equals sign", "[host]\ndry-run\n", "t.ini:2: expected key = value"},
        {"unclosed section", "[host\n", "t.ini:1: a section line must end with ]"},
        {"duplicate key", "[clamd]\ntimeout = 1\ntimeout = 2\n", "t.ini:3: 'timeout' given twice in [clamd]"},
        {"duplicate section", front + "[front.p]\n", "t.ini:4: section [front.p] appears twice"},
        {"bad address", "[clamd]\naddress = localhost\n", "t.ini:2: address = localhost: expected host:port"},
        {"port out of range", "[clamd]\naddress = 127.0.0.1:70000\n", "expected host:port"},
        {"front without server", "[front.x]\nprotocol = smtp\n", "t.ini:1: [front.x] needs server = host:port"},
        {"front protocol", "[front.x]\nprotocol = imap\nserver = a:1\n", "t.ini:2: protocol = imap: expected pop3, pop3s, smtp or smtps"},
        {"tls version", "[tls]\nmin-version = 1.1\n", "t.ini:2: min-version = 1.1: expected 1.2 or 1.3"},
        {"tls key without its certificate", "[tls]\nca-key = C:\\ca.key\n", "[tls] ca and ca-key go together"},
        {"audit action", "[audit.a]\naction = drop\n", "t.ini:2: action = drop: expected record or block"},
        {"audit types", "[audit.a]\ntypes = smtp,imap\n", "expected smtp, pop3 or smtp,pop3"},
        {"keywords without keyword", "[keywords.k]\naction = mask\n", "t.ini:1: [keywords.k] has no keyword = line"},
        {"keyword action", "[keywords.k]\nkeyword = x\naction = hide\n", "t.ini:3: action = hide: expected record, mask"},
        {"window hour", "[keywords.k]\nkeyword = x\nwindow = daily 25:00-26:00\n", "t.ini:3: window = daily 25:00-26:00"},
        {"window day", "[keywords.k]\nkeyword = x\nwindow = weekly mon,fun 09:00-17:00\n", "unknown day 'fun'"},
        {"period backwards", "[keywords.k]\nkeyword = x\nwindow = period 2026-02-01T00:00 2026-01-01T00:00\n",
         "the period ends before it starts"},
        {"not UTF-8", "[audit.a]\nsubject = caf\xE9\n", "t.ini: not UTF-8 text"},
    };
    for (const BadCase& c : cases) {
        HostConfig config;
        std::vector<std::string> errors;
        EXPECT_FALSE(LoadConfig(c.text, L"t.ini", {}, config, errors)) << c.name;
        ASSERT_FALSE(errors.empty()) << c.name;
        EXPECT_NE(errors[0].find(c.message), std::string::npos) << c.name << ": " << errors[0];
        EXPECT_TRUE(config.fronts.empty() && config.audits.empty()) << c.name;
    }
}

TEST(HostConfig, EveryProblemOfAFileIsListedOnce) {
    HostConfig config;
    std::vector<std::string> errors;
    EXPECT_FALSE(LoadConfig("[scan]\nenable = 2\n\n; fine\n[nope]\nx = 1\n[policy]\nregex = y\n", L"t.ini", {}, config,
                            errors));
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].rfind("t.ini:2:", 0), 0u);
    EXPECT_EQ(errors[1].rfind("t.ini:5:", 0), 0u);  // the keys of an unknown section are not reported again
    EXPECT_EQ(errors[2].rfind("t.ini:8:", 0), 0u);
}

TEST(HostConfig, TheEmbeddedDefaultIsSound) {
    HostConfig config;
    std::vector<std::string> errors;
    ASSERT_TRUE(LoadConfig(kDefaultConfig, L"default", {}, config, errors)) << (errors.empty() ? "" : errors[0]);
    // Plain POP3 and SMTP, POP3 and SMTP over TLS, and submission with STARTTLS.
    std::vector<std::pair<uint16_t, uint32_t>> ports;
    for (const FrontConfig& f : config.fronts) ports.push_back({f.wServerPort, f.dwMailType});
    const std::vector<std::pair<uint16_t, uint32_t>> want = {{110, 1}, {995, 2}, {25, 0}, {465, 3}, {587, 0}};
    EXPECT_EQ(ports, want);
    EXPECT_TRUE(config.tls.bEnabled);
    EXPECT_TRUE(config.tls.strCaCert.empty() && config.tls.strCaKey.empty());  // the host makes its own
    EXPECT_EQ(config.tls.dwMinVersion, 0x0303u);
    ASSERT_GE(config.audits.size(), 1u);
    EXPECT_EQ(config.audits[0].dwAction, 1u);
    ASSERT_EQ(config.keywords.size(), 1u);
    EXPECT_EQ(config.keywords[0].dwActionFlags, 2u);
}

TEST(HostConfig, ValuesAreReadAsWrittenWithOverridesOnTop) {
    // UTF-8 with its mark, a CR LF file, quotes, repeated keywords, each window kind.
    const std::string text =
        "\xEF\xBB\xBF; a comment\r\n"
        "[host]\r\nplugin = C:\\qlm\\qlmailmon.dll\r\nreport = out\\r.jsonl\r\ndry-run = yes\r\n"
        "[clamd]\r\naddress = clamd.example.net:3311\r\ntimeout = 2500\r\nretry = 0\r\n"
        "[scan]\r\nenable = 1\r\nreport-mode = 1\r\nreport-detail = 0\r\nno-treat = 1\r\noption1 = \"a b \"\r\n"
        "[policy]\r\nstate = 0\r\nkeywords = 1\r\nregex = 1\r\n"
        "[tls]\r\nca = C:\\pki\\ca.pem\r\nca-key = \"C:\\pki\\ca.key\"\r\nroots = C:\\pki\\roots.pem\r\nmin-version = 1.3\r\n"
        "[front.in]\r\nprotocol = POP3\r\nlisten = 10110\r\nserver = pop.example.net:995\r\n"
        "[audit.x]\r\ntypes = smtp\r\nsubject = Caf\xC3\xA9 *\r\nfrom = *@evil.test\r\nattachment = 1\r\naction = block\r\n"
        "[keywords.d]\r\nkeyword = \xE6\x9C\xBA\xE5\xAF\x86\r\nkeyword = a.*b\r\naction = mask,block\r\n"
        "window = daily 09:00-17:30\r\nforce = 1\r\n"
        "[keywords.w]\r\nkeyword = w\r\nwindow = weekly sun,sat 08:00-12:00\r\n"
        "[keywords.p]\r\nkeyword = p\r\nwindow = period 2026-01-01T00:00 2027-01-01T00:00\r\n";
    HostConfig c;
    std::vector<std::string> errors;
    ASSERT_TRUE(LoadConfig(text, L"t.ini", {L"front.in:listen=0", L"scan:no-treat = 0", L"front.out:protocol=smtps",
                                           L"front.out:server=127.0.0.1:465"},
                           c, errors))
        << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(c.strPlugin, L"C:\\qlm\\qlmailmon.dll");
    EXPECT_EQ(c.strReport, L"out\\r.jsonl");
    EXPECT_TRUE(c.bDryRun);
    EXPECT_EQ(c.strClamdHost, L"clamd.example.net");
    EXPECT_EQ(c.wClamdPort, 3311);
    EXPECT_EQ(c.dwClamdTimeoutMs, 2500u);
    EXPECT_EQ(c.dwClamdRetrySeconds, 0u);
    const uint32_t scan[4] = {1, 1, 0, 0};
    EXPECT_TRUE(std::equal(scan, scan + 4, c.dwScanSettings));
    EXPECT_EQ(c.strScanOption1, L"a b ");
    EXPECT_EQ(c.dwPolicyState, 0u);
    EXPECT_EQ(c.dwUseRegex, 1u);
    EXPECT_TRUE(c.tls.bEnabled);
    EXPECT_EQ(c.tls.strCaCert, L"C:\\pki\\ca.pem");
    EXPECT_EQ(c.tls.strCaKey, L"C:\\pki\\ca.key");
    EXPECT_EQ(c.tls.strRoots, L"C:\\pki\\roots.pem");
    EXPECT_EQ(c.tls.dwMinVersion, 0x0304u);
    ASSERT_EQ(c.fronts.size(), 2u);
    EXPECT_EQ(c.fronts[0].dwMailType, 1u);
    EXPECT_EQ(c.fronts[0].wListenPort, 0);
    EXPECT_EQ(c.fronts[0].strServerHost, L"pop.example.net");
    EXPECT_EQ(c.fronts[0].wServerPort, 995);
    EXPECT_EQ(c.fronts[1].dwMailType, 3u);
    ASSERT_EQ(c.audits.size(), 1u);
    EXPECT_EQ(c.audits[0].dwMailTypeMask, 1u);
    EXPECT_EQ(c.audits[0].strSubject, L"Caf\u00E9 *");
    EXPECT_EQ(c.audits[0].strFrom, L"*@evil.test");
    EXPECT_EQ(c.audits[0].dwNeedAttachment, 1u);
    EXPECT_EQ(c.audits[0].dwAction, 1u);
    ASSERT_EQ(c.keywords.size(), 3u);
    const KeywordConfig& d = c.keywords[0];
    ASSERT_EQ(d.vecKeywords.size(), 2u);
    EXPECT_EQ(d.vecKeywords[0], L"\u673A\u5BC6");
    EXPECT_EQ(d.vecKeywords[1], L"a.*b");
    EXPECT_EQ(d.dwActionFlags, 6u);
    EXPECT_EQ(d.dwForceActive, 1u);
    EXPECT_EQ(d.window.dwKind, 0u);
    EXPECT_EQ(d.window.dwEndHour * 60 + d.window.dwEndMinute, 17u * 60 + 30);
    EXPECT_EQ(c.keywords[1].window.dwKind, 1u);
    EXPECT_EQ(c.keywords[1].window.dwDayMask, 0x41u);
    EXPECT_EQ(c.keywords[2].window.dwKind, 2u);
    EXPECT_EQ(c.keywords[2].window.llStart, 1767225600);
    EXPECT_EQ(c.keywords[2].window.llEnd, 1798761600);
}

TEST(HostConfig, ABadOverrideIsRefusedLikeABadLine) {
    HostConfig c;
    std::vector<std::string> errors;
    EXPECT_FALSE(LoadConfig(kDefaultConfig, L"default", {L"scan:enable=1", L"scan:enable=on?"}, c, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("--set #2"), std::string::npos) << errors[0];
    EXPECT_FALSE(LoadConfig(kDefaultConfig, L"default", {L"nosuch:key=1"}, c, errors));
    EXPECT_FALSE(LoadConfig(kDefaultConfig, L"default", {L"front.new:protocol=pop3"}, c, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("needs server"), std::string::npos) << errors[0];
}

}  // namespace
