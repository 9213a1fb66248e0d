#include "tools/qlhost/HostConfig.h"

#include <qlmailmon/qlmailmon.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <set>

#include "tools/common/Owned.h"

namespace qlhost {

const char kDefaultConfig[] = R"(; qlhost: the embedded default configuration.
[host]
plugin = qlmailmon.dll
report = report.jsonl
dry-run = 0

[clamd]
address = 127.0.0.1:3310
timeout = 10000
retry = 5

[scan]
enable = 1
report-mode = 2
report-detail = 1
no-treat = 0

[policy]
state = 1
keywords = 1
regex = 0

; Mail over TLS: the plug-in shows clients certificates signed by the host's
; CA (made on first run beside the report, unless ca and ca-key name one) and
; checks each server's certificate against the system's roots and these.
[tls]
enable = 1
ca =
ca-key =
roots =
min-version = 1.2

[front.pop3]
protocol = pop3
listen = 10110
server = 127.0.0.1:110

[front.pop3s]
protocol = pop3s
listen = 10995
server = 127.0.0.1:995

[front.smtp]
protocol = smtp
listen = 10025
server = 127.0.0.1:25

[front.smtps]
protocol = smtps
listen = 10465
server = 127.0.0.1:465

[front.submission]
protocol = smtp
listen = 10587
server = 127.0.0.1:587

; Payroll exports leave the company only through the payroll office.
[audit.payroll]
types = smtp,pop3
subject = Payroll export
action = block

; Mail about invoices is recorded for the auditors.
[audit.invoices]
types = smtp,pop3
subject = Invoice
action = record

; The code name of the unannounced product never leaves in clear.
[keywords.falcon]
keyword = Project Falcon
keyword = FALCON-7
action = mask
window = always
force = 1
)";

namespace {

std::wstring Trim(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && iswspace(s[b])) ++b;
    while (e > b && iswspace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
    return s;
}

std::vector<std::wstring> Split(const std::wstring& s, wchar_t sep) {
    std::vector<std::wstring> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(Trim(s.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start)));
        if (at == std::wstring::npos) return out;
        start = at + 1;
    }
}

// The profile functions strip one pair of quotes around a value; so does the checker.
std::wstring Unquote(const std::wstring& v) {
    if (v.size() >= 2 && (v.front() == L'"' || v.front() == L'\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

bool ParseUInt(const std::wstring& v, uint32_t max, uint32_t& out) {
    if (v.empty() || v.size() > 10) return false;
    uint64_t n = 0;
    for (wchar_t c : v) {
        if (c < L'0' || c > L'9') return false;
        n = n * 10 + static_cast<unsigned>(c - L'0');
    }
    if (n > max) return false;
    out = static_cast<uint32_t>(n);
    return true;
}

bool ParseBool(const std::wstring& v, uint32_t& out) {
    std::wstring l = Lower(v);
    if (l == L"1" || l == L"yes" || l == L"true" || l == L"on") return out = 1, true;
    if (l == L"0" || l == L"no" || l == L"false" || l == L"off") return out = 0, true;
    return false;
}

bool ParseHostPort(const std::wstring& v, std::wstring& host, uint16_t& port) {
    size_t colon = v.rfind(L':');
    if (colon == std::wstring::npos || colon == 0) return false;
    uint32_t p;
    if (!ParseUInt(v.substr(colon + 1), 65535, p) || p == 0) return false;
    host = v.substr(0, colon);
    for (wchar_t c : host)
        if (!(iswalnum(c) || c == L'.' || c == L'-')) return false;
    port = static_cast<uint16_t>(p);
    return true;
}

bool ParseClock(const std::wstring& v, uint32_t& hour, uint32_t& minute) {
    size_t colon = v.find(L':');
    return colon != std::wstring::npos && ParseUInt(v.substr(0, colon), 23, hour) &&
           ParseUInt(v.substr(colon + 1), 59, minute) && v.size() - colon == 3;
}

bool ParseClockRange(const std::wstring& v, KeywordWindow& w) {
    size_t dash = v.find(L'-');
    return dash != std::wstring::npos && ParseClock(Trim(v.substr(0, dash)), w.dwStartHour, w.dwStartMinute) &&
           ParseClock(Trim(v.substr(dash + 1)), w.dwEndHour, w.dwEndMinute);
}

// "YYYY-MM-DDTHH:MM" in UTC, as seconds since 1970.
bool ParseUtc(const std::wstring& v, int64_t& out) {
    unsigned y, mo, d, h, mi;
    wchar_t t;
    int used = 0;
    if (swscanf(v.c_str(), L"%4u-%2u-%2u%lc%2u:%2u%n", &y, &mo, &d, &t, &h, &mi, &used) != 6 ||
        used != static_cast<int>(v.size()) || (t != L'T' && t != L't'))
        return false;
    SYSTEMTIME st = {};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    FILETIME ft;
    if (y < 1970 || !SystemTimeToFileTime(&st, &ft)) return false;
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    out = static_cast<int64_t>(u.QuadPart / 10000000ULL) - 11644473600LL;
    return true;
}

// pop3 and smtp are plain text (STLS and STARTTLS on them once TLS is on);
// pop3s and smtps are TLS from the first byte.
uint32_t MailTypeOf(const std::wstring& protocol) {
    if (protocol == L"pop3") return qldk::qlcom::MAIL_TYPE_POP3;
    if (protocol == L"smtp") return qldk::qlcom::MAIL_TYPE_SMTP;
    if (protocol == L"pop3s") return qldk::qlcom::MAIL_TYPE_POP3_TLS;
    if (protocol == L"smtps") return qldk::qlcom::MAIL_TYPE_SMTP_TLS;
    return NO_MAIL_TYPE;
}

std::string ParseWindow(const std::wstring& v, KeywordWindow& w) {
    std::wstring l = Lower(v);
    w = KeywordWindow();
    if (l == L"always") return "";
    const char* usage =
        "expected always, daily HH:MM-HH:MM, weekly DAYS HH:MM-HH:MM (days like mon,tue) or "
        "period YYYY-MM-DDTHH:MM YYYY-MM-DDTHH:MM (UTC)";
    size_t sp = l.find(L' ');
    std::wstring kind = l.substr(0, sp), rest = sp == std::wstring::npos ? L"" : Trim(l.substr(sp + 1));
    if (kind == L"daily") {
        w.dwKind = KEYWORD_WINDOW_DAILY;
        return ParseClockRange(rest, w) ? "" : usage;
    }
    if (kind == L"weekly") {
        w.dwKind = KEYWORD_WINDOW_WEEKLY;
        size_t sp2 = rest.find(L' ');
        if (sp2 == std::wstring::npos) return usage;
        static const wchar_t* days[] = {L"sun", L"mon", L"tue", L"wed", L"thu", L"fri", L"sat"};
        for (const std::wstring& day : Split(rest.substr(0, sp2), L',')) {
            int found = -1;
            for (int i = 0; i < 7; ++i)
                if (day == days[i]) found = i;
            if (found < 0) return "unknown day '" + ToUtf8(day) + "' (sun, mon, tue, wed, thu, fri, sat)";
            w.dwDayMask |= 1u << found;
        }
        return ParseClockRange(Trim(rest.substr(sp2 + 1)), w) ? "" : usage;
    }
    if (kind == L"period") {
        w.dwKind = KEYWORD_WINDOW_PERIOD;
        size_t sp2 = rest.find(L' ');
        if (sp2 == std::wstring::npos || !ParseUtc(rest.substr(0, sp2), w.llStart) ||
            !ParseUtc(Trim(rest.substr(sp2 + 1)), w.llEnd))
            return usage;
        return w.llStart < w.llEnd ? "" : "the period ends before it starts";
    }
    return usage;
}

std::string ParseTypes(const std::wstring& v, uint32_t& mask) {
    mask = 0;
    for (const std::wstring& t : Split(Lower(v), L',')) {
        if (t == L"smtp") mask |= 1u << qldk::qlcom::MAIL_TYPE_SMTP;
        else if (t == L"pop3") mask |= 1u << qldk::qlcom::MAIL_TYPE_POP3;
        else return "expected smtp, pop3 or smtp,pop3";
    }
    return "";
}

std::string ParseKeywordAction(const std::wstring& v, uint32_t& flags) {
    flags = 0;
    for (const std::wstring& a : Split(Lower(v), L',')) {
        if (a == L"record") flags |= KEYWORD_FLAG_RECORD;
        else if (a == L"mask") flags |= KEYWORD_FLAG_MASK;
        else if (a == L"block") flags |= KEYWORD_FLAG_BLOCK;
        else return "expected record, mask, block or a list of them";
    }
    return "";
}

enum class Type { Text, NonEmpty, Bool, UInt, ReportMode, Port, HostPort, Protocol, Types, AuditAction, KeywordAction, Window, TlsVersion };

struct KeySpec {
    const char* section;  // "front" stands for every "front.NAME"
    const char* key;
    Type type;
    bool repeatable;
};

const KeySpec kKeys[] = {
    {"host", "plugin", Type::NonEmpty, false},     {"host", "report", Type::NonEmpty, false},
    {"host", "dry-run", Type::Bool, false},        {"clamd", "address", Type::HostPort, false},
    {"clamd", "timeout", Type::UInt, false},       {"clamd", "retry", Type::UInt, false},
    {"scan", "enable", Type::Bool, false},         {"scan", "report-mode", Type::ReportMode, false},
    {"scan", "report-detail", Type::Bool, false},  {"scan", "no-treat", Type::Bool, false},
    {"scan", "option1", Type::Text, false},        {"scan", "option2", Type::Text, false},
    {"policy", "state", Type::UInt, false},        {"policy", "keywords", Type::Bool, false},
    {"policy", "regex", Type::Bool, false},        {"front", "protocol", Type::Protocol, false},
    {"front", "listen", Type::Port, false},        {"front", "server", Type::HostPort, false},
    {"audit", "types", Type::Types, false},        {"audit", "subject", Type::Text, false},
    {"audit", "from", Type::Text, false},          {"audit", "to", Type::Text, false},
    {"audit", "attachment", Type::Bool, false},    {"audit", "action", Type::AuditAction, false},
    {"keywords", "keyword", Type::NonEmpty, true}, {"keywords", "action", Type::KeywordAction, false},
    {"keywords", "window", Type::Window, false},   {"keywords", "force", Type::Bool, false},
    {"tls", "enable", Type::Bool, false},          {"tls", "ca", Type::Text, false},
    {"tls", "ca-key", Type::Text, false},          {"tls", "roots", Type::Text, false},
    {"tls", "min-version", Type::TlsVersion, false},
};

// "front.pop3" → "front"; a fixed section is its own kind; "" when unknown.
std::string SectionKind(const std::wstring& section) {
    std::wstring l = Lower(section);
    for (const char* fixed : {"host", "clamd", "scan", "policy", "tls"})
        if (l == FromUtf8(fixed)) return fixed;
    for (const char* prefix : {"front", "audit", "keywords"}) {
        std::wstring p = FromUtf8(prefix) + L".";
        if (l.size() > p.size() && l.compare(0, p.size(), p) == 0) return prefix;
    }
    return "";
}

const KeySpec* FindKey(const std::string& kind, const std::wstring& key) {
    std::string k = ToUtf8(Lower(key));
    for (const KeySpec& spec : kKeys)
        if (kind == spec.section && k == spec.key) return &spec;
    return nullptr;
}

std::string CheckValue(Type type, const std::wstring& raw) {
    std::wstring v = Unquote(raw);
    uint32_t n;
    std::wstring host;
    uint16_t port;
    KeywordWindow w;
    switch (type) {
    case Type::Text: return "";
    case Type::NonEmpty: return v.empty() ? "needs a value" : "";
    case Type::Bool: return ParseBool(v, n) ? "" : "expected 0 or 1";
    case Type::UInt: return ParseUInt(v, 0xFFFFFFFFu, n) ? "" : "expected a whole number";
    case Type::ReportMode: return ParseUInt(v, 2, n) ? "" : "expected 0, 1 or 2";
    case Type::Port: return ParseUInt(v, 65535, n) ? "" : "expected a port number";
    case Type::HostPort: return ParseHostPort(v, host, port) ? "" : "expected host:port";
    case Type::Protocol: {
        std::wstring l = Lower(v);
        return MailTypeOf(l) != NO_MAIL_TYPE ? "" : "expected pop3, pop3s, smtp or smtps";
    }
    case Type::TlsVersion: return v == L"1.2" || v == L"1.3" ? "" : "expected 1.2 or 1.3";
    case Type::Types: return ParseTypes(v, n);
    case Type::AuditAction: {
        std::wstring l = Lower(v);
        return l == L"record" || l == L"block" ? "" : "expected record or block";
    }
    case Type::KeywordAction: return ParseKeywordAction(v, n);
    case Type::Window: return ParseWindow(v, w);
    }
    return "";
}

bool IsValidUtf8(const std::string& s) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0) > 0 ||
           s.empty();
}

// The text as UTF-16, from UTF-8 (optionally marked) or marked UTF-16 LE.
bool DecodeText(const std::string& bytes, std::wstring& text) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        text.assign(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
        return true;
    }
    std::string body = bytes;
    if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
    if (!IsValidUtf8(body)) return false;
    text = FromUtf8(body);
    return true;
}

std::string Where(const std::wstring& source, int line) { return ToUtf8(source) + ":" + std::to_string(line) + ": "; }

}  // namespace

std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) return "";
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring FromUtf8(const std::string& text) {
    if (text.empty()) return L"";
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::vector<std::string> CheckConfigText(const std::string& bytes, const std::wstring& source) {
    std::vector<std::string> errors;
    std::wstring text;
    if (!DecodeText(bytes, text)) {
        errors.push_back(ToUtf8(source) + ": not UTF-8 text (save the file as UTF-8)");
        return errors;
    }
    std::set<std::wstring> sections;
    std::set<std::wstring> keysHere;
    std::wstring section;
    std::string kind;
    int sectionLine = 0;
    bool sectionHasKeyword = false;
    auto endSection = [&]() {
        if (kind == "front") {
            if (!keysHere.count(L"protocol")) errors.push_back(Where(source, sectionLine) + "[" + ToUtf8(section) + "] needs protocol = pop3, pop3s, smtp or smtps");
            if (!keysHere.count(L"server")) errors.push_back(Where(source, sectionLine) + "[" + ToUtf8(section) + "] needs server = host:port");
        }
        if (kind == "keywords" && !sectionHasKeyword)
            errors.push_back(Where(source, sectionLine) + "[" + ToUtf8(section) + "] has no keyword = line");
    };
    int lineNo = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find(L'\n', pos);
        std::wstring line = Trim(text.substr(pos, nl == std::wstring::npos ? std::wstring::npos : nl - pos));
        pos = nl == std::wstring::npos ? text.size() + 1 : nl + 1;
        ++lineNo;
        if (line.empty() || line[0] == L';' || line[0] == L'#') continue;
        if (line[0] == L'[') {
            if (line.back() != L']') {
                errors.push_back(Where(source, lineNo) + "a section line must end with ]");
                continue;
            }
            endSection();
            section = Trim(line.substr(1, line.size() - 2));
            kind = SectionKind(section);
            sectionLine = lineNo;
            keysHere.clear();
            sectionHasKeyword = false;
            if (kind.empty())
                errors.push_back(Where(source, lineNo) + "unknown section [" + ToUtf8(section) +
                                 "] (host, clamd, scan, policy, tls, front.NAME, audit.NAME, keywords.NAME)");
            else if (!sections.insert(Lower(section)).second)
                errors.push_back(Where(source, lineNo) + "section [" + ToUtf8(section) + "] appears twice");
            continue;
        }
        size_t eq = line.find(L'=');
        if (eq == std::wstring::npos) {
            errors.push_back(Where(source, lineNo) + "expected key = value");
            continue;
        }
        std::wstring key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (section.empty()) {
            errors.push_back(Where(source, lineNo) + "'" + ToUtf8(key) + "' comes before any [section]");
            continue;
        }
        if (kind.empty()) continue;  // the section line was reported already
        const KeySpec* spec = FindKey(kind, key);
        if (!spec) {
            std::string known;
            for (const KeySpec& s : kKeys)
                if (kind == s.section) known += std::string(known.empty() ? "" : ", ") + s.key;
            errors.push_back(Where(source, lineNo) + "unknown key '" + ToUtf8(key) + "' in [" + ToUtf8(section) +
                             "] (" + known + ")");
            continue;
        }
        if (!spec->repeatable && !keysHere.insert(Lower(key)).second) {
            errors.push_back(Where(source, lineNo) + "'" + ToUtf8(key) + "' given twice in [" + ToUtf8(section) + "]");
            continue;
        }
        if (spec->repeatable) sectionHasKeyword = true;
        std::string problem = CheckValue(spec->type, value);
        if (!problem.empty())
            errors.push_back(Where(source, lineNo) + ToUtf8(key) + " = " + ToUtf8(value) + ": " + problem);
    }
    endSection();
    return errors;
}

std::vector<std::string> CheckOverride(const std::wstring& text, int index) {
    std::string where = "--set #" + std::to_string(index) + " (" + ToUtf8(text) + "): ";
    size_t colon = text.find(L':'), eq = text.find(L'=');
    if (colon == std::wstring::npos || eq == std::wstring::npos || eq < colon)
        return {where + "expected section:key=value"};
    std::wstring section = Trim(text.substr(0, colon)), key = Trim(text.substr(colon + 1, eq - colon - 1));
    std::string kind = SectionKind(section);
    if (kind.empty()) return {where + "unknown section [" + ToUtf8(section) + "]"};
    const KeySpec* spec = FindKey(kind, key);
    if (!spec || spec->repeatable) return {where + "unknown key '" + ToUtf8(key) + "' in [" + ToUtf8(section) + "]"};
    std::string problem = CheckValue(spec->type, Trim(text.substr(eq + 1)));
    if (!problem.empty()) return {where + problem};
    return {};
}

namespace {

class ProfileReader {
public:
    explicit ProfileReader(const std::wstring& path) : m_path(path) {}
    std::wstring Get(const std::wstring& section, const wchar_t* key, const wchar_t* fallback) const {
        std::vector<wchar_t> buf(32768);
        GetPrivateProfileStringW(section.c_str(), key, fallback, buf.data(), static_cast<DWORD>(buf.size()),
                                 m_path.c_str());
        return buf.data();  // already trimmed outside its quotes, which are gone
    }
    uint32_t GetUInt(const std::wstring& section, const wchar_t* key, uint32_t fallback) const {
        std::wstring v = Get(section, key, L"");
        uint32_t n = fallback;
        if (!ParseBool(v, n)) ParseUInt(v, 0xFFFFFFFFu, n);
        return v.empty() ? fallback : n;
    }
    std::vector<std::wstring> Sections() const {
        std::vector<wchar_t> buf(65536);
        DWORD n = GetPrivateProfileSectionNamesW(buf.data(), static_cast<DWORD>(buf.size()), m_path.c_str());
        std::vector<std::wstring> out;
        for (DWORD i = 0; i < n && buf[i];) {
            std::wstring name(&buf[i]);
            i += static_cast<DWORD>(name.size()) + 1;
            out.push_back(name);
        }
        return out;
    }
    // Every value of a key that may repeat, in file order.
    std::vector<std::wstring> GetAll(const std::wstring& section, const std::wstring& key) const {
        std::vector<wchar_t> buf(262144);
        DWORD n = GetPrivateProfileSectionW(section.c_str(), buf.data(), static_cast<DWORD>(buf.size()), m_path.c_str());
        std::vector<std::wstring> out;
        for (DWORD i = 0; i < n && buf[i];) {
            std::wstring entry(&buf[i]);
            i += static_cast<DWORD>(entry.size()) + 1;
            size_t eq = entry.find(L'=');
            if (eq == std::wstring::npos) continue;
            if (Lower(Trim(entry.substr(0, eq))) == key) out.push_back(Unquote(Trim(entry.substr(eq + 1))));
        }
        return out;
    }

private:
    std::wstring m_path;
};

std::wstring ModuleFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    size_t slash = p.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : p.substr(0, slash);
}

bool IsAbsolute(const std::wstring& p) {
    return (p.size() > 2 && p[1] == L':') || (p.size() > 1 && (p[0] == L'\\' || p[0] == L'/'));
}

void ReadConfig(const ProfileReader& ini, HostConfig& c) {
    std::wstring plugin = ini.Get(L"host", L"plugin", L"qlmailmon.dll");
    c.strPlugin = IsAbsolute(plugin) ? plugin : ModuleFolder() + L"\\" + plugin;
    c.strReport = ini.Get(L"host", L"report", L"report.jsonl");
    c.bDryRun = ini.GetUInt(L"host", L"dry-run", 0) != 0;
    ParseHostPort(ini.Get(L"clamd", L"address", L"127.0.0.1:3310"), c.strClamdHost, c.wClamdPort);
    c.dwClamdTimeoutMs = ini.GetUInt(L"clamd", L"timeout", 10000);
    c.dwClamdRetrySeconds = ini.GetUInt(L"clamd", L"retry", 5);
    c.dwScanSettings[qldk::qlcom::SCAN_SETTING_ENABLE] = ini.GetUInt(L"scan", L"enable", 1);
    c.dwScanSettings[qldk::qlcom::SCAN_SETTING_REPORT_MODE] = ini.GetUInt(L"scan", L"report-mode", 2);
    c.dwScanSettings[qldk::qlcom::SCAN_SETTING_REPORT_DETAIL] = ini.GetUInt(L"scan", L"report-detail", 1);
    c.dwScanSettings[qldk::qlcom::SCAN_SETTING_NO_TREAT] = ini.GetUInt(L"scan", L"no-treat", 0);
    c.strScanOption1 = Unquote(ini.Get(L"scan", L"option1", L""));
    c.strScanOption2 = Unquote(ini.Get(L"scan", L"option2", L""));
    c.dwPolicyState = ini.GetUInt(L"policy", L"state", 1);
    c.dwKeywordsEnabled = ini.GetUInt(L"policy", L"keywords", 1);
    c.dwUseRegex = ini.GetUInt(L"policy", L"regex", 0);
    c.tls.bEnabled = ini.GetUInt(L"tls", L"enable", 1) != 0;
    c.tls.strCaCert = Unquote(ini.Get(L"tls", L"ca", L""));
    c.tls.strCaKey = Unquote(ini.Get(L"tls", L"ca-key", L""));
    c.tls.strRoots = Unquote(ini.Get(L"tls", L"roots", L""));
    c.tls.dwMinVersion = ini.Get(L"tls", L"min-version", L"1.2") == L"1.3" ? qldk::qlcom::MAIL_TLS_VERSION_1_3
                                                                           : qldk::qlcom::MAIL_TLS_VERSION_1_2;
    for (const std::wstring& section : ini.Sections()) {
        std::string kind = SectionKind(section);
        std::wstring name = section.substr(section.find(L'.') + 1);
        if (kind == "front") {
            FrontConfig f;
            f.strName = name;
            f.dwMailType = MailTypeOf(Lower(ini.Get(section, L"protocol", L"smtp")));
            f.wListenPort = static_cast<uint16_t>(ini.GetUInt(section, L"listen", 0));
            ParseHostPort(ini.Get(section, L"server", L""), f.strServerHost, f.wServerPort);
            c.fronts.push_back(f);
        } else if (kind == "audit") {
            AuditConfig a;
            a.strName = name;
            ParseTypes(ini.Get(section, L"types", L"smtp,pop3"), a.dwMailTypeMask);
            a.strSubject = Unquote(ini.Get(section, L"subject", L""));
            a.strFrom = Unquote(ini.Get(section, L"from", L""));
            a.strTo = Unquote(ini.Get(section, L"to", L""));
            a.dwNeedAttachment = ini.GetUInt(section, L"attachment", 0);
            a.dwAction = Lower(ini.Get(section, L"action", L"record")) == L"block" ? 1 : 0;
            c.audits.push_back(a);
        } else if (kind == "keywords") {
            KeywordConfig k;
            k.strName = name;
            k.vecKeywords = ini.GetAll(section, L"keyword");
            ParseKeywordAction(ini.Get(section, L"action", L"record"), k.dwActionFlags);
            ParseWindow(ini.Get(section, L"window", L"always"), k.window);
            k.dwForceActive = ini.GetUInt(section, L"force", 0);
            c.keywords.push_back(k);
        }
    }
}

}  // namespace

bool LoadConfig(const std::string& bytes, const std::wstring& source, const std::vector<std::wstring>& overrides,
                HostConfig& config, std::vector<std::string>& errors) {
    errors = CheckConfigText(bytes, source);
    for (size_t i = 0; i < overrides.size(); ++i)
        for (const std::string& e : CheckOverride(overrides[i], static_cast<int>(i + 1))) errors.push_back(e);
    if (!errors.empty()) return false;
    std::wstring text;
    DecodeText(bytes, text);

    // The profile functions read a UTF-16 file as Unicode on every system,
    // where a UTF-8 one would be read in the ANSI code page: they read a
    // UTF-16 working copy, which also takes the overrides.
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::wstring work = std::wstring(temp) + L"qlhost-" + std::to_wstring(GetCurrentProcessId()) + L".ini";
    {
        qltools::UniqueHandle file = qltools::OwnHandle(
            CreateFileW(work.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr));
        if (!file) {
            errors.push_back("cannot write the working copy " + ToUtf8(work));
            return false;
        }
        std::wstring out = L"\xFEFF" + text;
        DWORD written = 0;
        WriteFile(file.get(), out.data(), static_cast<DWORD>(out.size() * sizeof(wchar_t)), &written, nullptr);
    }
    for (const std::wstring& o : overrides) {
        size_t colon = o.find(L':'), eq = o.find(L'=');
        WritePrivateProfileStringW(Trim(o.substr(0, colon)).c_str(), Trim(o.substr(colon + 1, eq - colon - 1)).c_str(),
                                   Trim(o.substr(eq + 1)).c_str(), work.c_str());
    }
    config = HostConfig();
    config.strSource = source;
    ReadConfig(ProfileReader(work), config);
    DeleteFileW(work.c_str());
    for (const FrontConfig& f : config.fronts)
        if (f.wServerPort == 0) errors.push_back("[front." + ToUtf8(f.strName) + "] needs server = host:port");
    if (config.tls.strCaCert.empty() != config.tls.strCaKey.empty())
        errors.push_back(ToUtf8(source) + ": [tls] ca and ca-key go together (or neither: the host makes its own CA)");
    return errors.empty();
}

}  // namespace qlhost
