// The reference host's configuration: one INI file (or the embedded default),
// checked line by line first, so a bad line is named with its number and the
// host does not start, and then read with the Win32 profile functions.
#pragma once

#include <windows.h>

#include <qlmailmon/qlmailmon.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qlhost {

// The keyword record's window kinds (KeywordTimeWindow::dwKind) and action
// flags (KeywordRuleRecord::dwActionFlags) as the plug-in reads them. The SDK
// header gives them no names; the host names them here, once. The plug-in
// acts on MASK and BLOCK and passes any other bit on in its reports: the host
// uses RECORD for a rule that only reports its hits.
enum : uint32_t { KEYWORD_WINDOW_DAILY = 0, KEYWORD_WINDOW_WEEKLY = 1, KEYWORD_WINDOW_PERIOD = 2 };
enum : uint32_t { KEYWORD_FLAG_RECORD = 0x1, KEYWORD_FLAG_MASK = 0x2, KEYWORD_FLAG_BLOCK = 0x4 };

// A mail type no front or report has (a protocol the configuration does not know).
const uint32_t NO_MAIL_TYPE = 0xFFFFFFFFu;

struct FrontConfig {
    std::wstring strName;       // the part of the section name after "front."
    uint32_t dwMailType = qldk::qlcom::MAIL_TYPE_SMTP;  // MAIL_TYPE_*: smtp, pop3, pop3s, smtps
    uint16_t wListenPort = 0;   // on 127.0.0.1; 0 picks a free one
    std::wstring strServerHost; // name or dotted address
    uint16_t wServerPort = 0;
};

struct AuditConfig {
    std::wstring strName;
    uint32_t dwMailTypeMask = (1u << qldk::qlcom::MAIL_TYPE_SMTP) | (1u << qldk::qlcom::MAIL_TYPE_POP3);
    std::wstring strSubject, strFrom, strTo;
    uint32_t dwNeedAttachment = 0;
    uint32_t dwAction = 0;      // 0 record, 1 block (as configured, before dry-run)
};

struct KeywordWindow {
    uint32_t dwKind = KEYWORD_WINDOW_PERIOD;
    uint32_t dwDayMask = 0;
    uint32_t dwStartHour = 0, dwStartMinute = 0, dwEndHour = 0, dwEndMinute = 0;
    int64_t llStart = 0, llEnd = INT64_MAX;  // "always": a period that never closes
};

struct KeywordConfig {
    std::wstring strName;
    std::vector<std::wstring> vecKeywords;
    uint32_t dwActionFlags = KEYWORD_FLAG_RECORD;  // KEYWORD_FLAG_* as configured, before dry-run
    uint32_t dwForceActive = 0;
    KeywordWindow window;
};

// How the plug-in takes mail over TLS. Without a CA of its own, the host
// makes one in its data folder on first run.
struct TlsConfig {
    bool bEnabled = true;
    std::wstring strCaCert, strCaKey;  // PEM files; both or neither
    std::wstring strRoots;             // PEM file of roots trusted beside the system's
    uint32_t dwMinVersion = qldk::qlcom::MAIL_TLS_VERSION_1_2;  // MAIL_TLS_VERSION_*
};

// Whether a mail type is POP3 (plain or over TLS).
inline bool IsPop3Type(uint32_t type) {
    return type == qldk::qlcom::MAIL_TYPE_POP3 || type == qldk::qlcom::MAIL_TYPE_POP3_TLS;
}

struct HostConfig {
    std::wstring strSource;     // the file read, or "(embedded default)"
    std::wstring strPlugin;     // path of qlmailmon.dll
    std::wstring strReport;     // path of the JSON-lines report; the HTML page goes beside it
    bool bDryRun = false;
    std::wstring strClamdHost = L"127.0.0.1";
    uint16_t wClamdPort = 3310;
    uint32_t dwClamdTimeoutMs = 10000;
    uint32_t dwClamdRetrySeconds = 5;
    uint32_t dwScanSettings[qldk::qlcom::SCAN_SETTING_COUNT] = {1, 2, 1, 0};  // by SCAN_SETTING_*
    std::wstring strScanOption1, strScanOption2;
    uint32_t dwPolicyState = 1;
    uint32_t dwKeywordsEnabled = 1;
    uint32_t dwUseRegex = 0;
    std::vector<FrontConfig> fronts;
    std::vector<AuditConfig> audits;
    std::vector<KeywordConfig> keywords;
    TlsConfig tls;
};

// The configuration compiled into qlhost.exe, used when no file is given.
extern const char kDefaultConfig[];

// Checks the text of a configuration file (UTF-8, UTF-16 with its mark, or
// ASCII). Each problem is one message "<source>:<line>: <what is wrong>";
// empty when the text is sound.
std::vector<std::string> CheckConfigText(const std::string& bytes, const std::wstring& source);

// Checks one "--set section:key=value" override the same way.
std::vector<std::string> CheckOverride(const std::wstring& text, int index);

// Checks the text, applies the overrides, and reads the result with the
// profile functions into config. False with the messages in errors when the
// text is broken or cannot be read.
bool LoadConfig(const std::string& bytes, const std::wstring& source, const std::vector<std::wstring>& overrides,
                HostConfig& config, std::vector<std::string>& errors);

std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);

}  // namespace qlhost
