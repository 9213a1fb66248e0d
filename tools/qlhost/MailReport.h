// What the host makes of the plug-in's reports: every report call as one JSON
// line (report.jsonl), one readable line per mail on the console, and an HTML
// page beside the JSON file with the table of mails and the count of each
// outcome, rewritten as mails pass.
//
// A mail begins when the scan service is asked to scan it (the host then
// knows its Subject, protocol and client from the file itself), or with the
// first report when scanning is off. Its reports follow on the same worker
// thread before the next mail begins; a mail is summed up when the next one
// begins, after a second without news of it, or when the host stops.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/qlhost/HostConfig.h"

namespace qlhost {

// One JSON object on one line; texts are written as UTF-8.
class JsonLine {
public:
    JsonLine& Str(const char* name, const std::wstring& value);
    JsonLine& Str(const char* name, const wchar_t* value);  // null → JSON null
    JsonLine& Num(const char* name, uint64_t value);
    JsonLine& Raw(const char* name, const std::string& json);
    std::string Text() const { return "{" + m_body + "}"; }

private:
    void Name(const char* name);
    std::string m_body;
};
std::string JsonString(const std::string& utf8);

// What the host knows of a mail before the plug-in reports on it.
struct MailFacts {
    std::wstring strPath;
    std::string strProtocol;      // "POP3", "SMTP" or "?"
    uint32_t dwProcessId = 0;
    std::wstring strProcess;      // file name of the client process, or "pid N"
    std::wstring strSubject;
    std::string strTls;           // the client's TLS: "" none, "TLSv1.3", "STARTTLS TLSv1.3"
};

class CReportBook {
public:
    CReportBook();
    ~CReportBook();
    // Opens (appends to) the JSON-lines file; the HTML page is the same path with .html.
    bool Open(const std::wstring& jsonPath, bool bDryRun);
    void Close();  // sums up the last mail and writes the page

    void BeginMail(const MailFacts& facts);
    void EndScan();                                 // the scan command is over
    void NoteDetection(const std::wstring& part, const std::string& threat);
    void NoteRemoved(const std::wstring& part);
    void NoteUnscanned(const std::string& why);
    // The rules as configured, so a dry run can say which rule would have blocked.
    void SetRules(const HostConfig& config);

    // One report call, in ReportMail's order within a mail.
    enum Call { VIRUS_RECORD = 1, SCAN_RESULT = 2, FILTER_EVENT = 3, KEYWORD_HIT = 4, KEYWORD_SUMMARY = 5 };
    struct Facts {
        uint32_t dwCode = 0;             // scan result code, filter action or keyword flags
        uint32_t dwMailType = NO_MAIL_TYPE;
        uint32_t dwThreat = 0;
        std::wstring strKeyword, strSubject, strFrom, strTo, strAttachments;
    };
    void Record(Call call, const JsonLine& line, const Facts& facts);
    // A report line of its own, outside any mail (a TLS failure, say); with
    // a page line, that line goes in the page's list of such events too.
    void RecordLine(const JsonLine& line, const std::string& pageLine = std::string());
    // The name of a threat id, for the summary.
    void NameThreat(uint32_t id, const std::string& name);

    int MailsSummed() const;
    std::map<std::string, int> Counts() const;

private:
    struct Mail {
        int nId = 0;
        SYSTEMTIME time = {};
        MailFacts facts;
        bool bFromScan = false;
        bool bScanning = false;
        int nLastRank = 0;
        std::vector<std::wstring> detections;  // "part: threat"
        std::vector<std::wstring> removed;
        std::string strUnscanned;
        int nScanResult = -1;
        uint32_t dwFilterAction = 0;
        uint32_t dwKeywordFlags = 0;
        std::vector<std::wstring> keywords;
        std::wstring strFrom, strTo;
        DWORD dwLastNews = 0;
        std::string strOutcome, strNotes;
    };
    void StartMailLocked(const MailFacts& facts, bool bFromScan);
    void SumUpLocked();
    void WritePageLocked();
    void Watch();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_watcher;
    bool m_bClosing = false;
    FILE* m_pJson = nullptr;
    std::wstring m_strHtml;
    bool m_bDryRun = false;
    int m_nNextId = 1;
    bool m_bHaveMail = false;
    Mail m_current;
    std::deque<Mail> m_done;  // newest last, the page's rows
    std::deque<std::pair<SYSTEMTIME, std::string>> m_events;  // newest last: TLS failures
    std::map<std::string, int> m_counts;
    int m_nSummed = 0;
    std::vector<AuditConfig> m_audits;
    std::vector<KeywordConfig> m_keywords;
    std::map<uint32_t, std::string> m_threats;
};

}  // namespace qlhost
