// bench_scan: the worker's check of one mail as it runs it (LoadMailInfo,
// then ScanAndKill with a scan service that finds nothing) beside the MIME
// parse alone of the same bytes in the same run; the peak memory of one
// check of a 1, 20 and 100 MB mail; and MD5 beside a plain C implementation
// and the platform's (CNG).
//
//   wine bench_scan.exe [--corpus DIR] [--rounds R]
//
// Throughput is the best of R rounds (default 3). The check reads or maps the
// mail file each time (from the system's cache); the parse alone works on bytes
// already in memory. Peak memory is measured in a child process per case,
// so that each case starts from the same baseline.
#include <windows.h>
#include <bcrypt.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "md5_plain.h"
#include "mime/MimeBody.h"
#include "mime/Md5.h"
#include "scan/MailFileCheck.h"
#include "tests/scan/LocalScanService.h"
#include "tests/scan/ScanTestUtil.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TestPaths.h"

namespace {

double Seconds(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Best(int rounds, const std::function<void()>& fn) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) best = std::min(best, Seconds(fn));
    return best;
}

// A mail of about size bytes: a short text part and one base64 attachment.
std::string MakeMail(size_t size) {
    return scantest::MailWithAttachment(
        size, "From: =?utf-8?B?SsO2cmc=?= <j@x.example>\r\nTo: t@x.example\r\nSubject: =?utf-8?Q?Bericht_K=C3=B6ln?=\r\n",
        "Please find the quarterly report attached; K\xc3\xb6ln office.\r\n",
        "Content-Disposition: attachment; filename=\"report.bin\"\r\n");
}

struct Checker {
    fakehost::FakeSite site;
    scantest::LocalScanService service;
    CMailFileCheck* check = new CMailFileCheck();
    Checker() {
        site.pScanService = static_cast<qlScan::IScanService*>(&service);
        check->SetSite(&site);
        const uint32_t settings[4] = {1, 1, 1, 1};
        check->SetScanSettings(settings);
    }
    void Run(const std::wstring& path) {
        check->ResetCheck();
        if (check->LoadMailInfo(path.c_str(), 1)) check->ScanAndKill(path.c_str());
        service.commands.clear();
    }
};

struct Input {
    std::wstring path;
    std::string bytes;
};

void Throughput(const char* name, const std::vector<Input>& inputs, int repeat, int rounds, Checker& checker) {
    double bytes = 0;
    for (const Input& in : inputs) bytes += static_cast<double>(in.bytes.size());
    bytes *= repeat;
    const double mails = static_cast<double>(inputs.size()) * repeat;
    const double check = Best(rounds, [&] {
        for (int i = 0; i < repeat; ++i)
            for (const Input& in : inputs) checker.Run(in.path);
    });
    const double parse = Best(rounds, [&] {
        for (int i = 0; i < repeat; ++i)
            for (const Input& in : inputs) {
                CMimeMessage m;
                m.Parse(in.bytes.data(), static_cast<int32_t>(in.bytes.size()));
            }
    });
    const double mib = bytes / (1024.0 * 1024.0);
    printf("| %s | %zu x %d | %.1f | %.0f | %.1f | %.0f | %.2f |\n", name, inputs.size(), repeat, mib / check,
           mails / check, mib / parse, mails / parse, check / parse);
}

double MiB(SIZE_T n) { return static_cast<double>(n) / (1024.0 * 1024.0); }

// In the child: one check (or one parse) of the file; prints the peaks.
int Child(const char* mode, const std::wstring& path) {
    Checker checker;
    PROCESS_MEMORY_COUNTERS before = {sizeof(before)};
    GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof(before));
    if (strcmp(mode, "check") == 0) {
        checker.Run(path);
        printf("loaded %d\n", checker.check->GetDocument() ? 1 : 0);
    } else {
        std::string bytes = fakehost::ReadFileBytes(path);
        CMimeMessage m;
        m.Parse(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    PROCESS_MEMORY_COUNTERS after = {sizeof(after)};
    GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof(after));
    printf("peak %.1f %.1f\n", MiB(before.WorkingSetSize), MiB(after.PeakWorkingSetSize));
    return 0;
}

std::string RunChild(const char* mode, const std::wstring& path) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring out = path + L".out";
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --child " + std::wstring(mode, mode + strlen(mode)) + L" \"" +
                       path + L"\"";
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si = {sizeof(si)};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = file;
    si.hStdError = file;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return "";
    WaitForSingleObject(pi.hProcess, 600000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(file);
    return fakehost::ReadFileBytes(out);
}

void PeakMemory(const std::wstring& dir) {
    printf("\n| mail | working set before (MiB) | check: peak | check: peak - before | parse alone: peak | "
           "parse alone: peak - before | loaded |\n|---|---:|---:|---:|---:|---:|---:|\n");
    for (int mb : {1, 20, 100}) {
        const std::wstring path = dir + L"\\peak-" + std::to_wstring(mb) + L".eml";
        const std::string mail = MakeMail(static_cast<size_t>(mb) << 20);
        fakehost::WriteFileBytes(path, mail);
        double c[2] = {}, p[2] = {};
        int loaded = -1;
        const std::string check = RunChild("check", path), parse = RunChild("parse", path);
        const char* at = strstr(check.c_str(), "loaded ");
        if (at) sscanf(at, "loaded %d", &loaded);
        at = strstr(check.c_str(), "peak ");
        if (at) sscanf(at, "peak %lf %lf", &c[0], &c[1]);
        at = strstr(parse.c_str(), "peak ");
        if (at) sscanf(at, "peak %lf %lf", &p[0], &p[1]);
        printf("| %d MB (%.1f MiB) | %.1f | %.1f | %.1f | %.1f | %.1f | %d |\n", mb, MiB(mail.size()), c[0], c[1],
               c[1] - c[0], p[1], p[1] - p[0], loaded);
        DeleteFileW(path.c_str());
    }
}

void Md5Speeds(int rounds) {
    std::vector<unsigned char> data(64u << 20);
    std::mt19937 rng(5);
    for (unsigned char& b : data) b = static_cast<unsigned char>(rng());
    uint8_t a[16], b[16], c[16] = {};
    const double tree = Best(rounds, [&] { Md5Digest(data.data(), data.size(), a); });
    const double plain = Best(rounds, [&] { Md5Plain(data.data(), data.size(), b); });
    double cng = 0;
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0) == 0) {
        cng = Best(rounds, [&] {
            BCRYPT_HASH_HANDLE h = nullptr;
            BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0);
            BCryptHashData(h, data.data(), static_cast<ULONG>(data.size()), 0);
            BCryptFinishHash(h, c, 16, 0);
            BCryptDestroyHash(h);
        });
        BCryptCloseAlgorithmProvider(alg, 0);
    }
    const double mib = MiB(data.size());
    printf("\n| MD5 of 64 MiB | MiB/s | same digest |\n|---|---:|---|\n");
    printf("| mime/Md5 (the tree's) | %.0f | - |\n", mib / tree);
    printf("| plain C (RFC 1321 as written) | %.0f | %s |\n", mib / plain, memcmp(a, b, 16) ? "NO" : "yes");
    if (cng > 0) printf("| CNG (bcrypt.dll) | %.0f | %s |\n", mib / cng, memcmp(a, c, 16) ? "NO" : "yes");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--child") == 0) {
        std::wstring path;
        for (const char* p = argv[3]; *p; ++p) path += static_cast<wchar_t>(static_cast<unsigned char>(*p));
        return Child(argv[2], path);
    }
    std::string corpus;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--corpus") == 0) corpus = argv[i + 1];
        if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
    }
    const std::wstring dir = fakehost::MakeScratchFolder(L"benchscan");
    Checker checker;

    printf("| input | mails x repeat | check MiB/s | check mails/s | parse alone MiB/s | parse alone mails/s | "
           "check / parse time |\n|---|---:|---:|---:|---:|---:|---:|\n");
    if (!corpus.empty()) {
        std::vector<Input> inputs;
        const std::wstring root = fakehost::HostPath(corpus.c_str());
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((root + L"\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = fd.cFileName;
                if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name.size() < 4 ||
                    name.compare(name.size() - 3, 3, L".md") == 0)
                    continue;
                inputs.push_back({root + L"\\" + name, fakehost::ReadFileBytes(root + L"\\" + name)});
            } while (FindNextFileW(h, &fd));
            FindClose(h);
        }
        Throughput("corpus", inputs, 10, rounds, checker);
    }
    const struct {
        const char* name;
        size_t size;
        int repeat;
    } sizes[] = {{"10 kB", 10000, 500}, {"1 MB", 1000000, 20}, {"20 MB", 20000000, 2}};
    for (const auto& s : sizes) {
        const std::wstring path = dir + L"\\gen-" + std::to_wstring(s.size) + L".eml";
        const std::string mail = MakeMail(s.size);
        fakehost::WriteFileBytes(path, mail);
        Throughput(s.name, {{path, mail}}, s.repeat, rounds, checker);
    }
    PeakMemory(dir);
    Md5Speeds(rounds);
    return 0;
}
