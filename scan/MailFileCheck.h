// The object that checks one captured mail at a time on the worker thread.
// Host threads change its settings, option strings and rules under their
// locks; the scan service calls back into it, through its link to the
// service (ScanServiceLink.h), during a command.
#pragma once

#include <qlmailmon/qlmailmon.h>

#include <string>

#include "scan/MailFileView.h"
#include "scan/MailFilterEngine.h"
#include "scan/MailScanInfo.h"
#include "scan/ScanServiceLink.h"
#include "base/QlCom.h"
#include "base/Win32Handle.h"

struct ScanSettings {
    uint32_t dwScanEnable = 0;
    uint32_t dwReportMode = 1;
    uint32_t dwReportDetail = 1;
    uint32_t dwNoTreat = 1;
};

class IMailFiltrate {
public:
    virtual uint32_t FilterMail(uint32_t act) = 0;
    virtual void SetAuditPolicy(const qldk::qlcom::AuditPolicyBuffer* policies) = 0;
protected:
    ~IMailFiltrate() = default;
};

class IMailScan {
public:
    virtual HRESULT SetSite(IUnknown* site) = 0;
    virtual HRESULT StartScanner() = 0;
    virtual HRESULT StopScanner() = 0;
    virtual HRESULT SetScanStrings(const wchar_t* first, const wchar_t* second) = 0;
    virtual HRESULT ScanAndKill(const wchar_t* path) = 0;
    virtual HRESULT SetScanSettings(const uint32_t* settings) = 0;
protected:
    ~IMailScan() = default;
};

class CMailFileCheck : public IMailFiltrate,
                       public IMailScan,
                       public IScanEventSink {
public:
    CMailFileCheck();
    virtual ~CMailFileCheck();
    CMailFileCheck(const CMailFileCheck&) = delete;
    CMailFileCheck& operator=(const CMailFileCheck&) = delete;

    // IMailFiltrate
    uint32_t FilterMail(uint32_t act) override;
    void SetAuditPolicy(const qldk::qlcom::AuditPolicyBuffer* policies) override;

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

    // IScanEventSink
    void OnCommandStart() override;
    HRESULT OnScanEvent(const qlScan::ScanEventRecord* event) override;
    HRESULT TreatResult(const qlScan::TreatResultRecord* result) override;

    // The link to the host's scan service.
    CScanServiceLink& ScanLink() { return m_ScanLink; }

    // Loads a captured mail into a new current record; nonzero on success.
    // Virtual so that a test can stand in for the whole check.
    virtual int LoadMailInfo(const wchar_t* path, uint32_t mailType);
    // The mail's bytes as they were written to the file at path, already in
    // memory: the next LoadMailInfo parses them instead of reading the file
    // again. data[size] must be readable and zero; the caller keeps the
    // bytes alive until the check is over. ResetCheck forgets them.
    void OfferMailBytes(const char* data, int32_t size) {
        m_pOfferedMail = data;
        m_nOfferedSize = size;
    }
    // Whether the current check may have changed the mail file: it rewrote
    // it, or handed it to the scan service, which may remove what it finds.
    bool MailFileTouched() const { return m_bMailFileTouched; }
    IMailScanInfo* GetScanInfo() const { return m_pScanInfo; }
    // The current mail's parse, or null; valid until the next check.
    MailDocument* GetDocument() const { return m_pScanInfo ? m_pScanInfo->GetDocument() : nullptr; }
    void ResetCheck();
    // After a check was abandoned by a fault on the calling (worker) thread:
    // gives back every lock of this object that the thread still holds, marks
    // the scanner idle again and resets the check, so Stop, the host's
    // setters and the next mail go on.
    void RecoverAfterFault();
    // Writes the new Subject (UTF-16) into the mail file at path; with
    // prefixOnly, subject goes in front of the Subject the file holds (for a
    // mail whose own Subject was never loaded).
    void RewriteMailSubject(const wchar_t* subject, const wchar_t* path, bool prefixOnly = false);
    // Writes a rewritten mail's bytes over the file at path; false when any
    // write fails (the file may then hold part of them). Virtual so that a
    // test can make the writes fail.
    virtual bool WriteMailFile(const wchar_t* path, const std::string& bytes);
    // Whether a rewrite the current check decided on could not be written:
    // the file then holds neither the mail as captured nor as the check
    // meant it, and the mail must not be delivered.
    bool WriteBackFailed() const { return m_bWriteBackFailed; }
    // After a removal: the current record's parse is replaced by the parse of
    // the treated file, so that the filtering pass reads and writes back the
    // cleaned mail. The record's other facts stay. No parse when the file
    // cannot be loaded any more (the keyword check then has nothing to read).
    void ReloadTreatedMail();
    void SetPolicyService(qldk::qlcom::IPolicyService* policy) { m_pPolicyService = policy; }
    ScanSettings GetSettings();

    // The filtering pass and the rules (MailFiltrate.cpp).
    void SetKeywordRules(const qldk::qlcom::KeywordRuleStore* rules);
    void SetKeywordOptions(const qldk::qlcom::KeywordOptions* options);
    uint32_t CheckAuditPolicies(IMailScanInfo* record);
    uint32_t KeywordCheck();
    void SyncMatcher();
    // The mail at path replaced by the filter's notice; 0 when it could not
    // be written (WriteBackFailed then says so).
    int RewriteAsNotice(const wchar_t* path);
    // Each text part the check read, masked in its own text and written back
    // in its own charset and transfer encoding.
    void ApplyMasks();
    CMailFilterState m_Filter;

    wchar_t m_szMailPath[261] = {};
    // The mail file's bytes while LoadMailInfo parses them. A member, not a
    // local: a check abandoned by a fault runs no destructor, and a view
    // left mapped would keep the file from being rewritten or deleted;
    // ResetCheck lets it go.
    CMailFileView m_MailView;
    qlmail::CCriticalSection m_csFilter;
    ScanSettings m_Settings;
    qlmail::CCriticalSection m_csSettings;
    // What the service reported during the last command, by event kind.
    enum : size_t {
        EVENT_FLAG_OTHER_2,      // SCAN_EVENT_OTHER_2
        EVENT_FLAG_OTHER_3,      // SCAN_EVENT_OTHER_3
        EVENT_FLAG_VIRUS_FOUND,  // SCAN_EVENT_VIRUS_FOUND: m_bVirusFound
        EVENT_FLAG_OTHER_5,      // SCAN_EVENT_OTHER_5
        EVENT_FLAG_COUNT
    };
    uint32_t m_dwEventFlags[EVENT_FLAG_COUNT] = {};
    uint32_t m_bDeliverTreated = 1;
    CMailScanInfo* m_pScanInfo = nullptr;
    const char* m_pOfferedMail = nullptr;
    int32_t m_nOfferedSize = 0;
    bool m_bMailFileTouched = false;
    bool m_bWriteBackFailed = false;
    uint32_t m_dwTreatContext = 0;
    qldk::qlcom::IPolicyService* m_pPolicyService = nullptr;  // no reference of its own

private:
    CScanServiceLink m_ScanLink{*this};

    // The record's texts, sections and attachments from a parsed mail.
    void LoadParsedMail(CMailScanInfo& record, MailDocument& document);
};

// The Subject field value RewriteMailSubject writes for a text: the text
// itself when every reader takes it back unchanged, else UTF-8 encoded words.
std::string EncodeSubjectValue(const std::wstring& subject);
