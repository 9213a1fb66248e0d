// mailhost: a host process for the end-to-end tests. It loads qlmailmon.dll
// the way a real host does (LoadLibraryW, DllGetClassObject,
// IQLClassFactory::CreateInstanceWithSite; nothing but the SDK header),
// starts it, tells it the mail ports, and puts a front listener before each
// server (tests/support/Redirector.h). It then obeys one command per line on
// stdin and answers on stdout:
//
//   mailhost <dll> <pop3|smtp|pop3s|smtps>:<port> ... [switches]
//   (<dll> "-" loads no plug-in: the fronts relay straight to the servers)
//   -> "TLSIF <1 when the plug-in has its TLS interface, else 0>",
//      "LISTEN <plug-in port>", "FRONT <index> <port>" per server, "READY"
//   STATS  -> waits (bounded) for the relays to end, then
//             "STATS handles=<n> threads=<n> relays=<n> accepted=<n> queries=<n> mailfiles=<n> ws=<n> peakws=<n>
//             relayfailed=<n> lastfailure=<client port/side/event/error or -> querymisses=<n> mapoverwrites=<n> portsretaken=<n>"
//   FILES  -> "FILE <name>" per file in the plug-in's mail folder, then "END"
//   FILTER <path> -> the policies, keyword rules and options of a filter file
//             (MailhostFilter.h) to the plug-in; "FILTERED" or "FAIL <reason>"
//   CALLS  -> "CALL <name(args)>" per host service call so far, then "END"
//   TLSFAILS -> "TLSFAIL <type>,<side>,<reason code>,<name>,<server port>,<reason>" per TLS failure the plug-in
//             reported (the calls' first fields), then "END"
//   TLS <ca cert> <ca key> <roots|-> [1.3]  -> IMailTlsConfig::SetTlsSettings with these files
//             (PEM or DER; the roots beside the system's); "TLS OK" or "FAIL <hr>"
//   TLS off -> TLS turned off; "TLS OK"
//   QUIT or end of input -> Stop, Uninit, Release; "STOPPED handles=<n> peakws=<n> unload=<hr>", "BYE"
//   Server kinds pop3s and smtps are ports of TLS from the first byte (mail types 2 and 3).
//
// TLS (on when a CA is given): tlsca=<CA certificate PEM> tlskey=<its key PEM>
//   tlsroots=<PEM of extra trusted roots> tlsmin=1.2|1.3
//
// A process out of handles:
//   HOLD [files] [leave <n>] -> makes sockets (or opens one file again and again) until the
//             system refuses one and holds them all but n: "HELD <n>"
//   RELEASE -> closes what HOLD holds: "RELEASED <n>"
//   MAP <source port> <front index> -> the network filter answers for a connection from
//             127.0.0.1:<source port> as one to that front's server, so a client can reach
//             the plug-in's port without a front (which would need handles of its own): "MAPPED"
//
// Virus scanning (the substitute scan service, tests/support/FakeScanService.h):
//   switches  scan=<enable>,<reportmode>,<reportdetail>,<notreat>   scan settings given after the mail ports
//             scansvc=absent                                         the site has no scan service
//   SCAN <enable>,<reportmode>,<reportdetail>,<notreat>  -> SetScanSettings, "OK"
//   SCANSVC absent|present                               -> "OK"
//   TREAT <outcome>|none   the removal command's TreatResult outcome, or none at all -> "OK"
//   SCANDELAY <ms>         the time each scan command takes from now on -> "OK"
//   HEARD  -> "HEARD <json>": the host calls, virus records and scan results since the last HEARD
//   SCANHOLD on|off  after each command the service keeps the mail file, which no one else may then
//                write, until its next command; off gives it back at once -> "OK"
//   The STOPPED line adds what the plug-in still holds of the scan service: scanrefs (its
//   reference count, 1 when all are given back), scancontexts (contexts not released) and
//   scanadvised (1 while a result sink is advised).
#include "tests/support/FakeHost.h"
#include "tests/support/FakeScanService.h"
#include "tests/support/Redirector.h"
#include "MailhostFilter.h"

#include <iphlpapi.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace qldk::qlcom;

namespace {

void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

std::wstring MailTempFolder() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + L"OruTemp";
}

std::vector<std::wstring> MailFiles() {
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((MailTempFolder() + L"\\MailMon\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(fd.cFileName);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return out;
}

// Open handles of this process (sockets included). Where the system gives no
// count (Wine answers 0), every handle value is tried instead.
DWORD HandleCount() {
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n != 0) return n;
    DWORD flags;
    for (ULONG_PTR v = 4; v < 0x40000; v += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) ++n;
    return n;
}

DWORD ThreadCount() {
    DWORD n = 0, pid = GetCurrentProcessId();
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 te = {};
    te.dwSize = sizeof(te);
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == pid) ++n;
    CloseHandle(snap);
    return n;
}

PROCESS_MEMORY_COUNTERS Memory() {
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof(pmc);
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc));
    return pmc;
}

int Fail(const char* what, HRESULT hr) {
    Say("FAIL %s hr=0x%08lx err=%lu", what, static_cast<unsigned long>(hr), GetLastError());
    return 1;
}

// The plug-in listens once its socket thread is up, which can be a while
// after Init in a fresh process (the first window of the process waits for
// the desktop). Watching the TCP table does not make a connection of its own.
bool WaitListening(uint16_t port, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    std::vector<char> buffer;
    for (;;) {
        DWORD size = 0;
        GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_BASIC_LISTENER, 0);
        buffer.resize(size + 4096);
        size = static_cast<DWORD>(buffer.size());
        if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_BASIC_LISTENER, 0) == NO_ERROR) {
            auto* table = reinterpret_cast<MIB_TCPTABLE*>(buffer.data());
            for (DWORD i = 0; i < table->dwNumEntries; ++i)
                if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) return true;
        }
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(20);
    }
}

bool OpenFronts(fakehost::Redirector& redirector, const std::vector<MailPortPair>& ports) {
    for (size_t i = 0; i < ports.size(); ++i) {
        fakehost::ConnectionRecord target;
        target.dwServerAddr = INADDR_LOOPBACK;
        target.wServerPort = static_cast<uint16_t>(ports[i].dwPort);
        target.dwProcessId = GetCurrentProcessId();
        target.strProcessPath = L"C:\\Program Files\\Mail Client\\client.exe";
        uint16_t front = redirector.AddFront(target);
        if (!front) return false;
        Say("FRONT %u %u", static_cast<unsigned>(i), front);
    }
    return true;
}

// ---- virus scanning ----

struct ScanSwitches {
    bool bAbsent = false;
    bool bSettings = false;
    uint32_t settings[SCAN_SETTING_COUNT] = {};
};

// "<enable>,<report mode>,<report detail>,<no treat>", the order of SCAN_SETTING_*.
bool ParseSettings(const char* text, uint32_t* settings) {
    unsigned v[SCAN_SETTING_COUNT];
    if (sscanf(text, "%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3]) != SCAN_SETTING_COUNT) return false;
    for (uint32_t i = 0; i < SCAN_SETTING_COUNT; ++i) settings[i] = v[i];
    return true;
}

// A switch of the scan settings or the scan service; false for any other argument.
bool TakeScanSwitch(const std::wstring& arg, ScanSwitches& out) {
    if (arg == L"scansvc=absent") return out.bAbsent = true;
    if (arg.compare(0, 5, L"scan=") == 0)
        return out.bSettings = ParseSettings(fakehost::Narrow(arg.c_str() + 5).c_str(), out.settings);
    return false;
}

// ---- TLS ----

// The host's CA (certificate and key, PEM files), the extra roots the plug-in
// trusts for servers, and the lowest protocol; TLS is on when a CA is given.
struct TlsSwitches {
    std::wstring strCaCert, strCaKey, strRoots;
    uint32_t dwMinProtocol = 0;  // 0: the plug-in's default
    bool On() const { return !strCaCert.empty(); }
};

bool TakeTlsSwitch(const std::wstring& arg, TlsSwitches& out) {
    auto value = [&](const wchar_t* name, std::wstring& into) {
        size_t n = wcslen(name);
        if (arg.compare(0, n, name) != 0) return false;
        into = arg.substr(n);
        return true;
    };
    if (value(L"tlsca=", out.strCaCert) || value(L"tlskey=", out.strCaKey) || value(L"tlsroots=", out.strRoots))
        return true;
    if (arg.compare(0, 7, L"tlsmin=") == 0) {
        out.dwMinProtocol = arg.substr(7) == L"1.3" ? MAIL_TLS_VERSION_1_3 : MAIL_TLS_VERSION_1_2;
        return true;
    }
    return false;
}

// Whether the plug-in offers its TLS interface at all.
bool HasTlsInterface(IQlPlugin* plugin) {
    IMailTlsConfig* tls = nullptr;
    if (FAILED(plugin->QueryInterface(IID_IMailTlsConfig, reinterpret_cast<void**>(&tls))) || !tls) return false;
    tls->Release();
    return true;
}

bool ReadWholeFile(const std::wstring& path, std::string& out) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buf[8192];
    DWORD got = 0;
    out.clear();
    while (ReadFile(h, buf, sizeof(buf), &got, nullptr) && got) out.append(buf, got);
    CloseHandle(h);
    return true;
}

// Hands the TLS settings to the plug-in; the reason when it cannot take them.
std::string TurnTlsOn(IQlPlugin* plugin, const TlsSwitches& sw) {
    std::string cert, key, roots;
    if (!ReadWholeFile(sw.strCaCert, cert) || !ReadWholeFile(sw.strCaKey, key) ||
        (!sw.strRoots.empty() && !ReadWholeFile(sw.strRoots, roots)))
        return "TLS: cannot read the CA, its key or the roots";
    IMailTlsConfig* tls = nullptr;
    if (FAILED(plugin->QueryInterface(IID_IMailTlsConfig, reinterpret_cast<void**>(&tls))) || !tls)
        return "TLS: the plug-in has no TLS interface";
    MailTlsSettings settings = {};
    settings.dwSize = sizeof(settings);
    settings.dwEnabled = 1;
    settings.dwMinVersion = sw.dwMinProtocol;
    settings.pCaCert = reinterpret_cast<const uint8_t*>(cert.data());
    settings.cbCaCert = static_cast<uint32_t>(cert.size());
    settings.pCaKey = reinterpret_cast<const uint8_t*>(key.data());
    settings.cbCaKey = static_cast<uint32_t>(key.size());
    settings.pExtraRoots = roots.empty() ? nullptr : reinterpret_cast<const uint8_t*>(roots.data());
    settings.cbExtraRoots = static_cast<uint32_t>(roots.size());
    HRESULT hr = tls->SetTlsSettings(&settings);
    tls->Release();
    if (FAILED(hr)) {
        char text[96];
        snprintf(text, sizeof(text), "TLS: SetTlsSettings refused the settings (0x%08lx)", static_cast<unsigned long>(hr));
        return text;
    }
    return "";
}

std::string Json(const std::wstring& text) {
    std::string out = "\"";
    for (unsigned char ch : fakehost::Narrow(text.c_str())) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

std::string Json(const std::string& text) {
    std::wstring wide(text.begin(), text.end());  // the call log is ASCII but for texts already in UTF-8
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n > 0) {
        wide.assign(n - 1, L'\0');
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], n);
    }
    return Json(wide);
}

std::wstring Field(const wchar_t* text, size_t capacity) { return std::wstring(text, wcsnlen(text, capacity)); }

// What the host heard since the last call, as one JSON object.
std::string HeardSince(fakehost::FakeSite& site) {
    static size_t s_calls = 0, s_viruses = 0, s_results = 0;
    std::string out = "{\"calls\":[";
    auto calls = site.log.Lines();
    for (size_t i = s_calls; i < calls.size(); ++i) out += (i > s_calls ? "," : "") + Json(calls[i]);
    s_calls = calls.size();
    out += "],\"virus\":[";
    auto viruses = site.netFilter.VirusRecords();
    for (size_t i = s_viruses; i < viruses.size(); ++i) {
        const VirusReportRecord& r = viruses[i];
        char nums[200];
        snprintf(nums, sizeof(nums), "\"kind\":%u,\"code\":%u,\"flags1\":%u,\"flags2\":%u,\"c\":%u,\"b\":%u,\"a\":%u,",
                 r.dwKind, r.dwVirusCode, r.dwFlags1, r.dwFlags2, r.dwTreatC, r.dwTreatB, r.dwTreatA);
        bool reservedZero = true;
        for (uint8_t b : r.reserved) reservedZero = reservedZero && b == 0;
        out += std::string(i > s_viruses ? "," : "") + "{" + nums + "\"name\":" + Json(Field(r.szVirusName, 260)) +
               ",\"process\":" + Json(Field(r.szProcessPath, 260)) +
               ",\"digest\":" + Json(Field(r.szAttachmentDigest, 260)) + ",\"from\":" + Json(Field(r.szFrom, 260)) +
               ",\"to\":" + Json(Field(r.szTo, 260)) + ",\"reserved_zero\":" + (reservedZero ? "true" : "false") + "}";
    }
    s_viruses = viruses.size();
    out += "],\"results\":[";
    auto results = site.netFilter.ScanResults();
    for (size_t i = s_results; i < results.size(); ++i) {
        const fakehost::ScanResultCall& r = results[i];
        char nums[120];
        snprintf(nums, sizeof(nums), "\"code\":%u,\"session\":%u,\"virus_code\":%u,", r.dwCode, r.dwSessionId,
                 r.dwVirusCode);
        out += std::string(i > s_results ? "," : "") + "{" + nums +
               "\"name\":" + (r.bNullName ? std::string("null") : Json(r.strVirusName)) +
               ",\"subject\":" + Json(r.strSubject) + ",\"from\":" + Json(r.strFrom) + ",\"to\":" + Json(r.strTo) + "}";
    }
    s_results = results.size();
    return out + "]}";
}

// One of the scan commands; false for any other line.
bool ServeScanCommand(const char* line, fakehost::FakeSite& site) {
    fakehost::FakeScanService& scan = site.scan();
    if (strncmp(line, "SCAN ", 5) == 0) {
        uint32_t settings[SCAN_SETTING_COUNT];
        IMailMonHelp* help = site.netFilter.Help();
        if (!ParseSettings(line + 5, settings) || !help) Say("FAIL SCAN");
        else Say(help->SetScanSettings(settings) == S_OK ? "OK" : "FAIL SetScanSettings");
    } else if (strncmp(line, "SCANSVC ", 8) == 0) {
        scan.m_bAbsent = strncmp(line + 8, "absent", 6) == 0;
        Say("OK");
    } else if (strncmp(line, "TREAT ", 6) == 0) {
        scan.m_bCallTreatResult = strncmp(line + 6, "none", 4) != 0;
        if (scan.m_bCallTreatResult) scan.m_dwOutcome = static_cast<uint32_t>(strtoul(line + 6, nullptr, 0));
        Say("OK");
    } else if (strncmp(line, "SCANHOLD ", 9) == 0) {
        scan.m_bHoldMailFile = strncmp(line + 9, "on", 2) == 0;
        if (!scan.m_bHoldMailFile) scan.ReleaseMailFile();
        Say("OK");
    } else if (strncmp(line, "SCANDELAY ", 10) == 0) {
        scan.m_dwCommandMs = static_cast<DWORD>(strtoul(line + 10, nullptr, 0));
        Say("OK");
    } else if (strncmp(line, "HEARD", 5) == 0) {
        Say("HEARD %s", HeardSince(site).c_str());
    } else {
        return false;
    }
    return true;
}

IQlPlugin* g_pPlugin = nullptr;

std::string ReadWholeFile(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// TLS <cert> <key> <roots|-> [1.3] | TLS off
void ServeTlsCommand(const char* args) {
    IMailTlsConfig* tls = nullptr;
    if (!g_pPlugin || FAILED(g_pPlugin->QueryInterface(IID_IMailTlsConfig, reinterpret_cast<void**>(&tls))) || !tls) {
        Say("FAIL no IMailTlsConfig");
        return;
    }
    char cert[MAX_PATH] = {}, key[MAX_PATH] = {}, roots[MAX_PATH] = {}, version[8] = {};
    MailTlsSettings settings = {};
    settings.dwSize = sizeof(settings);
    std::string certText, keyText, rootText;
    if (strncmp(args, "off", 3) != 0) {
        if (sscanf(args, "%259s %259s %259s %7s", cert, key, roots, version) < 3) {
            tls->Release();
            Say("FAIL usage");
            return;
        }
        certText = ReadWholeFile(cert);
        keyText = ReadWholeFile(key);
        if (strcmp(roots, "-") != 0) rootText = ReadWholeFile(roots);
        settings.dwEnabled = 1;
        settings.dwMinVersion = strcmp(version, "1.3") == 0 ? MAIL_TLS_VERSION_1_3 : MAIL_TLS_VERSION_1_2;
        settings.pCaCert = reinterpret_cast<const uint8_t*>(certText.data());
        settings.cbCaCert = static_cast<uint32_t>(certText.size());
        settings.pCaKey = reinterpret_cast<const uint8_t*>(keyText.data());
        settings.cbCaKey = static_cast<uint32_t>(keyText.size());
        settings.pExtraRoots = reinterpret_cast<const uint8_t*>(rootText.data());
        settings.cbExtraRoots = static_cast<uint32_t>(rootText.size());
    }
    HRESULT hr = tls->SetTlsSettings(&settings);
    tls->Release();
    if (FAILED(hr)) Say("FAIL 0x%08lx", static_cast<unsigned long>(hr));
    else Say("TLS OK");
}

// The handles HOLD took, until RELEASE.
std::vector<SOCKET> g_held;
std::vector<HANDLE> g_heldFiles;

std::wstring HoldFilePath() { return MailTempFolder() + L"\\hold.tmp"; }

void ReleaseHeld() {
    for (SOCKET s : g_held) closesocket(s);
    g_held.clear();
    for (HANDLE h : g_heldFiles) CloseHandle(h);
    if (!g_heldFiles.empty()) DeleteFileW(HoldFilePath().c_str());
    g_heldFiles.clear();
}

// One of the commands of a process out of handles; false for any other line.
bool ServeHandleCommand(const char* line, fakehost::FakeSite& site, const std::vector<MailPortPair>& ports) {
    if (strncmp(line, "HOLD", 4) == 0) {
        // A socket takes a handle (under Wine, a descriptor of the server
        // process); a file takes one in this process as well.
        if (strstr(line, "files")) {
            const std::wstring path = HoldFilePath();
            for (;;) {
                HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
                if (h == INVALID_HANDLE_VALUE) break;
                g_heldFiles.push_back(h);
            }
        } else {
            for (;;) {
                SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
                if (s == INVALID_SOCKET) break;
                g_held.push_back(s);
            }
        }
        // Some given back, for a load to run out of on its own.
        if (const char* leave = strstr(line, "leave ")) {
            for (long n = strtol(leave + 6, nullptr, 10); n > 0; --n) {
                if (!g_heldFiles.empty()) {
                    CloseHandle(g_heldFiles.back());
                    g_heldFiles.pop_back();
                } else if (!g_held.empty()) {
                    closesocket(g_held.back());
                    g_held.pop_back();
                }
            }
        }
        Say("HELD %u", static_cast<unsigned>(g_held.size() + g_heldFiles.size()));
    } else if (strncmp(line, "RELEASE", 7) == 0) {
        const size_t n = g_held.size() + g_heldFiles.size();
        ReleaseHeld();
        Say("RELEASED %u", static_cast<unsigned>(n));
    } else if (strncmp(line, "MAP ", 4) == 0) {
        unsigned port = 0, front = 0;
        if (sscanf(line + 4, "%u %u", &port, &front) != 2 || front >= ports.size() || port == 0 || port > 65535) {
            Say("FAIL MAP");
            return true;
        }
        fakehost::ConnectionRecord target;
        target.dwServerAddr = INADDR_LOOPBACK;
        target.wServerPort = static_cast<uint16_t>(ports[front].dwPort);
        target.dwProcessId = GetCurrentProcessId();
        target.strProcessPath = L"C:\\Program Files\\Mail Client\\client.exe";
        site.netFilter.MapConnection(htons(static_cast<u_short>(port)), target);
        Say("MAPPED");
    } else {
        return false;
    }
    return true;
}

void ServeCommands(fakehost::FakeSite& site, fakehost::Redirector& redirector, const std::vector<MailPortPair>& ports) {
    char line[1024];
    while (fgets(line, sizeof(line), stdin)) {
        if (ServeScanCommand(line, site)) continue;
        if (ServeHandleCommand(line, site, ports)) continue;
        if (strncmp(line, "TLS ", 4) == 0) {
            ServeTlsCommand(line + 4);
            continue;
        }
        if (strncmp(line, "STATS", 5) == 0) {
            bool idle = redirector.WaitIdle(20000);
            PROCESS_MEMORY_COUNTERS pmc = Memory();
            Say("STATS handles=%lu threads=%lu relays=%ld idle=%d accepted=%ld queries=%d mailfiles=%u ws=%lu "
                "peakws=%lu relayfailed=%ld lastfailure=%s querymisses=%ld mapoverwrites=%ld portsretaken=%ld",
                HandleCount(), ThreadCount(), redirector.ActiveRelays(), idle ? 1 : 0, redirector.Accepted(),
                site.log.Count("QueryConnection("), static_cast<unsigned>(MailFiles().size()),
                static_cast<unsigned long>(pmc.WorkingSetSize), static_cast<unsigned long>(pmc.PeakWorkingSetSize),
                redirector.Failed(), redirector.LastFailure().c_str(), site.netFilter.QueryMisses(),
                site.netFilter.MapOverwrites(), redirector.PortsRetaken());
        } else if (strncmp(line, "FILES", 5) == 0) {
            for (const auto& f : MailFiles()) Say("FILE %s", fakehost::Narrow(f.c_str()).c_str());
            Say("END");
        } else if (strncmp(line, "FILTER ", 7) == 0) {
            // FILTER <path>: the rules of a filter file -> "FILTERED" or "FAIL <reason>"
            std::string path(line + 7), error;
            while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
            if (ApplyFilterFile(site, std::wstring(path.begin(), path.end()), &error)) Say("FILTERED");
            else Say("FAIL %s", error.c_str());
        } else if (strncmp(line, "TLSFAILS", 8) == 0) {
            // TLSFAILS -> the ReportTlsFailure calls so far, their arguments after "TLSFAIL ", then "END"
            for (const auto& call : site.log.Lines())
                if (call.compare(0, 17, "ReportTlsFailure(") == 0)
                    Say("TLSFAIL %s", call.substr(17, call.size() - 18).c_str());
            Say("END");
        } else if (strncmp(line, "CALLS", 5) == 0) {
            // CALLS -> "CALL <name(args)>" per host call recorded so far, then "END"
            for (const auto& call : site.log.Lines()) Say("CALL %s", call.c_str());
            Say("END");
        } else if (strncmp(line, "QUIT", 4) == 0) {
            break;
        }
    }
}

int RunWithoutPlugin(fakehost::FakeSite& site, const std::vector<MailPortPair>& ports) {
    fakehost::Redirector redirector(site.netFilter);
    redirector.SetPluginPort(0);
    Say("LISTEN 0");
    if (!OpenFronts(redirector, ports)) return Fail("AddFront", HRESULT_FROM_WIN32(WSAGetLastError()));
    Say("READY");
    ServeCommands(site, redirector, ports);
    redirector.Stop();
    Say("STOPPED handles=%lu peakws=%lu", HandleCount(), static_cast<unsigned long>(Memory().PeakWorkingSetSize));
    Say("BYE");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        Say("FAIL usage: mailhost <dll> <pop3|smtp>:<port> ...");
        return 2;
    }
    std::vector<MailPortPair> ports;
    ScanSwitches scanSwitches;
    TlsSwitches tlsSwitches;
    for (int i = 2; i < argc; ++i) {
        std::wstring arg = argv[i];
        if (TakeScanSwitch(arg, scanSwitches) || TakeTlsSwitch(arg, tlsSwitches)) continue;
        size_t colon = arg.find(L':');
        if (colon == std::wstring::npos) return Fail("bad server argument", E_INVALIDARG);
        std::wstring kind = arg.substr(0, colon);
        uint32_t port = static_cast<uint32_t>(_wtoi(arg.c_str() + colon + 1));
        if (kind == L"pop3") ports.push_back({port, MAIL_TYPE_POP3});
        else if (kind == L"smtp") ports.push_back({port, MAIL_TYPE_SMTP});
        else if (kind == L"pop3s") ports.push_back({port, MAIL_TYPE_POP3_TLS});
        else if (kind == L"smtps") ports.push_back({port, MAIL_TYPE_SMTP_TLS});
        else return Fail("bad server kind", E_INVALIDARG);
    }

    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    // The plug-in writes its log only into a folder that exists when it loads.
    CreateDirectoryW(MailTempFolder().c_str(), nullptr);
    // A fresh log per run, so that what a test reads in it is this run's.
    DeleteFileW((MailTempFolder() + L"\\mailmon.log").c_str());

    DWORD handlesAtStart = HandleCount();
    fakehost::FakeSite site;
    site.scan().m_bAbsent = scanSwitches.bAbsent;
    if (wcscmp(argv[1], L"-") == 0) return RunWithoutPlugin(site, ports);
    HMODULE dll = LoadLibraryW(argv[1]);
    if (!dll) return Fail("LoadLibraryW", HRESULT_FROM_WIN32(GetLastError()));
    auto getClassObject = reinterpret_cast<PFN_QlDllGetClassObject>(reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
    auto canUnloadNow = reinterpret_cast<PFN_QlDllCanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(dll, "DllCanUnloadNow")));
    if (!getClassObject || !canUnloadNow) return Fail("GetProcAddress", E_FAIL);

    IQLClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(CLSID_MailMonitor, IID_IQLClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory) return Fail("DllGetClassObject", hr);
    IQlPlugin* plugin = nullptr;
    hr = factory->CreateInstanceWithSite(&site, nullptr, IID_IQlPlugin, reinterpret_cast<void**>(&plugin));
    if (FAILED(hr) || !plugin) return Fail("CreateInstanceWithSite", hr);
    IQlPluginRun* run = nullptr;
    hr = plugin->QueryInterface(IID_IQlPluginRun, reinterpret_cast<void**>(&run));
    if (FAILED(hr) || !run) return Fail("QueryInterface(IQlPluginRun)", hr);

    g_pPlugin = plugin;
    if (FAILED(hr = plugin->Init(nullptr))) return Fail("Init", hr);
    Say("TLSIF %d", HasTlsInterface(plugin) ? 1 : 0);
    if (tlsSwitches.On()) {
        std::string problem = TurnTlsOn(plugin, tlsSwitches);
        if (!problem.empty()) return Fail(problem.c_str(), E_NOINTERFACE);
    }
    if (FAILED(hr = run->Run())) return Fail("Run", hr);
    IMailMonHelp* help = site.netFilter.Help();
    uint16_t listenPort = static_cast<uint16_t>(site.netFilter.ListenPort());
    if (!help || !listenPort) return Fail("no IMailMonHelp or listening port after Init", E_UNEXPECTED);
    QlVector<MailPortPair> vec = {ports.data(), ports.data() + ports.size(), ports.data() + ports.size()};
    help->SetMailPorts(&vec);
    if (scanSwitches.bSettings) help->SetScanSettings(scanSwitches.settings);

    if (!WaitListening(listenPort, 30000)) return Fail("the plug-in does not listen", E_UNEXPECTED);
    fakehost::Redirector redirector(site.netFilter);
    redirector.SetPluginPort(listenPort);
    Say("LISTEN %u", listenPort);
    Say("TEMP %s", fakehost::Narrow(MailTempFolder().c_str()).c_str());
    if (!OpenFronts(redirector, ports)) return Fail("AddFront", HRESULT_FROM_WIN32(WSAGetLastError()));
    Say("READY");
    ServeCommands(site, redirector, ports);
    ReleaseHeld();

    redirector.Stop();
    hr = run->Stop();
    if (FAILED(hr)) Say("WARN Stop hr=0x%08lx", static_cast<unsigned long>(hr));
    hr = plugin->Uninit();
    if (FAILED(hr)) Say("WARN Uninit hr=0x%08lx", static_cast<unsigned long>(hr));
    run->Release();
    ULONG left = plugin->Release();
    factory->Release();
    HRESULT unload = canUnloadNow();
    PROCESS_MEMORY_COUNTERS pmc = Memory();
    Say("STOPPED handles=%lu start=%lu threads=%lu left=%lu mailfiles=%u peakws=%lu unload=0x%08lx scanrefs=%ld "
        "scancontexts=%ld scanadvised=%d",
        HandleCount(), handlesAtStart, ThreadCount(), left, static_cast<unsigned>(MailFiles().size()),
        static_cast<unsigned long>(pmc.PeakWorkingSetSize), static_cast<unsigned long>(unload),
        static_cast<long>(site.scan().RefCount()), static_cast<long>(site.scan().OpenContexts()),
        site.scan().Sink() ? 1 : 0);
    Say("BYE");
    return 0;
}
