// The record of one mail check: what was loaded, found, treated and decided.
// A plain data holder used only on the worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scan/MailDocument.h"
#include "scan/MailStatus.h"

struct AttachmentEntry {
    std::wstring m_strName;
    std::wstring m_strDigest;
    uint32_t m_dwSize = 0;
};

struct VirusEntry {
    std::wstring m_strName;
    uint32_t m_dwCode = 0;
};

struct TreatmentRecord {
    uint32_t a = 0, b = 0, c = 0;
    std::wstring strText;
};

class IMailScanInfo {
public:
    virtual void Destroy() = 0;
    virtual uint32_t GetStatus() = 0;
    virtual uint32_t GetMailType() = 0;
    virtual const wchar_t* GetSubject() = 0;
    virtual const wchar_t* GetFrom() = 0;
    virtual const wchar_t* GetTo() = 0;
    virtual const wchar_t* GetBody() = 0;
    virtual const wchar_t* GetAttachmentText() = 0;
    virtual const std::vector<AttachmentEntry>* GetAttachmentList() = 0;
    virtual const std::vector<VirusEntry>* GetVirusList() = 0;
    virtual const wchar_t* GetProcessPath() = 0;
    virtual uint32_t GetSessionId() = 0;
    virtual uint32_t GetProcessId() = 0;
    virtual uint32_t GetTreatOutcome() = 0;
    virtual const wchar_t* GetLocalAddress() = 0;
    virtual const wchar_t* GetServerAddress() = 0;
    virtual uint32_t GetServerPort() = 0;
    virtual const TreatmentRecord* GetTreatmentRecord() = 0;
    virtual void SetStatus(uint32_t v) = 0;
    virtual void SetMailType(uint32_t v) = 0;
    virtual void SetSubject(const wchar_t* s) = 0;
    virtual void SetFrom(const wchar_t* s) = 0;
    virtual void SetTo(const wchar_t* s) = 0;
    virtual void SetBody(const wchar_t* s) = 0;
    virtual void SetAttachmentText(const wchar_t* s) = 0;
    virtual void SetAttachmentList(const std::vector<AttachmentEntry>* list) = 0;
    virtual void AddVirus(const VirusEntry* entry) = 0;
    virtual void SetProcessPath(const wchar_t* s) = 0;
    virtual void SetSessionId(uint32_t v) = 0;
    virtual void SetProcessId(uint32_t v) = 0;
    virtual void SetTreatOutcome(uint32_t v) = 0;
    virtual void SetLocalAddress(const wchar_t* s) = 0;
    virtual void SetServerAddress(const wchar_t* s) = 0;
    virtual void SetServerPort(uint32_t v) = 0;
    virtual void SetTreatmentRecord(const TreatmentRecord* r) = 0;
protected:
    ~IMailScanInfo() = default;
};

class CMailScanInfo final : public IMailScanInfo {
public:
    CMailScanInfo() = default;
    ~CMailScanInfo() = default;
    CMailScanInfo(const CMailScanInfo&) = delete;
    CMailScanInfo& operator=(const CMailScanInfo&) = delete;

    void Destroy() override { delete this; }
    uint32_t GetStatus() override { return m_dwStatus; }
    uint32_t GetMailType() override { return m_dwMailType; }
    const wchar_t* GetSubject() override { return m_strSubject.c_str(); }
    const wchar_t* GetFrom() override { return m_strFrom.c_str(); }
    const wchar_t* GetTo() override { return m_strTo.c_str(); }
    const wchar_t* GetBody() override { return m_strBody.c_str(); }
    const wchar_t* GetAttachmentText() override { return m_strAttachmentText.c_str(); }
    const std::vector<AttachmentEntry>* GetAttachmentList() override { return &m_Attachments; }
    const std::vector<VirusEntry>* GetVirusList() override { return &m_Viruses; }
    const wchar_t* GetProcessPath() override { return m_strProcessPath.c_str(); }
    uint32_t GetSessionId() override { return m_dwSessionId; }
    uint32_t GetProcessId() override { return m_dwProcessId; }
    uint32_t GetTreatOutcome() override { return m_dwTreatOutcome; }
    const wchar_t* GetLocalAddress() override { return m_strLocalAddress.c_str(); }
    const wchar_t* GetServerAddress() override { return m_strServerAddress.c_str(); }
    uint32_t GetServerPort() override { return m_dwServerPort; }
    const TreatmentRecord* GetTreatmentRecord() override { return &m_Treatment; }
    void SetStatus(uint32_t v) override { m_dwStatus = v; }
    void SetMailType(uint32_t v) override { m_dwMailType = v; }
    void SetSubject(const wchar_t* s) override { if (s) m_strSubject = s; }
    void SetFrom(const wchar_t* s) override { if (s) m_strFrom = s; }
    void SetTo(const wchar_t* s) override { if (s) m_strTo = s; }
    void SetBody(const wchar_t* s) override { if (s) m_strBody = s; }
    void SetAttachmentText(const wchar_t* s) override { if (s) m_strAttachmentText = s; }
    void SetAttachmentList(const std::vector<AttachmentEntry>* list) override {
        if (list) m_Attachments = *list;
    }
    void AddVirus(const VirusEntry* entry) override { if (entry) m_Viruses.push_back(*entry); }
    void SetProcessPath(const wchar_t* s) override { m_strProcessPath = s ? s : L""; }
    void SetSessionId(uint32_t v) override { m_dwSessionId = v; }
    void SetProcessId(uint32_t v) override { m_dwProcessId = v; }
    void SetTreatOutcome(uint32_t v) override { m_dwTreatOutcome = v; }
    void SetLocalAddress(const wchar_t* s) override { if (s) m_strLocalAddress = s; }
    void SetServerAddress(const wchar_t* s) override { if (s) m_strServerAddress = s; }
    void SetServerPort(uint32_t v) override { m_dwServerPort = v; }
    void SetTreatmentRecord(const TreatmentRecord* r) override { if (r) m_Treatment = *r; }

    // SetBody without a copy of what may be a whole mail's text.
    void TakeBody(std::wstring&& body) { m_strBody = std::move(body); }

    // The parsed mail, owned by the record and destroyed with it; not part
    // of the interface the report reads.
    void SetDocument(std::unique_ptr<MailDocument> document) { m_pDocument = std::move(document); }
    MailDocument* GetDocument() const { return m_pDocument.get(); }
    std::unique_ptr<MailDocument> TakeDocument() { return std::move(m_pDocument); }

private:
    uint32_t m_dwMailType = 0xFFFFFFFF;
    uint32_t m_dwStatus = 0;
    std::wstring m_strSubject, m_strFrom, m_strTo, m_strBody, m_strAttachmentText;
    std::wstring m_strLocalAddress, m_strServerAddress;
    uint32_t m_dwServerPort = 0;
    std::vector<AttachmentEntry> m_Attachments;
    std::vector<VirusEntry> m_Viruses;
    TreatmentRecord m_Treatment;
    std::wstring m_strProcessPath;
    uint32_t m_dwTreatOutcome = 0;
    uint32_t m_dwSessionId = 0;
    uint32_t m_dwProcessId = 0;
    std::unique_ptr<MailDocument> m_pDocument;
};
