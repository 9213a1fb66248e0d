#include "tools/qlhost/MailReport.h"

#include <qlmailmon/qlmailmon.h>

#include <algorithm>
#include <chrono>

namespace qlhost {

using qldk::qlcom::FILTER_ACTION_BLOCKED;
using qldk::qlcom::FILTER_ACTION_RECORDED;

namespace {

// The plug-in's ReportScanResult codes, as a mail's result (-1 none yet).
const int kScanRemoved = qldk::qlcom::SCAN_RESULT_REMOVED;
const int kScanRemovalFailed = qldk::qlcom::SCAN_RESULT_REMOVAL_FAILED;
const int kScanKept = qldk::qlcom::SCAN_RESULT_KEPT;

const DWORD kQuietMs = 1000;  // a mail without news for this long is summed up
const size_t kPageRows = 500;

std::string HtmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The plug-in's audit matching: "*" any run, "?" one unit, case-sensitive,
// the pattern anywhere in the value. Iterative, backtracking to the last "*".
bool WildMatch(const std::wstring& pattern, const std::wstring& text) {
    size_t p = 0, t = 0, star = std::wstring::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            mark = t;
        } else if (star != std::wstring::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}

std::string Clock(const SYSTEMTIME& t) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%02u:%02u:%02u", t.wHour, t.wMinute, t.wSecond);
    return buf;
}

std::string Join(const std::vector<std::wstring>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : "; ") + ToUtf8(i);
    return out;
}

}  // namespace

std::string JsonString(const std::string& utf8) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

void JsonLine::Name(const char* name) {
    if (!m_body.empty()) m_body += ",";
    m_body += JsonString(name) + ":";
}
JsonLine& JsonLine::Str(const char* name, const std::wstring& value) {
    Name(name);
    m_body += JsonString(ToUtf8(value));
    return *this;
}
JsonLine& JsonLine::Str(const char* name, const wchar_t* value) {
    if (!value) return Raw(name, "null");
    return Str(name, std::wstring(value));
}
JsonLine& JsonLine::Num(const char* name, uint64_t value) {
    Name(name);
    m_body += std::to_string(value);
    return *this;
}
JsonLine& JsonLine::Raw(const char* name, const std::string& json) {
    Name(name);
    m_body += json;
    return *this;
}

CReportBook::CReportBook() = default;

CReportBook::~CReportBook() { Close(); }

bool CReportBook::Open(const std::wstring& jsonPath, bool bDryRun) {
    m_pJson = _wfopen(jsonPath.c_str(), L"ab");
    if (!m_pJson) return false;
    size_t dot = jsonPath.find_last_of(L'.');
    size_t slash = jsonPath.find_last_of(L"\\/");
    m_strHtml = (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash) ? jsonPath.substr(0, dot)
                                                                                            : jsonPath) + L".html";
    m_bDryRun = bDryRun;
    m_bClosing = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        WritePageLocked();
    }
    m_watcher = std::thread([this] { Watch(); });
    return true;
}

void CReportBook::Close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_pJson) return;
        m_bClosing = true;
    }
    m_wake.notify_all();
    if (m_watcher.joinable()) m_watcher.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bHaveMail) SumUpLocked();
    WritePageLocked();
    fclose(m_pJson);
    m_pJson = nullptr;
}

void CReportBook::SetRules(const HostConfig& config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_audits = config.audits;
    m_keywords = config.keywords;
}

void CReportBook::NameThreat(uint32_t id, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threats[id] = name;
}

void CReportBook::Watch() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bClosing) {
        m_wake.wait_for(lock, std::chrono::milliseconds(200));
        if (m_bHaveMail && !m_current.bScanning && GetTickCount() - m_current.dwLastNews >= kQuietMs) SumUpLocked();
    }
}

void CReportBook::StartMailLocked(const MailFacts& facts, bool bFromScan) {
    if (m_bHaveMail) SumUpLocked();
    m_current = Mail();
    m_current.nId = m_nNextId++;
    GetLocalTime(&m_current.time);
    m_current.facts = facts;
    m_current.bFromScan = bFromScan;
    m_current.dwLastNews = GetTickCount();
    m_bHaveMail = true;
}

void CReportBook::BeginMail(const MailFacts& facts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    StartMailLocked(facts, true);
    m_current.bScanning = true;
}

void CReportBook::EndScan() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_current.bScanning = false;
    m_current.dwLastNews = GetTickCount();
}

void CReportBook::NoteDetection(const std::wstring& part, const std::string& threat) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_current.detections.push_back(part + L": " + FromUtf8(threat));
    m_current.dwLastNews = GetTickCount();
}

void CReportBook::NoteRemoved(const std::wstring& part) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_current.removed.push_back(part);
    m_current.dwLastNews = GetTickCount();
}

void CReportBook::NoteUnscanned(const std::string& why) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_current.strUnscanned = why;
    m_current.dwLastNews = GetTickCount();
}

void CReportBook::RecordLine(const JsonLine& line, const std::string& pageLine) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pJson) return;
    std::string text = line.Text();
    fputs(text.c_str(), m_pJson);
    fputc('\n', m_pJson);
    fflush(m_pJson);
    if (pageLine.empty()) return;
    SYSTEMTIME now;
    GetLocalTime(&now);
    m_events.push_back({now, pageLine});
    if (m_events.size() > kPageRows) m_events.pop_front();
    WritePageLocked();
}

void CReportBook::Record(Call call, const JsonLine& line, const Facts& facts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pJson) return;
    // With scanning off nothing marks the start of a mail: a call that comes
    // earlier in ReportMail's order than the last one belongs to the next mail.
    int rank = static_cast<int>(call);
    bool newMail = !m_bHaveMail ||
                   (!m_current.bFromScan && (rank < m_current.nLastRank || (rank == m_current.nLastRank && rank != KEYWORD_HIT)));
    if (newMail) {
        MailFacts f;
        f.strProtocol = IsPop3Type(facts.dwMailType) ? "POP3"
                        : facts.dwMailType == qldk::qlcom::MAIL_TYPE_SMTP || facts.dwMailType == qldk::qlcom::MAIL_TYPE_SMTP_TLS ? "SMTP" : "?";
        f.strSubject = facts.strSubject;
        StartMailLocked(f, false);
    }
    Mail& m = m_current;
    m.nLastRank = rank;
    m.dwLastNews = GetTickCount();
    if (m.facts.strProtocol == "?" && facts.dwMailType != NO_MAIL_TYPE)
        m.facts.strProtocol = IsPop3Type(facts.dwMailType) ? "POP3" : "SMTP";
    if (m.facts.strSubject.empty()) m.facts.strSubject = facts.strSubject;
    if (!facts.strFrom.empty()) m.strFrom = facts.strFrom;
    if (!facts.strTo.empty()) m.strTo = facts.strTo;
    switch (call) {
    case SCAN_RESULT:
        // A removal that failed outweighs any other result of the mail.
        if (facts.dwCode != qldk::qlcom::SCAN_RESULT_SCANNED &&
            (m.nScanResult < 0 || facts.dwCode == qldk::qlcom::SCAN_RESULT_REMOVAL_FAILED))
            m.nScanResult = static_cast<int>(facts.dwCode);
        break;
    case FILTER_EVENT:
        m.dwFilterAction = facts.dwCode;
        if (m_bDryRun && facts.dwCode == FILTER_ACTION_RECORDED) {
            // The first policy that matches is the one the plug-in applied.
            uint32_t type = facts.dwMailType;
            for (const AuditConfig& a : m_audits) {
                if (!(a.dwMailTypeMask & (1u << type))) continue;
                if (!WildMatch(L"*" + a.strSubject + L"*", facts.strSubject) ||
                    !WildMatch(L"*" + a.strFrom + L"*", facts.strFrom) || !WildMatch(L"*" + a.strTo + L"*", facts.strTo))
                    continue;
                if (a.dwNeedAttachment && facts.strAttachments.empty()) continue;
                if (a.dwAction) m.strNotes += "dry run: audit." + ToUtf8(a.strName) + " would have blocked it; ";
                break;
            }
        }
        break;
    case KEYWORD_HIT:
        m.keywords.push_back(facts.strKeyword);
        if (m_bDryRun)
            for (const KeywordConfig& k : m_keywords)
                if ((k.dwActionFlags & KEYWORD_FLAG_BLOCK) && std::find(k.vecKeywords.begin(), k.vecKeywords.end(), facts.strKeyword) != k.vecKeywords.end())
                    m.strNotes += "dry run: keywords." + ToUtf8(k.strName) + " would have blocked it (" +
                                  ToUtf8(facts.strKeyword) + "); ";
        break;
    case KEYWORD_SUMMARY:
        m.dwKeywordFlags |= facts.dwCode;
        break;
    default:
        break;
    }
    std::string text = line.Text();
    // Each line names its mail and the TLS of that mail's session ("" none).
    text.insert(text.size() - 1, ",\"mail\":" + std::to_string(m.nId) + ",\"tls\":" + JsonString(m.facts.strTls));
    fputs(text.c_str(), m_pJson);
    fputc('\n', m_pJson);
    fflush(m_pJson);
}

void CReportBook::SumUpLocked() {
    Mail& m = m_current;
    m_bHaveMail = false;
    bool smtp = m.facts.strProtocol == "SMTP";
    bool blocked = m.dwFilterAction == FILTER_ACTION_BLOCKED || (m.dwKeywordFlags & KEYWORD_FLAG_BLOCK);
    std::string outcome;
    if (blocked) outcome = smtp ? "refused" : "notice";
    else if (smtp && m.nScanResult == kScanRemovalFailed) outcome = "refused";
    else if (m.nScanResult == kScanRemoved || !m.removed.empty()) outcome = "cleaned";
    else if (m.dwKeywordFlags & KEYWORD_FLAG_MASK) outcome = "masked";
    else outcome = "delivered";
    std::string notes;
    if (!m.detections.empty()) notes += "virus: " + Join(m.detections) + "; ";
    if (m.nScanResult == kScanKept) notes += "virus left in (no-treat); ";
    if (m.nScanResult == kScanRemovalFailed) notes += "removal failed; ";
    if (m.dwFilterAction == FILTER_ACTION_RECORDED) notes += "recorded by an audit policy; ";
    if (m.dwFilterAction == FILTER_ACTION_BLOCKED) notes += "blocked by an audit policy; ";
    if (!m.keywords.empty()) notes += "keywords: " + Join(m.keywords) + "; ";
    if (!m.strUnscanned.empty()) notes += "not scanned: " + m.strUnscanned + "; ";
    notes += m.strNotes;
    if (notes.size() >= 2) notes.resize(notes.size() - 2);
    m.strOutcome = outcome;
    m.strNotes = notes;
    ++m_counts[outcome];
    ++m_nSummed;
    std::string process = m.facts.strProcess.empty() ? "-" : ToUtf8(m.facts.strProcess);
    // The client's TLS goes with the protocol: "POP3/TLSv1.3", "SMTP/STARTTLS:TLSv1.3".
    std::string protocol = m.facts.strProtocol;
    if (!m.facts.strTls.empty()) {
        std::string tls = m.facts.strTls;
        size_t sp = tls.find(' ');
        if (sp != std::string::npos) tls[sp] = ':';
        protocol += "/" + tls;
    }
    printf("%s %-4s %-14s \"%s\" %s%s%s\n", Clock(m.time).c_str(), protocol.c_str(), process.c_str(),
           ToUtf8(m.facts.strSubject).c_str(), outcome.c_str(), notes.empty() ? "" : " - ", notes.c_str());
    fflush(stdout);
    m_done.push_back(m);
    if (m_done.size() > kPageRows) m_done.pop_front();
    WritePageLocked();
}

void CReportBook::WritePageLocked() {
    if (m_strHtml.empty()) return;
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>qlhost mail report</title>\n"
        "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
        "td,th{border:1px solid #bbb;padding:4px 8px;text-align:left;vertical-align:top}"
        ".delivered{background:#eef8ee}.cleaned{background:#fff4d6}.refused{background:#fbe0e0}"
        ".notice{background:#fbe0e0}.masked{background:#e6eefc}</style></head><body>\n"
        "<h1>Mail through qlmailmon</h1>\n<p>";
    page += m_bDryRun ? "Dry run: blocking rules only record. " : "";
    page += std::to_string(m_nSummed) + " mails.";
    for (const char* o : {"delivered", "cleaned", "masked", "notice", "refused"}) {
        auto it = m_counts.find(o);
        page += std::string(" ") + o + ": " + std::to_string(it == m_counts.end() ? 0 : it->second) + ".";
    }
    page += "</p>\n<table><tr><th>#</th><th>time</th><th>protocol</th><th>TLS</th><th>client</th><th>Subject</th><th>From</th>"
            "<th>outcome</th><th>details</th></tr>\n";
    for (auto it = m_done.rbegin(); it != m_done.rend(); ++it) {
        const Mail& m = *it;
        page += "<tr class=\"" + m.strOutcome + "\"><td>" + std::to_string(m.nId) + "</td><td>" + Clock(m.time) +
                "</td><td>" + m.facts.strProtocol + "</td><td>" + (m.facts.strTls.empty() ? "none" : m.facts.strTls) +
                "</td><td>" + HtmlEscape(ToUtf8(m.facts.strProcess)) + "</td><td>" +
                HtmlEscape(ToUtf8(m.facts.strSubject)) + "</td><td>" + HtmlEscape(ToUtf8(m.strFrom)) + "</td><td>" +
                m.strOutcome + "</td><td>" + HtmlEscape(m.strNotes) + "</td></tr>\n";
    }
    page += "</table>\n";
    if (!m_events.empty()) {
        page += "<h2>TLS failures</h2>\n<table><tr><th>time</th><th>what</th></tr>\n";
        for (auto it = m_events.rbegin(); it != m_events.rend(); ++it)
            page += "<tr class=\"refused\"><td>" + Clock(it->first) + "</td><td>" + HtmlEscape(it->second) + "</td></tr>\n";
        page += "</table>\n";
    }
    page += "</body></html>\n";
    // Written whole to a new file and moved over the old, so a browser never reads half a page.
    std::wstring tmp = m_strHtml + L".tmp";
    FILE* f = _wfopen(tmp.c_str(), L"wb");
    if (!f) return;
    fwrite(page.data(), 1, page.size(), f);
    fclose(f);
    MoveFileExW(tmp.c_str(), m_strHtml.c_str(), MOVEFILE_REPLACE_EXISTING);
}

int CReportBook::MailsSummed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nSummed;
}

std::map<std::string, int> CReportBook::Counts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

}  // namespace qlhost
