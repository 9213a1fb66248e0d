// qlhost: the reference host of qlmailmon.dll. It loads the plug-in as any
// host does, through the SDK header only, offers it a network filter (the
// redirecting fronts), a policy service (rules from the configuration) and a
// scan service (ClamAV's clamd), and runs until Ctrl-C.
//
//   qlhost [--config FILE] [--set section:key=value ...] [--check]
//
// --config  the INI file (without it, the embedded default)
// --set     changes one value after the file is read (repeatable)
// --check   checks the configuration and exits: 0 sound, 2 broken
//
// Reports: every report call as one JSON line in the report file, one line
// per mail on the console, and an HTML page beside the report file.
#include <winsock2.h>
#include <windows.h>

#include <tlhelp32.h>
#include <ws2tcpip.h>

#include <qlmailmon/qlmailmon.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tools/common/Owned.h"
#include "tools/fronts/MailFronts.h"
#include "tools/qlhost/HostConfig.h"
#include "tools/qlhost/HostServices.h"
#include "tools/qlhost/HostTls.h"
#include "tools/qlhost/MailReport.h"

using namespace qldk::qlcom;
using namespace qlhost;
using qltools::ComRef;

namespace {

// Set by the console handler (stop) and by wmain on its way out (done). They
// live as long as the process: a close event's handler may still wait on
// g_hDone while the process ends.
HANDLE g_hStop = nullptr;
HANDLE g_hDone = nullptr;
FILE* g_pLog = nullptr;
CRITICAL_SECTION g_csLog;

void Say(const std::string& line) {
    EnterCriticalSection(&g_csLog);
    SYSTEMTIME t;
    GetLocalTime(&t);
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%04u-%02u-%02u %02u:%02u:%02u ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond);
    printf("qlhost: %s\n", line.c_str());
    fflush(stdout);
    if (g_pLog) {
        fprintf(g_pLog, "%s%s\n", stamp, line.c_str());
        fflush(g_pLog);
    }
    LeaveCriticalSection(&g_csLog);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    SetEvent(g_hStop);
    // The system ends the process when a close event's handler returns: wait
    // for the orderly stop first (bounded).
    if (event == CTRL_CLOSE_EVENT) WaitForSingleObject(g_hDone, 20000);
    return TRUE;
}

std::set<DWORD> ThreadIds() {
    std::set<DWORD> ids;
    DWORD pid = GetCurrentProcessId();
    qltools::UniqueHandle snap = qltools::OwnHandle(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snap) return ids;
    THREADENTRY32 te = {};
    te.dwSize = sizeof(te);
    for (BOOL ok = Thread32First(snap.get(), &te); ok; ok = Thread32Next(snap.get(), &te))
        if (te.th32OwnerProcessID == pid) ids.insert(te.th32ThreadID);
    return ids;
}

std::wstring MailFolder() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + L"OruTemp\\MailMon";
}

int MailFilesLeft() {
    int n = 0;
    WIN32_FIND_DATAW fd;
    qltools::UniqueFind find = qltools::OwnFind(FindFirstFileW((MailFolder() + L"\\*").c_str(), &fd));
    if (!find) return 0;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++n;
    } while (FindNextFileW(find.get(), &fd));
    return n;
}

bool Resolve(const std::wstring& host, uint32_t& addrHostOrder) {
    addrinfo hints = {}, *found = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(ToUtf8(host).c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    addrHostOrder = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return true;
}

std::string Hex(HRESULT hr) {
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

// The rule records the plug-in reads, laid out as the SDK header gives them
// and kept alive here only for the duration of the calls.
void HandOverRules(const HostConfig& config, IMailMonHelp* help, IFwKeyWordRule* rule) {
    static const void* const kNoVtable[4] = {};  // the plug-in never calls the host's containers
    std::vector<MailPortPair> ports;
    for (const FrontConfig& f : config.fronts) ports.push_back({f.wServerPort, f.dwMailType});
    QlVector<MailPortPair> portVector = {ports.data(), ports.data() + ports.size(), ports.data() + ports.size()};
    help->SetMailPorts(&portVector);
    help->SetScanSettings(config.dwScanSettings);
    help->SetScanStrings(config.strScanOption1.c_str(), config.strScanOption2.c_str());

    std::vector<AuditPolicyRecord> audits;
    for (const AuditConfig& a : config.audits)
        audits.push_back({a.dwMailTypeMask, a.strSubject.c_str(), a.strFrom.c_str(), a.strTo.c_str(),
                          a.dwNeedAttachment, config.bDryRun ? 0u : a.dwAction});
    AuditPolicyBuffer auditBuffer = {kNoVtable, {audits.data(), audits.data() + audits.size(), audits.data() + audits.size()}};
    help->SetFilterRules(&auditBuffer);

    if (!rule) return;
    std::vector<std::vector<const wchar_t*>> words(config.keywords.size());
    std::vector<KeywordRuleRecord> records(config.keywords.size());
    for (size_t i = 0; i < config.keywords.size(); ++i) {
        const KeywordConfig& k = config.keywords[i];
        for (const std::wstring& w : k.vecKeywords) words[i].push_back(w.c_str());
        KeywordRuleRecord& r = records[i];
        r.dwCategoryMask = KEYWORD_RULE_CATEGORY_MAIL;
        r.Window.dwKind = k.window.dwKind;
        if (k.window.dwKind == KEYWORD_WINDOW_DAILY) r.Window.daily = {k.window.dwStartHour, k.window.dwStartMinute, k.window.dwEndHour, k.window.dwEndMinute};
        else if (k.window.dwKind == KEYWORD_WINDOW_WEEKLY)
            r.Window.weekly = {k.window.dwDayMask, k.window.dwStartHour, k.window.dwStartMinute, k.window.dwEndHour,
                               k.window.dwEndMinute};
        else r.Window.period = {k.window.llStart, k.window.llEnd};
        r.dwForceActive = k.dwForceActive;
        // A dry run records what a blocking rule finds, and blocks nothing.
        r.dwActionFlags = config.bDryRun ? (k.dwActionFlags & ~KEYWORD_FLAG_BLOCK) | KEYWORD_FLAG_RECORD : k.dwActionFlags;
        r.vecKeywords = {words[i].data(), words[i].data() + words[i].size(), words[i].data() + words[i].size()};
    }
    KeywordRuleStore store = {kNoVtable, KEYWORD_RULE_CATEGORY_MAIL, config.dwKeywordsEnabled, config.dwUseRegex,
                              {records.data(), records.data() + records.size(), records.data() + records.size()}};
    rule->SetKeywordRules(&store);
    KeywordOptions options = {config.dwKeywordsEnabled, config.dwUseRegex};
    rule->SetKeywordOptions(&options);
}

// TLS for the plug-in: the CA (made on first run in the data folder), the
// advice on trusting it, and the settings handed over. A plug-in without the
// TLS interface runs on with mail over TLS unchecked; a CA that cannot be
// had is a failed start.
bool StartTls(const HostConfig& config, const std::wstring& folder, IUnknown* plugin, HostCa& ca) {
    std::string error;
    if (config.tls.bEnabled) {
        if (!LoadOrMakeCa(config.tls, folder, ca, error)) {
            Say("TLS: " + error);
            return false;
        }
        Say(std::string("TLS: ") + (ca.bMadeNow ? "made the CA " : "the CA ") + ToUtf8(ca.strCertPath));
        Say("TLS: " + TrustAdvice(ca));
    }
    HRESULT hr = HandOverTls(plugin, config.tls, config.tls.bEnabled ? &ca : nullptr, error);
    if (hr == E_NOINTERFACE) {
        Say("TLS: " + error);
        return true;
    }
    if (FAILED(hr)) {
        Say("TLS: " + error);
        return false;
    }
    Say(config.tls.bEnabled ? std::string("TLS: on, from TLS ") + (config.tls.dwMinVersion == MAIL_TLS_VERSION_1_3 ? "1.3" : "1.2") +
                                  (config.tls.strRoots.empty() ? "" : "; extra roots " + ToUtf8(config.tls.strRoots))
                            : std::string("TLS: off (STLS and STARTTLS pass through unchecked)"));
    return true;
}

// The configuration file as it is on disk, watched while the host runs: on
// a change that reads soundly, the rules, scan settings, mail ports and TLS
// settings go to the plug-in at once; a broken file is reported and the
// rules in force stay. Fronts are opened at start only.
struct ConfigWatch {
    std::wstring strPath;                 // empty: the embedded default, never changes
    std::vector<std::wstring> overrides;
    FILETIME lastWrite = {};
    ULONGLONG nLastSize = 0;
    bool bKnown = false;
};

bool FileStamp(const std::wstring& path, FILETIME& time, ULONGLONG& size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    time = data.ftLastWriteTime;
    size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

void ReloadIfChanged(ConfigWatch& watch, HostConfig& config, CReportBook& book, CHostNetFilter& filter,
                     CHostPolicy& policy, IUnknown* plugin, const std::wstring& folder, HostCa& ca) {
    // A plug-in that registered no help object takes no rules.
    if (watch.strPath.empty() || !filter.Help()) return;
    FILETIME time;
    ULONGLONG size = 0;
    if (!FileStamp(watch.strPath, time, size)) return;
    bool changed = !watch.bKnown || CompareFileTime(&time, &watch.lastWrite) != 0 || size != watch.nLastSize;
    bool first = !watch.bKnown;
    watch.lastWrite = time;
    watch.nLastSize = size;
    watch.bKnown = true;
    if (first || !changed) return;
    std::string bytes;
    HostConfig fresh;
    std::vector<std::string> errors;
    if (!ReadFileBytes(watch.strPath.c_str(), bytes)) return;  // being written: the next look sees it whole
    if (!LoadConfig(bytes, watch.strPath, watch.overrides, fresh, errors)) {
        for (const std::string& e : errors) Say(e);
        Say("configuration changed but not taken: " + std::to_string(errors.size()) + " problem" +
            (errors.size() == 1 ? "" : "s") + "; the rules in force stay");
        return;
    }
    HandOverRules(fresh, filter.Help(), policy.Rule());
    std::map<uint16_t, uint32_t> portTypes;
    for (const FrontConfig& f : fresh.fronts) portTypes[f.wServerPort] = f.dwMailType;
    filter.SetProtocols(portTypes);
    book.SetRules(fresh);
    bool tlsChanged = fresh.tls.bEnabled != config.tls.bEnabled || fresh.tls.strCaCert != config.tls.strCaCert ||
                      fresh.tls.strCaKey != config.tls.strCaKey || fresh.tls.strRoots != config.tls.strRoots ||
                      fresh.tls.dwMinVersion != config.tls.dwMinVersion;
    if (tlsChanged) StartTls(fresh, folder, plugin, ca);
    bool frontsChanged = fresh.fronts.size() != config.fronts.size();
    for (size_t i = 0; !frontsChanged && i < fresh.fronts.size(); ++i)
        frontsChanged = fresh.fronts[i].wListenPort != config.fronts[i].wListenPort ||
                        fresh.fronts[i].strServerHost != config.fronts[i].strServerHost;
    Say("configuration " + ToUtf8(watch.strPath) + " taken again: " + std::to_string(fresh.audits.size()) +
        " audit policies, " + std::to_string(fresh.keywords.size()) + " keyword rules" +
        (tlsChanged ? ", TLS settings" : "") + (frontsChanged ? "; fronts change at the next start" : ""));
    // Fronts stay as they were opened.
    fresh.fronts = config.fronts;
    config = fresh;
}

// The file's stamp as it was read at start, so a change made while the
// plug-in starts is taken at the first look.
void RememberConfig(ConfigWatch& watch) {
    if (!watch.strPath.empty()) watch.bKnown = FileStamp(watch.strPath, watch.lastWrite, watch.nLastSize);
}

// Runs until Ctrl-C, looking at the configuration file once a second.
void RunUntilStopped(ConfigWatch& watch, HostConfig& config, CReportBook& book, CHostNetFilter& filter,
                     CHostPolicy& policy, IUnknown* plugin, const std::wstring& folder, HostCa& ca) {
    ReloadIfChanged(watch, config, book, filter, policy, plugin, folder, ca);
    while (WaitForSingleObject(g_hStop, 1000) == WAIT_TIMEOUT)
        ReloadIfChanged(watch, config, book, filter, policy, plugin, folder, ca);
}

int Usage() {
    fprintf(stderr, "usage: qlhost [--config FILE] [--set section:key=value ...] [--check]\n");
    return 2;
}

struct Options {
    std::wstring configPath;
    std::vector<std::wstring> overrides;
    bool checkOnly = false;
};

bool ParseArguments(int argc, wchar_t** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--config" && i + 1 < argc) options.configPath = argv[++i];
        else if (a == L"--set" && i + 1 < argc) options.overrides.push_back(argv[++i]);
        else if (a == L"--check") options.checkOnly = true;
        else return false;
    }
    return true;
}

// The configuration named by the options, or the embedded default; false
// (with every problem on stderr) when it cannot be read or is not sound.
bool ReadConfiguration(const Options& options, HostConfig& config, std::wstring& source) {
    std::string bytes = kDefaultConfig;
    source = L"(embedded default)";
    if (!options.configPath.empty()) {
        source = options.configPath;
        if (!ReadFileBytes(options.configPath.c_str(), bytes)) {
            fprintf(stderr, "qlhost: cannot read %s\n", ToUtf8(options.configPath).c_str());
            return false;
        }
    }
    std::vector<std::string> errors;
    if (!LoadConfig(bytes, source, options.overrides, config, errors)) {
        for (const std::string& e : errors) fprintf(stderr, "%s\n", e.c_str());
        fprintf(stderr, "qlhost: not started: %u problem%s in the configuration\n", static_cast<unsigned>(errors.size()),
                errors.size() == 1 ? "" : "s");
        return false;
    }
    return true;
}

// The host's data folder: the report's, where its log and its CA are kept.
std::wstring DataFolder(const HostConfig& config) {
    std::wstring folder = config.strReport;
    size_t slash = folder.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"" : folder.substr(0, slash + 1);
}

// The host log beside the report file, the stop and done events, Ctrl-C and
// Winsock.
void StartHostProcess(const HostConfig& config) {
    std::wstring folder = DataFolder(config);
    g_pLog = _wfopen((folder + L"qlhost.log").c_str(), L"ab");
    g_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
}

// The plug-in as a host holds it: the DLL and the two interfaces it runs by.
struct LoadedPlugin {
    qltools::UniqueLibrary dll;
    ComRef<IQlPlugin> plugin;
    ComRef<IQlPluginRun> run;
};

// Loads the DLL and goes through the host sequence up to Run.
HRESULT StartPlugin(const HostConfig& config, CHostSite& site, LoadedPlugin& loaded) {
    loaded.dll.reset(LoadLibraryW(config.strPlugin.c_str()));
    if (!loaded.dll) {
        Say("cannot load " + ToUtf8(config.strPlugin) + " (error " + std::to_string(GetLastError()) + ")");
        return E_FAIL;
    }
    auto getClassObject = reinterpret_cast<PFN_QlDllGetClassObject>(
        reinterpret_cast<void*>(GetProcAddress(loaded.dll.get(), "DllGetClassObject")));
    IQLClassFactory* rawFactory = nullptr;
    HRESULT hr = getClassObject
                     ? getClassObject(CLSID_MailMonitor, IID_IQLClassFactory, reinterpret_cast<void**>(&rawFactory))
                     : E_NOINTERFACE;
    ComRef<IQLClassFactory> factory(rawFactory);
    IQlPlugin* rawPlugin = nullptr;
    if (SUCCEEDED(hr) && factory)
        hr = factory->CreateInstanceWithSite(&site, nullptr, IID_IQlPlugin, reinterpret_cast<void**>(&rawPlugin));
    loaded.plugin.reset(rawPlugin);
    factory.reset();
    if (SUCCEEDED(hr) && !loaded.plugin) hr = E_POINTER;
    if (SUCCEEDED(hr)) hr = loaded.plugin->Init(nullptr);
    IQlPluginRun* rawRun = nullptr;
    if (SUCCEEDED(hr)) hr = loaded.plugin->QueryInterface(IID_IQlPluginRun, reinterpret_cast<void**>(&rawRun));
    loaded.run.reset(rawRun);
    if (SUCCEEDED(hr) && loaded.run) hr = loaded.run->Run();
    if (FAILED(hr)) Say("the plug-in did not start: " + Hex(hr));
    return hr;
}

// Gives the plug-in its ports and rules, then opens one front per server:
// mail may pass once the plug-in listens and has its rules.
HRESULT OpenFronts(const HostConfig& config, CHostNetFilter& filter, CHostPolicy& policy,
                   qlfronts::CMailFronts& fronts) {
    // A plug-in that registered no help object is given no rules and no fronts.
    if (!filter.Help()) return S_OK;
    HandOverRules(config, filter.Help(), policy.Rule());
    fronts.SetProcessLookup(true);
    for (const FrontConfig& f : config.fronts) {
        uint32_t addr = 0;
        if (!Resolve(f.strServerHost, addr)) {
            Say("front." + ToUtf8(f.strName) + ": cannot resolve " + ToUtf8(f.strServerHost));
            return E_FAIL;
        }
        uint16_t port = fronts.AddFront(addr, f.wServerPort, f.wListenPort);
        if (!port) {
            Say("front." + ToUtf8(f.strName) + ": cannot listen on 127.0.0.1:" + std::to_string(f.wListenPort) +
                " (Winsock error " + std::to_string(WSAGetLastError()) + ")");
            return E_FAIL;
        }
        static const char* const kKinds[] = {"SMTP", "POP3", "POP3S", "SMTPS"};
        Say("front." + ToUtf8(f.strName) + " " + (f.dwMailType < 4 ? kKinds[f.dwMailType] : "?") +
            " 127.0.0.1:" + std::to_string(port) + " -> " + ToUtf8(f.strServerHost) + ":" +
            std::to_string(f.wServerPort));
    }
    return S_OK;
}

// The end of the host sequence: Stop, Uninit, the last references, the DLL.
void StopPlugin(LoadedPlugin& loaded) {
    if (loaded.run) loaded.run->Stop();
    loaded.run.reset();
    if (loaded.plugin) loaded.plugin->Uninit();
    loaded.plugin.reset();
    loaded.dll.reset();
}

// What a clean stop leaves: no thread the plug-in started, every reference
// given back, no mail file. Says the summary line; false when anything is left.
bool ReportWhatIsLeft(const std::set<DWORD>& threadsBefore, CReportBook& book, CHostSite& site,
                      CHostNetFilter& filter, CHostPolicy& policy, CHostScanService& scan, CHostTlsReport& tlsReport,
                      bool frontsEnded) {
    int threadsLeft = 0;
    for (DWORD id : ThreadIds())
        if (!threadsBefore.count(id) && id != GetCurrentThreadId()) ++threadsLeft;
    // The console event's own thread is the system's, still running its handler.
    if (WaitForSingleObject(g_hStop, 0) == WAIT_OBJECT_0 && threadsLeft > 0) --threadsLeft;
    int filesLeft = MailFilesLeft();
    long objectsOut = g_nLiveObjects.load();
    bool refsBack = site.Refs() == 1 && filter.Refs() == 1 && policy.Refs() == 1 && scan.Refs() == 1 &&
                    tlsReport.Refs() == 1 && scan.OpenContexts() == 0 && objectsOut == 0;
    char line[512];
    snprintf(line, sizeof(line),
             "stopped: %d mails; threads left %d; references %s (site %ld, net filter %ld, policy %ld, scan "
             "service %ld, scan contexts %u, objects out %ld); mail files left %d%s",
             book.MailsSummed(), threadsLeft, refsBack ? "all given back" : "NOT ALL GIVEN BACK", site.Refs(),
             filter.Refs(), policy.Refs(), scan.Refs(), static_cast<unsigned>(scan.OpenContexts()), objectsOut,
             filesLeft, frontsEnded ? "" : "; the fronts did not end in time");
    Say(line);
    return threadsLeft == 0 && refsBack && filesLeft == 0 && frontsEnded;
}

// The plug-in at work between the fronts and the services until Ctrl-C:
// 0 after a clean run, 1 when it did not start, 3 when the stop left
// something behind.
int Serve(const HostConfig& config, const Options& options) {
    CReportBook book;
    if (!book.Open(config.strReport, config.bDryRun)) {
        Say("cannot open the report " + ToUtf8(config.strReport));
        return 1;
    }
    book.SetRules(config);
    qlfronts::CMailFronts fronts;
    CHostNetFilter filter(book, fronts);
    fronts.SetEvents(&filter);
    CHostPolicy policy(book, config.dwPolicyState);
    CHostScanService scan(config, book, filter, Say);
    CHostSite site(filter, policy, scan);
    CHostTlsReport tlsReport(book, Say);
    filter.SetTlsReport(&tlsReport);
    HostCa ca;
    const std::wstring folder = DataFolder(config);
    ConfigWatch watch;
    watch.strPath = options.configPath;
    watch.overrides = options.overrides;
    RememberConfig(watch);

    std::map<uint16_t, uint32_t> portTypes;
    for (const FrontConfig& f : config.fronts) portTypes[f.wServerPort] = f.dwMailType;
    filter.SetProtocols(portTypes);

    const std::set<DWORD> threadsBefore = ThreadIds();
    LoadedPlugin loaded;
    HRESULT hr = StartPlugin(config, site, loaded);
    if (SUCCEEDED(hr) && !StartTls(config, folder, loaded.plugin.get(), ca)) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = OpenFronts(config, filter, policy, fronts);
    int exitCode = 0;
    if (SUCCEEDED(hr)) {
        Say("ready: the plug-in listens on port " + std::to_string(filter.ListenPort()) + "; clamd " +
            ToUtf8(config.strClamdHost) + ":" + std::to_string(config.wClamdPort) + "; Ctrl-C stops");
        HostConfig live = config;
        RunUntilStopped(watch, live, book, filter, policy, loaded.plugin.get(), folder, ca);
        Say("stopping");
    } else {
        exitCode = 1;
    }

    // No new connection, and every relay ends, before the plug-in stops.
    bool frontsEnded = fronts.Stop(10000);
    StopPlugin(loaded);
    book.Close();
    bool clean = ReportWhatIsLeft(threadsBefore, book, site, filter, policy, scan, tlsReport, frontsEnded);
    if (exitCode == 0 && !clean) exitCode = 3;
    return exitCode;
}

// --check: what the configuration holds, once it has been found sound.
int SaySound(const HostConfig& config, const std::wstring& source) {
    printf("qlhost: %s is sound: %u fronts, %u audit policies, %u keyword rules\n", ToUtf8(source).c_str(),
           static_cast<unsigned>(config.fronts.size()), static_cast<unsigned>(config.audits.size()),
           static_cast<unsigned>(config.keywords.size()));
    return 0;
}

// Winsock and the log go; the done event lets a waiting close event's handler return.
void EndHostProcess() {
    WSACleanup();
    if (g_pLog) fclose(g_pLog);
    SetEvent(g_hDone);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
    InitializeCriticalSection(&g_csLog);
    Options options;
    if (!ParseArguments(argc, argv, options)) return Usage();
    HostConfig config;
    std::wstring source;
    if (!ReadConfiguration(options, config, source)) return 2;
    if (options.checkOnly) return SaySound(config, source);

    StartHostProcess(config);
    Say("configuration " + ToUtf8(source) + (config.bDryRun ? " (dry run: blocking rules only record)" : ""));
    const int exitCode = Serve(config, options);
    EndHostProcess();
    return exitCode;
}
