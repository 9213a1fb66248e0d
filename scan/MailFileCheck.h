// The check object of the plug-in and the interfaces it answers: the scan
// (IMailScan) and the filtering pass (IMailFiltrate) of one captured mail at
// a time on the worker thread.
#pragma once

#include <qlmailmon/qlmailmon.h>

#include <string>

#include "scan/CheckedMail.h"
#include "scan/MailFilterEngine.h"
#include "scan/MailScanInfo.h"
#include "scan/ScanServiceLink.h"
#include "base/QlCom.h"
#include "base/Win32Handle.h"

// The host's scan settings, in the order of SetScanSettings' array.
struct ScanSettings {
    uint32_t dwScanEnable = 0;
    uint32_t dwReportMode = 1;
    uint32_t dwReportDetail = 1;
    uint32_t dwNoTreat = 1;
};

// The ScanSettings::dwReportMode under which every scanned mail is reported
// (it gets MAIL_STATUS_REPORT_EVERY); 0 reports no scan result.
enum : uint32_t { SCAN_REPORT_EVERY_MAIL = 2 };

// The filtering pass over the loaded mail.
class IMailFiltrate {
public:
    // Runs the audit policies, then the keyword rules, and acts on what they
    // find (refuse, notice, masks); returns the record's status. With act
    // nonzero, a mail a policy blocks is dealt with before any keyword is
    // matched.
    virtual uint32_t FilterMail(uint32_t act) = 0;
    virtual void SetAuditPolicy(const qldk::qlcom::AuditPolicyBuffer* policies) = 0;
protected:
    ~IMailFiltrate() = default;
};

// The scan service's part of the check.
class IMailScan {
public:
    virtual HRESULT SetSite(IUnknown* site) = 0;
    virtual HRESULT StartScanner() = 0;
    virtual HRESULT StopScanner() = 0;
    virtual HRESULT SetScanStrings(const wchar_t* first, const wchar_t* second) = 0;
    // Scans the file at path when scanning is on and asks for the removal of
    // what it finds unless the settings say not to; a removal puts its notice
    // in front of the Subject.
    virtual HRESULT ScanAndKill(const wchar_t* path) = 0;
    virtual HRESULT SetScanSettings(const uint32_t* settings) = 0;
protected:
    ~IMailScan() = default;
};

// The check object the plug-in holds: it owns the link to the scan service,
// the filter engine and the check of the current mail, and runs the scan and
// the filtering pass over them. Host threads reach the settings, the option
// strings and the rules; the worker runs one mail at a time.
class CMailFileCheck : public IMailFiltrate,
                       public IMailScan,
                       public IScanEventSink,
                       public IMailFileWriter {
public:
    CMailFileCheck() = default;
    virtual ~CMailFileCheck() = default;
    CMailFileCheck(const CMailFileCheck&) = delete;
    CMailFileCheck& operator=(const CMailFileCheck&) = delete;

    // IMailFiltrate
    uint32_t FilterMail(uint32_t act) override;
    void SetAuditPolicy(const qldk::qlcom::AuditPolicyBuffer* policies) override {
        m_Filter.SetAuditPolicy(policies);
    }

    // IMailScan; the site, the start, the stop and the option strings are
    // the scan service link's.
    HRESULT SetSite(IUnknown* site) override { return m_ScanLink.SetSite(site); }
    HRESULT StartScanner() override { return m_ScanLink.StartScanner(); }
    HRESULT StopScanner() override { return m_ScanLink.StopScanner(); }
    HRESULT SetScanStrings(const wchar_t* first, const wchar_t* second) override {
        return m_ScanLink.SetScanStrings(first, second);
    }
    HRESULT ScanAndKill(const wchar_t* path) override;
    HRESULT SetScanSettings(const uint32_t* settings) override;
    ScanSettings GetSettings();

    // The rules of the filter engine.
    void SetKeywordRules(const qldk::qlcom::KeywordRuleStore* rules) { m_Filter.SetKeywordRules(rules); }
    void SetKeywordOptions(const qldk::qlcom::KeywordOptions* options) { m_Filter.SetKeywordOptions(options); }
    void SetPolicyService(qldk::qlcom::IPolicyService* policy) { m_Filter.SetPolicyService(policy); }

    // Loads a captured mail into a new current record; nonzero on success.
    // Virtual so that a test can stand in for the whole check.
    virtual int LoadMailInfo(const wchar_t* path, uint32_t mailType) { return m_Mail.Load(path, mailType); }
    // Writes a rewritten mail's bytes over the file at path. Virtual so that
    // a test can make the writes fail.
    bool WriteMailFile(const wchar_t* path, const std::string& bytes) override { return WriteWholeFile(path, bytes); }

    // The current mail's check, as the worker reads it after the check.
    void OfferMailBytes(const char* data, int32_t size) { m_Mail.OfferBytes(data, size); }
    void ResetCheck() { m_Mail.Reset(); }
    IMailScanInfo* GetScanInfo() const { return m_Mail.Record(); }
    MailDocument* GetDocument() const { return m_Mail.Document(); }
    bool MailFileTouched() const { return m_Mail.FileTouched(); }
    bool WriteBackFailed() const { return m_Mail.WriteBackFailed(); }
    bool DeliverTreated() const { return m_Mail.DeliverTreated(); }
    // The keyword matcher with the results of the last check, for the report.
    match_strings_ex::CMatchStringsBase* KeywordMatcher() const { return m_Filter.Matcher(); }
    // After a check was abandoned by a fault on the calling (worker) thread:
    // gives back every lock of this object that the thread still holds, marks
    // the scanner idle again and resets the check, so Stop, the host's
    // setters and the next mail go on.
    void RecoverAfterFault();

    // The three parts, for the worker's steps and for tests.
    CScanServiceLink& ScanLink() { return m_ScanLink; }
    CMailFilterEngine& Filter() { return m_Filter; }
    CCheckedMail& Mail() { return m_Mail; }

private:
    // IScanEventSink: the service's calls during a command.
    void OnCommandStart() override { m_Mail.BeginCommand(); }
    HRESULT OnScanEvent(const qlScan::ScanEventRecord* event) override;
    HRESULT TreatResult(const qlScan::TreatResultRecord* result) override;

    CScanServiceLink m_ScanLink{*this};
    CMailFilterEngine m_Filter;
    CCheckedMail m_Mail{*this};
    ScanSettings m_Settings;
    qlmail::CCriticalSection m_csSettings;
};
