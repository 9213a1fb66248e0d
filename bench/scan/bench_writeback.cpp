// bench_writeback: the filtering pass of a mail whose text holds a masking
// keyword, beside the load of the same mail: what writing the masks back
// costs, for mails of 100 kB, 1 MB and 20 MB (a text part and a base64
// attachment, which the write-back encodes again).
//
//   wine bench_writeback.exe [--rounds R]
//
// Each figure is the best of R rounds (default 3); every round writes the
// captured mail afresh, loads it and times the filtering pass alone.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scan/MailFileCheck.h"
#include "tests/scan/ScanTestUtil.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TestPaths.h"

namespace {

std::string MakeMail(size_t size) {
    return scantest::MailWithAttachment(size, "From: j@x.example\r\nTo: t@x.example\r\nSubject: plan\r\n",
                                        "The secret plan for the quarter; K\xc3\xb6ln office.\r\n") +
           ".\r\n";
}

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
    const std::wstring dir = fakehost::MakeScratchFolder(L"bench_writeback");
    fakehost::CallLog log;
    fakehost::FakePolicy policy{log};
    CMailFileCheck check;
    check.SetPolicyService(&policy);
    qldk::qlcom::KeywordOptions options = {1, 0};
    check.SetKeywordOptions(&options);
    const wchar_t* keywords[] = {L"secret"};
    qldk::qlcom::KeywordRuleRecord rule = {};
    rule.dwCategoryMask = 2;
    rule.Window.dwKind = 2;
    rule.Window.period.llStart = 0;
    rule.Window.period.llEnd = INT64_MAX;
    rule.dwActionFlags = 2;
    rule.vecKeywords = {keywords, keywords + 1, nullptr};
    qldk::qlcom::KeywordRuleStore store = {nullptr, 2, 1, 0, {&rule, &rule + 1, nullptr}};
    check.SetKeywordRules(&store);

    printf("| mail | load (ms) | filtering pass with the masks written (ms) |\n|---|---|---|\n");
    for (size_t size : {size_t(100) << 10, size_t(1) << 20, size_t(20) << 20}) {
        const std::string mail = MakeMail(size);
        const std::wstring path = dir + L"\\mail.eml";
        double load = 1e30, filter = 1e30;
        for (int r = 0; r < rounds; ++r) {
            fakehost::WriteFileBytes(path, mail);
            check.ResetCheck();
            const auto t0 = std::chrono::steady_clock::now();
            if (!check.LoadMailInfo(path.c_str(), 1)) return 1;
            const auto t1 = std::chrono::steady_clock::now();
            if (check.FilterMail(1) != 0x60) return 2;
            const auto t2 = std::chrono::steady_clock::now();
            load = std::min(load, Ms(t0, t1));
            filter = std::min(filter, Ms(t1, t2));
        }
        printf("| %zu kB | %.1f | %.1f |\n", size >> 10, load, filter);
    }
    return 0;
}
