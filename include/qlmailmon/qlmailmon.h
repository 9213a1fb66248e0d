// qlmailmon host SDK: everything that crosses between a host process and
// qlmailmon.dll. A host integrator compiles against this header only.
//
// Binary rules: i686, every interface method __stdcall with `this` first on the
// stack, HRESULT results, natural MS alignment (64-bit integers on 8), wchar_t
// 16-bit UTF-16. Strings cross as NUL-terminated `const wchar_t*`; a null
// pointer counts as the empty string. Interfaces are declared in slot order;
// reordering anything here breaks every host already built.
#ifndef QLMAILMON_QLMAILMON_H
#define QLMAILMON_QLMAILMON_H

#include <windows.h>
#include <unknwn.h>
#include <oaidl.h>

#include <cstddef>
#include <cstdint>

static_assert(sizeof(void*) == 4, "qlmailmon is a 32-bit plug-in: build the host for i686");
static_assert(sizeof(wchar_t) == 2, "qlmailmon strings are UTF-16");

#define QL_STDMETHOD(type, name) virtual type __stdcall name

namespace qldk {
namespace qlcom {

// A std::vector of the host's build as it lies in memory: the plug-in reads
// [first, last) and never writes or frees it.
template <class T>
struct QlVector {
    T* first;
    T* last;
    T* end_of_storage;
    std::size_t size() const { return first && last > first ? static_cast<std::size_t>(last - first) : 0; }
};

// ---- identities ------------------------------------------------------------
inline constexpr GUID IID_IQLClassFactory   = {0x6966E385, 0xDBFA, 0x4131, {0xA2, 0x9E, 0xD0, 0xE9, 0x46, 0x4F, 0x3F, 0x53}};
inline constexpr GUID IID_IQlPlugin         = {0x74252668, 0x870B, 0x4C27, {0xB6, 0x9D, 0xC6, 0xE1, 0x99, 0xC6, 0xD3, 0xD5}};
inline constexpr GUID IID_IQlPluginRun      = {0x24AE3325, 0x4FE1, 0x4C03, {0x87, 0x65, 0x6C, 0x3C, 0x96, 0x7D, 0x9D, 0x44}};
inline constexpr GUID IID_IPluginSite       = {0x50EAFCD5, 0xFF5B, 0x4744, {0x9C, 0x3C, 0x98, 0x0A, 0x52, 0x1A, 0x5D, 0xF3}};
inline constexpr GUID IID_INetFilterService = {0xDAC78053, 0x02BC, 0x4841, {0xB1, 0xB1, 0xA8, 0x76, 0x1E, 0xD4, 0x6F, 0x17}};
inline constexpr GUID IID_IPolicyService    = {0x39689485, 0x5A98, 0x4E61, {0xB1, 0x50, 0xAC, 0xA4, 0xFB, 0x97, 0xBB, 0x40}};
// Optional: the plug-in object's TLS settings, and the host's report of TLS failures.
inline constexpr GUID IID_IMailTlsConfig    = {0xEA1094E7, 0x79E2, 0x46BB, {0xBE, 0xFE, 0x94, 0xB2, 0x9E, 0xD7, 0x5B, 0x2D}};
inline constexpr GUID IID_IMailTlsReport    = {0xA1B2AFE8, 0x6D6C, 0x435F, {0xB8, 0xF2, 0x43, 0x8D, 0xDF, 0x7D, 0x62, 0xD8}};
// Service under which the host offers both the network filter and the policy service.
inline constexpr GUID SID_NetFilterService  = {0xD884F1E0, 0x8228, 0x4ACF, {0xB7, 0x5B, 0x0C, 0xCB, 0xC6, 0x58, 0x78, 0xDE}};

inline constexpr GUID CLSID_NullObject      = {0xE9678781, 0xA3CB, 0x46FB, {0x91, 0x21, 0x3E, 0xD2, 0x2C, 0x24, 0xCF, 0xAD}};
inline constexpr GUID CLSID_MailMonitor     = {0x59654626, 0xB6FF, 0x4BF8, {0x93, 0x4B, 0xE9, 0x04, 0x19, 0xF4, 0x77, 0x76}};

// Mail types, as the host gives them with each port. 0 and 1 are plain text
// (STARTTLS/STLS is taken over once TLS is on); 2 and 3 are TLS from the
// first byte (ports 995 and 465) and need TLS on: without it, and for any
// other value, a connection to the port is closed.
enum : uint32_t { MAIL_TYPE_SMTP = 0, MAIL_TYPE_POP3 = 1, MAIL_TYPE_POP3_TLS = 2, MAIL_TYPE_SMTP_TLS = 3 };

// TLS protocol versions, as on the wire.
enum : uint32_t { MAIL_TLS_VERSION_1_2 = 0x0303, MAIL_TLS_VERSION_1_3 = 0x0304 };

// Why a TLS connection failed (TlsFailureRecord::dwReason).
enum : uint32_t {
    MAIL_TLS_FAIL_UNTRUSTED = 1,     // the server's chain leads to no trusted root
    MAIL_TLS_FAIL_NAME = 2,          // the server's certificate is for another name
    MAIL_TLS_FAIL_EXPIRED = 3,       // a certificate of the chain is expired or not yet valid
    MAIL_TLS_FAIL_USAGE = 4,         // a key usage or purpose does not allow a TLS server
    MAIL_TLS_FAIL_HANDSHAKE = 5,     // the handshake failed otherwise (protocol, version, alert)
    MAIL_TLS_FAIL_CLIENT = 6,        // the mail client refused the plug-in's certificate (its alert)
    MAIL_TLS_FAIL_NOT_TLS = 7,       // plain text came where TLS was due
    MAIL_TLS_FAIL_CONNECTION = 8,    // the connection failed or broke during the TLS exchange
    MAIL_TLS_FAIL_NOT_CONFIGURED = 9 // TLS is off or has no CA, and the port needs it
};
// Which connection failed (TlsFailureRecord::dwSide).
enum : uint32_t { MAIL_TLS_SIDE_SERVER = 1, MAIL_TLS_SIDE_CLIENT = 2 };

// ---- records the host passes to the plug-in --------------------------------
struct MailPortPair {
    uint32_t dwPort;      // low 16 bits are the TCP port
    uint32_t dwMailType;  // MAIL_TYPE_*
};

struct AuditPolicyRecord {
    uint32_t dwMailTypeMask;   // bit (1 << mail type)
    const wchar_t* strSubject; // wildcard patterns, case-sensitive
    const wchar_t* strFrom;
    const wchar_t* strTo;
    uint32_t dwNeedAttachment;
    uint32_t dwAction;         // 0 record, otherwise block
};

struct AuditPolicyBuffer {
    const void* vtable;        // the host's; never called
    QlVector<AuditPolicyRecord> m_vecRules;
};

struct KeywordTimeWindow {
    uint32_t dwKind;
    union {
        struct { uint32_t dwStartHour, dwStartMinute, dwEndHour, dwEndMinute; } daily;
        struct { uint32_t dwDayMask, dwStartHour, dwStartMinute, dwEndHour, dwEndMinute; } weekly;
        struct { int64_t llStart, llEnd; } period;
    };
};

struct KeywordRuleRecord {
    uint32_t dwCategoryMask;
    KeywordTimeWindow Window;
    uint32_t dwForceActive;
    uint32_t dwActionFlags;
    QlVector<const wchar_t*> vecKeywords;
};

struct KeywordRuleStore {
    const void* vtable;        // the host's; never called
    uint32_t m_dwCategory;
    uint32_t m_dwEnabled;
    uint32_t m_dwUseRegex;
    QlVector<KeywordRuleRecord> m_vecRules;
};

struct KeywordOptions {
    uint32_t dwEnabled;        // keyword filtering runs only when exactly 1
    uint32_t dwUseRegex;
};

// The TLS settings the host hands over with IMailTlsConfig::SetTlsSettings.
// Certificates and keys are PEM (text, several certificates may follow each
// other) or DER (one item); lengths in bytes, a null pointer with length 0
// meaning none. The plug-in copies them during the call; it never logs the
// key or writes it anywhere.
struct MailTlsSettings {
    uint32_t dwSize;             // sizeof(MailTlsSettings)
    uint32_t dwEnabled;          // 1 on; 0 off (the other fields are then not read)
    uint32_t dwMinVersion;       // MAIL_TLS_VERSION_*; 0 means MAIL_TLS_VERSION_1_2
    const uint8_t* pCaCert;      // the CA that signs the certificates shown to mail clients
    uint32_t cbCaCert;
    const uint8_t* pCaKey;       // its private key, unencrypted (PKCS#8 or the key's own form)
    uint32_t cbCaKey;
    const uint8_t* pExtraRoots;  // roots trusted beside the system's ROOT store; may be none
    uint32_t cbExtraRoots;
};

// ---- records the plug-in passes to the host --------------------------------
// Pointers inside a record are valid only for the duration of the call.
struct ConnReportRecord {
    uint32_t dwServerPort;
    const wchar_t* pszLocalAddr;
    const wchar_t* pszServerAddr;
    const wchar_t* pszProcessPath;
    uint32_t dwProcessId;
    uint32_t dwSessionId;
};

struct KeywordHitRecord {
    const wchar_t* pszKeyword;
    uint32_t dwHit;            // 1
    const wchar_t* pszProcessPath;
    uint32_t dwProcessId;
    uint32_t dwSessionId;
};

struct KeywordSummaryRecord {
    const wchar_t* pszKeywords;  // hit keywords joined with ";"
    const wchar_t* pszFrom;
    const wchar_t* pszTo;
    const wchar_t* pszBody;
    const wchar_t* pszSubject;
    const wchar_t* pszCounts;    // hit counts in decimal joined with ";"
    uint32_t dwFlags;
    uint32_t dwIsPop3;
    const wchar_t* pszProcessPath;
    uint32_t dwProcessId;
    uint32_t dwSessionId;
};

// VirusReportRecord's constant fields.
enum : uint32_t {
    VIRUS_REPORT_KIND_MAIL = 101,        // dwKind
    VIRUS_REPORT_FLAGS = 0x20000000,     // dwFlags1 and dwFlags2
};

struct VirusReportRecord {
    uint32_t dwKind;             // VIRUS_REPORT_KIND_MAIL
    uint32_t dwVirusCode;
    uint32_t dwFlags1;           // VIRUS_REPORT_FLAGS
    uint32_t dwFlags2;           // VIRUS_REPORT_FLAGS
    wchar_t szVirusName[260];
    wchar_t szProcessPath[260];
    wchar_t szAttachmentDigest[260];
    wchar_t szFrom[260];
    wchar_t szTo[260];
    uint8_t reserved[256];
    uint32_t dwTreatC;
    uint32_t dwTreatB;
    uint32_t dwTreatA;
};

// A TLS connection of a session failed (IMailTlsReport). Strings are valid
// only for the duration of the call.
struct TlsFailureRecord {
    uint32_t dwSize;             // sizeof(TlsFailureRecord)
    uint32_t dwMailType;         // MAIL_TYPE_* of the port
    uint32_t dwSide;             // MAIL_TLS_SIDE_*
    uint32_t dwReason;           // MAIL_TLS_FAIL_*
    const wchar_t* pszReason;    // the reason as the log line and the client's reply name it
    const wchar_t* pszServerName;  // the name checked against the server (SNI), else its address
    const ConnReportRecord* pConn;
};

// ---- interfaces offered by the plug-in -------------------------------------

// The framework's class factory. Thread-safe reference counting only.
struct IQLClassFactory : public IClassFactory {
    QL_STDMETHOD(HRESULT, CreateInstanceWithSite)(IUnknown* host, IUnknown* outer, REFIID riid, void** ppv) = 0;
    QL_STDMETHOD(GUID*, GetClassId)(GUID* out, uint32_t index) = 0;  // index < GetClassCount()
    QL_STDMETHOD(uint32_t, GetClassCount)() = 0;
    QL_STDMETHOD(const wchar_t*, GetClassName)(REFGUID clsid) = 0;   // never null
    QL_STDMETHOD(HRESULT, Initialize)(IUnknown* host, IUnknown* outer) = 0;
    QL_STDMETHOD(HRESULT, Uninitialize)(void* reserved) = 0;
};

// IQlPlugin::GetRunState.
enum : uint32_t { PLUGIN_STATE_RUNNING = 1, PLUGIN_STATE_STOPPED = 2 };

// The plug-in object's primary interface. The host calls Init, Uninit, Run and
// Stop from one thread at a time, in that order.
struct IQlPlugin : public IUnknown {
    QL_STDMETHOD(HRESULT, Init)(void* reserved) = 0;
    QL_STDMETHOD(HRESULT, Uninit)() = 0;
    QL_STDMETHOD(HRESULT, Initialize)(IUnknown* host, IUnknown* outer) = 0;
    QL_STDMETHOD(HRESULT, GetRunState)(uint32_t* state) = 0;  // PLUGIN_STATE_*
    QL_STDMETHOD(HRESULT, SetRunning)() = 0;
    QL_STDMETHOD(HRESULT, SetStopped)() = 0;
};

struct IQlPluginRun : public IUnknown {
    QL_STDMETHOD(HRESULT, Run)() = 0;
    QL_STDMETHOD(HRESULT, Stop)() = 0;   // returns once both plug-in threads have ended
};

// Handed to the network filter by Init; called on host threads. No IUnknown.
// Every operation returns S_OK; the plug-in copies what it needs during the call.
struct IMailMonHelp {
    QL_STDMETHOD(HRESULT, SetFilterRules)(const AuditPolicyBuffer* rules) = 0;
    QL_STDMETHOD(HRESULT, SetMailPorts)(const QlVector<MailPortPair>* ports) = 0;
    QL_STDMETHOD(HRESULT, SetScanSettings)(const uint32_t* settings) = 0;  // four values
    QL_STDMETHOD(HRESULT, SetScanStrings)(const wchar_t* first, const wchar_t* second) = 0;
};

// IFwKeyWordRule::GetRuleCategory of the mail monitor's keyword rules.
enum : uint32_t { KEYWORD_RULE_CATEGORY_MAIL = 2 };

// Handed to the policy service by Init; called on host threads. No IUnknown.
struct IFwKeyWordRule {
    QL_STDMETHOD(uint32_t, GetRuleCategory)() = 0;  // KEYWORD_RULE_CATEGORY_MAIL
    QL_STDMETHOD(HRESULT, SetKeywordRules)(const KeywordRuleStore* rules) = 0;
    QL_STDMETHOD(HRESULT, SetKeywordOptions)(const KeywordOptions* options) = 0;
protected:
    // Last slot; the host never calls it.
    virtual ~IFwKeyWordRule() {}
};

// Optional interface of the plug-in object (QueryInterface with
// IID_IMailTlsConfig), callable from any host thread after Init. TLS is off
// until the first successful SetTlsSettings. A call applies to sessions that
// begin after it; sessions under way keep what they began with.
struct IMailTlsConfig : public IUnknown {
    // S_OK: taken. E_POINTER: null; E_INVALIDARG: a size or version it does
    // not know, or enabled without a CA certificate and key that parse and
    // belong together; the settings in force then stay as they were.
    QL_STDMETHOD(HRESULT, SetTlsSettings)(const MailTlsSettings* settings) = 0;
    // 1 while TLS is on.
    QL_STDMETHOD(HRESULT, GetTlsEnabled)(uint32_t* enabled) = 0;
};

// ---- interfaces offered by the host -----------------------------------------
struct IPluginSite : public IUnknown {
    QL_STDMETHOD(HRESULT, Reserved3)() = 0;  // host-private, never called
    QL_STDMETHOD(HRESULT, Reserved4)() = 0;
    QL_STDMETHOD(HRESULT, Reserved5)() = 0;
    // The IID travels by value (16 bytes on the stack).
    QL_STDMETHOD(HRESULT, GetService)(REFGUID service, GUID iid, void** out) = 0;
};

// INetFilterService::ReportScanResult's code.
enum : uint32_t {
    SCAN_RESULT_REMOVED = 0,          // the virus was removed (treatment outcome SCAN_TREAT_REMOVED)
    SCAN_RESULT_REMOVAL_FAILED = 1,   // its removal was requested and failed
    SCAN_RESULT_KEPT = 0xFE,          // a virus was found, its removal was not requested
    SCAN_RESULT_SCANNED = 0xFF,       // the mail was scanned; no result of a virus
};

// INetFilterService::ReportFilterEvent's action.
enum : uint32_t {
    FILTER_ACTION_RECORDED = 1,       // an audit policy recorded the mail
    FILTER_ACTION_BLOCKED = 2,        // an audit policy or a keyword blocked it
};

struct INetFilterService : public IUnknown {
    QL_STDMETHOD(HRESULT, RegisterMailMonHelp)(IMailMonHelp* help) = 0;  // null unregisters
    QL_STDMETHOD(HRESULT, SetListenPort)(uint32_t port) = 0;
    // srcPort as accepted (network order); outputs in host order.
    QL_STDMETHOD(HRESULT, QueryConnection)(uint32_t srcPort, uint32_t* serverAddr, uint16_t* serverPort,
                                           uint32_t* processId, wchar_t* path, uint32_t capacity) = 0;
    QL_STDMETHOD(HRESULT, ReportFilterEvent)(uint32_t mailType, const wchar_t* subject, const wchar_t* from,
                                             const wchar_t* to, const wchar_t* body, const wchar_t* attachments,
                                             uint32_t action, const ConnReportRecord* conn) = 0;
    QL_STDMETHOD(HRESULT, ReportVirusRecord)(const VirusReportRecord* record) = 0;
    QL_STDMETHOD(HRESULT, ReportScanResult)(uint32_t code, uint32_t sessionId, uint32_t virusCode,
                                            const wchar_t* virusName, const wchar_t* subject,
                                            const wchar_t* from, const wchar_t* to) = 0;
};

// Optional: the network filter object's QueryInterface(IID_IMailTlsReport),
// asked once by Init. Called on the plug-in's socket thread, once per failed
// TLS connection: answer at once and do not call back into the plug-in.
// Results are not examined.
struct IMailTlsReport : public IUnknown {
    QL_STDMETHOD(HRESULT, ReportTlsFailure)(const TlsFailureRecord* record) = 0;
};

struct IPolicyService : public IUnknown {
    QL_STDMETHOD(uint32_t, GetPolicyState)() = 0;
    QL_STDMETHOD(HRESULT, RegisterKeywordRule)(IFwKeyWordRule* rule) = 0;  // null unregisters
    QL_STDMETHOD(HRESULT, ReportKeywordSummary)(IFwKeyWordRule* rule, const KeywordSummaryRecord* summary) = 0;
    QL_STDMETHOD(HRESULT, ReportKeywordHit)(IFwKeyWordRule* rule, const KeywordHitRecord* hit) = 0;
};

}  // namespace qlcom
}  // namespace qldk

namespace qlScan {

inline constexpr GUID SID_ScanService     = {0xBF69E93D, 0xC5C6, 0x4BF5, {0x9C, 0xFB, 0x9D, 0xF7, 0x4A, 0xA1, 0x06, 0xD4}};
inline constexpr GUID IID_IScanService    = {0x28520093, 0xD9DB, 0x4519, {0xBA, 0xEF, 0x62, 0xDD, 0x22, 0xD6, 0x66, 0xEA}};
inline constexpr GUID IID_IScanOptions    = {0x2FADA208, 0xC22C, 0x45DC, {0x83, 0x78, 0x3E, 0x92, 0xE8, 0xE9, 0x7D, 0x96}};
inline constexpr GUID IID_IScanResult     = {0x4BABB5DB, 0x0356, 0x438E, {0x88, 0x2B, 0x6F, 0x4F, 0xF3, 0xBF, 0x95, 0x3E}};
inline constexpr GUID IID_IThreatDatabase = {0x118626E0, 0xDF66, 0x477D, {0xAD, 0x66, 0xBD, 0xCD, 0xDC, 0xD4, 0x8F, 0x08}};
inline constexpr GUID IID_IThreatEntry    = {0x4CF045F2, 0xD5F3, 0x4C56, {0xB4, 0xD6, 0x67, 0x9E, 0x88, 0xFA, 0x37, 0x2C}};

// Scan command codes.
enum : uint32_t {
    SCAN_CMD_SCAN = 0x02010000,
    SCAN_CMD_TREAT_REMOVE = 0x02020012,
    SCAN_CMD_TREAT_NONE = 0x02020001,
};

// Kinds of ScanEventRecord (dwKind).
enum : uint32_t {
    SCAN_EVENT_VIRUS_FOUND = 1,      // an infected object: pszObject names it, dwCode is the virus's code
    SCAN_EVENT_OTHER_2 = 2,          // 2, 3 and 5: noted by the plug-in, nothing acts on them
    SCAN_EVENT_OTHER_3 = 3,
    SCAN_EVENT_TREAT_CONTEXT = 4,    // dwCode goes back as ScanCommand::dwTreatContext of the treatments
    SCAN_EVENT_OTHER_5 = 5,
};

// The plug-in as a client of the scan service (ScanClientRecord, ScanCommand).
enum : uint32_t {
    SCAN_CLIENT_KIND_MAIL = 101,     // dwClientKind
    SCAN_CLIENT_RECORD_VERSION = 1,  // ScanClientRecord::dwVersion
};

// TreatResultRecord::dwOutcome of a removal that succeeded; any other value failed.
enum : uint32_t { SCAN_TREAT_REMOVED = 1 };

// IThreatDatabase::GetThreatEntry and the entry it gives.
enum : uint32_t {
    THREAT_ENTRY_FOUND = 0,          // GetThreatEntry's result when the entry exists
    THREAT_ENTRY_SIZE = 216,         // GetThreatEntry's size argument
    THREAT_ENTRY_A_OFFSET = 84,      // the three values of GetEntryData's bytes
    THREAT_ENTRY_B_OFFSET = 88,
    THREAT_ENTRY_C_OFFSET = 120,
    THREAT_ENTRY_TEXTS = 4,          // GetEntryText indexes 0 to 3
    THREAT_ENTRY_TREATMENT_TEXT = 1,    // the GetEntryText index a treatment record keeps
    THREAT_ENTRY_TEXT_CAPACITY = 4096,  // wide characters
};

struct ScanClientRecord {
    uint32_t dwSize;          // 48
    uint32_t dwVersion;       // SCAN_CLIENT_RECORD_VERSION
    uint32_t reserved1[5];
    uint32_t dwClientKind;    // SCAN_CLIENT_KIND_MAIL
    uint32_t dwProcessId;
    uint32_t dwSessionId;
    uint32_t reserved2[2];
};

struct ScanCommand {
    uint32_t reserved0;
    uint32_t dwCommand;       // SCAN_CMD_*
    uint32_t reserved8;
    uint32_t reserved12;
    uint32_t dwTreatContext;  // treatment commands: code of the last SCAN_EVENT_TREAT_CONTEXT event
    uint32_t dwClientKind;    // SCAN_CLIENT_KIND_MAIL
    uint32_t reserved24;
    const wchar_t* pszPath;
    uint32_t reserved32;
};

struct ScanEventRecord {
    uint32_t reserved0[2];
    uint32_t dwKind;          // +8, SCAN_EVENT_*
    uint32_t reserved12;
    uint32_t dwCode;          // +16
    uint8_t reserved20[148];
    const wchar_t* pszObject; // +168, nested objects joined with ">"
};

struct TreatResultRecord {
    uint32_t reserved0[2];
    uint32_t dwThreatId;      // +8
    uint32_t reserved12;
    uint32_t dwOutcome;       // +16, SCAN_TREAT_REMOVED or a failure
};

// Implemented by the plug-in; the scan service calls it on the thread that
// submitted a command, before SubmitCommand returns.
struct IScanResult : public IUnknown {
    QL_STDMETHOD(HRESULT, OnScanEvent)(const ScanEventRecord* event) = 0;
    QL_STDMETHOD(HRESULT, OnScanNotify)(uint32_t a, uint32_t b) = 0;
    QL_STDMETHOD(HRESULT, TreatResult)(const TreatResultRecord* result) = 0;
};

// QueryInterface answers IScanOptions and IServiceProvider.
struct IScanContext : public IUnknown {
    QL_STDMETHOD(HRESULT, Advise)(IScanResult* sink, uint32_t* cookie) = 0;
    QL_STDMETHOD(HRESULT, Unadvise)(uint32_t cookie) = 0;
    // Synchronous: returns when the command is over.
    QL_STDMETHOD(HRESULT, SubmitCommand)(uint32_t cookie, ScanCommand* command) = 0;
};

struct IScanService : public IUnknown {
    QL_STDMETHOD(IScanContext*, CreateScanContext)(const wchar_t* clientName, const ScanClientRecord* client,
                                                   uint32_t reserved) = 0;  // null on failure
    QL_STDMETHOD(HRESULT, ReleaseScanContext)(const wchar_t* clientName) = 0;
};

struct IScanOptions : public IUnknown {
    QL_STDMETHOD(HRESULT, SetOptionStrings)(const wchar_t* first, const wchar_t* second) = 0;
};

// From the context's IServiceProvider, QueryService(GUID_NULL, GUID_NULL).
// "db" comes back as VT_UNKNOWN; the caller releases punkVal.
struct IScanValueReader : public IUnknown {
    QL_STDMETHOD(HRESULT, GetValue)(const wchar_t* name, VARIANT* out, uint32_t flags) = 0;
};

struct IThreatEntry : public IUnknown {
    QL_STDMETHOD(HRESULT, GetEntryData)(const uint8_t** data) = 0;  // >= 124 bytes; a, b, c at THREAT_ENTRY_*_OFFSET
    QL_STDMETHOD(HRESULT, GetEntryText)(uint32_t index, wchar_t* buffer, uint32_t capacity) = 0;
};

struct IThreatDatabase : public IUnknown {
    QL_STDMETHOD(HRESULT, GetThreatEntry)(uint32_t threatId, IUnknown** entry, uint32_t size) = 0;  // THREAT_ENTRY_FOUND
};

}  // namespace qlScan

// ---- layout checks -------------------------------------------------------------
namespace qldk { namespace qlcom { namespace layout_checks {
static_assert(sizeof(QlVector<int>) == 12);
static_assert(sizeof(MailPortPair) == 8);
static_assert(sizeof(AuditPolicyRecord) == 24);
static_assert(offsetof(AuditPolicyBuffer, m_vecRules) == 4);
static_assert(sizeof(KeywordTimeWindow) == 32);
static_assert(offsetof(KeywordTimeWindow, daily) == 8);
static_assert(offsetof(KeywordRuleRecord, Window) == 8);
static_assert(offsetof(KeywordRuleRecord, dwForceActive) == 40);
static_assert(offsetof(KeywordRuleRecord, dwActionFlags) == 44);
static_assert(offsetof(KeywordRuleRecord, vecKeywords) == 48);
static_assert(sizeof(KeywordRuleRecord) == 64);
static_assert(offsetof(KeywordRuleStore, m_dwCategory) == 4);
static_assert(offsetof(KeywordRuleStore, m_vecRules) == 16);
static_assert(sizeof(KeywordOptions) == 8);
static_assert(sizeof(ConnReportRecord) == 24);
static_assert(sizeof(KeywordHitRecord) == 20);
static_assert(sizeof(KeywordSummaryRecord) == 44);
static_assert(offsetof(VirusReportRecord, szVirusName) == 16);
static_assert(offsetof(VirusReportRecord, szProcessPath) == 536);
static_assert(offsetof(VirusReportRecord, szAttachmentDigest) == 1056);
static_assert(offsetof(VirusReportRecord, szFrom) == 1576);
static_assert(offsetof(VirusReportRecord, szTo) == 2096);
static_assert(offsetof(VirusReportRecord, reserved) == 2616);
static_assert(offsetof(VirusReportRecord, dwTreatC) == 2872);
static_assert(offsetof(VirusReportRecord, dwTreatA) == 2880);
static_assert(sizeof(VirusReportRecord) == 2884);
static_assert(sizeof(MailTlsSettings) == 36);
static_assert(offsetof(MailTlsSettings, pCaCert) == 12);
static_assert(offsetof(MailTlsSettings, pCaKey) == 20);
static_assert(offsetof(MailTlsSettings, pExtraRoots) == 28);
static_assert(sizeof(TlsFailureRecord) == 28);
static_assert(offsetof(TlsFailureRecord, pszReason) == 16);
static_assert(offsetof(TlsFailureRecord, pConn) == 24);
}}}
namespace qlScan { namespace layout_checks {
static_assert(sizeof(ScanClientRecord) == 48);
static_assert(offsetof(ScanClientRecord, dwClientKind) == 28);
static_assert(offsetof(ScanClientRecord, dwProcessId) == 32);
static_assert(offsetof(ScanClientRecord, dwSessionId) == 36);
static_assert(sizeof(ScanCommand) == 36);
static_assert(offsetof(ScanCommand, dwCommand) == 4);
static_assert(offsetof(ScanCommand, dwTreatContext) == 16);
static_assert(offsetof(ScanCommand, dwClientKind) == 20);
static_assert(offsetof(ScanCommand, pszPath) == 28);
static_assert(sizeof(ScanEventRecord) == 172);
static_assert(offsetof(ScanEventRecord, dwKind) == 8);
static_assert(offsetof(ScanEventRecord, dwCode) == 16);
static_assert(offsetof(ScanEventRecord, pszObject) == 168);
static_assert(sizeof(TreatResultRecord) == 20);
static_assert(offsetof(TreatResultRecord, dwThreatId) == 8);
static_assert(offsetof(TreatResultRecord, dwOutcome) == 16);
}}

namespace qldk {
namespace qlcom {

// IMailMonHelp::SetScanSettings's four values, by their index.
enum : uint32_t {
    SCAN_SETTING_ENABLE = 0,         // dwScanEnable: 1 scans
    SCAN_SETTING_REPORT_MODE = 1,    // dwReportMode
    SCAN_SETTING_REPORT_DETAIL = 2,  // dwReportDetail
    SCAN_SETTING_NO_TREAT = 3,       // dwNoTreat: 1 leaves a found virus in
    SCAN_SETTING_COUNT = 4,
};

}  // namespace qlcom
}  // namespace qldk

#undef QL_STDMETHOD

// Exports of qlmailmon.dll (undecorated names, ordinals 1 to 4):
//   DllCanUnloadNow @1, DllGetClassObject @2, DllRegisterServer @3, DllUnregisterServer @4
extern "C" {
typedef HRESULT(__stdcall* PFN_QlDllGetClassObject)(REFCLSID rclsid, REFIID riid, void** ppv);
typedef HRESULT(__stdcall* PFN_QlDllCanUnloadNow)();
}

#endif  // QLMAILMON_QLMAILMON_H
