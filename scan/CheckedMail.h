// The check of one captured mail on the worker thread: its record, its path,
// the bytes the session offered, the file's view while it is parsed, what
// the scan service reported during the current command, and the steps that
// load the mail and write a changed mail back (the Subject notice, the
// filter's notice, the masks). Whether the file was touched and whether a
// rewrite failed decide how the worker delivers the mail.
#pragma once

#include <qlmailmon/qlmailmon.h>

#include <memory>
#include <string>

#include "scan/MailFileView.h"
#include "scan/MailScanInfo.h"

class CMailFilterEngine;

// Where a rewritten mail's bytes go. Each write replaces the whole file.
class IMailFileWriter {
public:
    // Writes bytes over the file at path; false when any write fails (the
    // file may then hold part of them).
    virtual bool WriteMailFile(const wchar_t* path, const std::string& bytes) = 0;
protected:
    ~IMailFileWriter() = default;
};

// The file system's write of IMailFileWriter.
bool WriteWholeFile(const wchar_t* path, const std::string& bytes);

class CCheckedMail {
public:
    explicit CCheckedMail(IMailFileWriter& writer) : m_Writer(writer) {}
    ~CCheckedMail() { Reset(); }
    CCheckedMail(const CCheckedMail&) = delete;
    CCheckedMail& operator=(const CCheckedMail&) = delete;

    // Loads the mail at path into a new record; nonzero on success. A mail
    // that cannot be loaded still gets a record that holds its type only.
    int Load(const wchar_t* path, uint32_t mailType);
    // The mail's bytes as they were written to the file at path, already in
    // memory: the next Load parses them instead of reading the file again.
    // data[size] must be readable and zero; the caller keeps the bytes alive
    // until the check is over. Reset forgets them.
    void OfferBytes(const char* data, int32_t size) {
        m_pOfferedMail = data;
        m_nOfferedSize = size;
    }
    const char* OfferedBytes() const { return m_pOfferedMail; }
    // Forgets the mail: record, path, offered bytes, view, flags.
    void Reset();
    // After destroying the record faulted: forgets it (and the path and the
    // command's events) without touching it again.
    void AbandonRecord();

    CMailScanInfo* Record() const { return m_pRecord.get(); }
    // The mail's parse, or null; valid until the next check.
    MailDocument* Document() const { return m_pRecord ? m_pRecord->GetDocument() : nullptr; }
    const wchar_t* Path() const { return m_szMailPath; }
    // The path the scan and the rewrites use, when the load kept none.
    void KeepPathIfNone(const wchar_t* path);
    // The file's bytes while Load parses them. A member, not a local: a
    // check abandoned by a fault runs no destructor, and a view left mapped
    // would keep the file from being rewritten or deleted; Reset lets it go.
    CMailFileView& View() { return m_MailView; }

    // Whether the check may have changed the mail file: it rewrote it, or
    // handed it to the scan service, which may remove what it finds.
    bool FileTouched() const { return m_bFileTouched; }
    void MarkFileTouched() { m_bFileTouched = true; }
    // Whether a rewrite the check decided on could not be written: the file
    // then holds neither the mail as captured nor as the check meant it, and
    // the mail must not be delivered.
    bool WriteBackFailed() const { return m_bWriteBackFailed; }
    void MarkWriteBackFailed() { m_bWriteBackFailed = true; }

    // A command goes to the scan service: what the last one reported is
    // forgotten, and the service may change the file.
    void BeginCommand();
    // Notes an event of the current command: a found virus (and the objects
    // named after it, as the record's viruses), the treatment context.
    void NoteScanEvent(const qlScan::ScanEventRecord& event);
    bool VirusFound() const { return m_bVirusFound; }
    // The context the treatment commands carry back to the service.
    uint32_t TreatContext() const { return m_dwTreatContext; }
    // Whether a removal left a mail to deliver: false from the removal's
    // request until the service reports its result.
    bool DeliverTreated() const { return m_bDeliverTreated; }
    void SetDeliverTreated(bool deliver) { m_bDeliverTreated = deliver; }

    // After a removal: the record's parse is replaced by the parse of the
    // treated file, so that the filtering pass reads and writes back the
    // cleaned mail. The record's other facts stay. No parse when the file
    // cannot be loaded any more (the keyword check then has nothing to read).
    void ReloadTreated();
    // Writes the new Subject (UTF-16) into the mail file; with prefixOnly,
    // subject goes in front of the Subject the file holds (for a mail whose
    // own Subject was never loaded).
    void RewriteSubject(const wchar_t* subject, bool prefixOnly);
    // The mail file replaced by the filter's notice; false when it could not
    // be written (WriteBackFailed then says so).
    bool RewriteAsNotice();
    // Each text part the check read, masked in the file in its own text and
    // written back in its own charset and transfer encoding.
    void ApplyMasks(CMailFilterEngine& filter);

private:
    // The record's texts, sections and attachments from a parsed mail.
    void LoadParsedMail(CMailScanInfo& record, MailDocument& document);

    IMailFileWriter& m_Writer;
    std::unique_ptr<CMailScanInfo> m_pRecord;
    wchar_t m_szMailPath[261] = {};
    CMailFileView m_MailView;
    const char* m_pOfferedMail = nullptr;
    int32_t m_nOfferedSize = 0;
    bool m_bFileTouched = false;
    bool m_bWriteBackFailed = false;
    bool m_bVirusFound = false;
    uint32_t m_dwTreatContext = 0;
    bool m_bDeliverTreated = true;
};

// The Subject field value RewriteSubject writes for a text: the text itself
// when every reader takes it back unchanged, else UTF-8 encoded words.
std::string EncodeSubjectValue(const std::wstring& subject);

// The notice that replaces the content of a mail blocked on its way to a
// POP3 client.
extern const char kFilteredNotice[];
