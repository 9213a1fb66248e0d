// ScanAndKill and the scan service's callbacks: the scan of a captured mail,
// the removal of what it found and the Subject notice written into the mail.
#include <windows.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/Log.h"
#include "mime/MimeBody.h"
#include "mime/MimeCodec.h"
#include "mime/MimeRegistry.h"
#include "scan/MailFileCheck.h"
#include "scan/MailLoad.h"
#include "scan/MailWriteBack.h"

using namespace qlScan;

namespace {

const char kKilledNotice[] = "<The Virus is Killed by quillon oru!>";

std::wstring Notice(uint32_t outcome) {
    if (outcome == 1) return std::wstring(kKilledNotice, kKilledNotice + sizeof(kKilledNotice) - 1);
    char text[64];
    snprintf(text, sizeof(text), "QUILLON_EMAIL_VIRUS_KILL_ERROR: %d", static_cast<int>(outcome));
    return std::wstring(text, text + strlen(text));
}

std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// Plain text that every reader takes back as it is: printable ASCII, no
// encoded-word opener, no run or edge of blanks, short enough that the
// writer never folds it.
bool PlainSubjectSafe(const std::string& text) {
    if (text.size() > 60 || text.find("=?") != std::string::npos) return false;
    if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E) return false;
        if (c == ' ' && i + 1 < text.size() && text[i + 1] == ' ') return false;
    }
    return true;
}

}  // namespace

// The Subject field's value for a text: as it is when that is safe, else
// UTF-8 encoded words (RFC 2047) that each end on a whole character, so
// that a reader that decodes word by word gets the text back exactly.
std::string EncodeSubjectValue(const std::wstring& subject) {
    const std::string utf8 = ToUtf8(subject);
    if (PlainSubjectSafe(utf8)) return utf8;
    // 45 bytes are 60 base64 characters: 72 with "=?utf-8?B?" and "?=".
    const size_t kPerWord = 45;
    std::string out;
    size_t i = 0;
    while (i < utf8.size()) {
        size_t end = i + kPerWord < utf8.size() ? i + kPerWord : utf8.size();
        while (end < utf8.size() && end > i + 1 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
        const auto* src = reinterpret_cast<const uint8_t*>(utf8.data() + i);
        const int32_t len = static_cast<int32_t>(end - i);
        std::string b64(static_cast<size_t>(MimeBase64EncodedLength(len, false)), '\0');
        b64.resize(static_cast<size_t>(
            MimeBase64Encode(src, len, reinterpret_cast<uint8_t*>(&b64[0]), static_cast<int32_t>(b64.size()), false)));
        if (!out.empty()) out += ' ';
        out += "=?utf-8?B?" + b64 + "?=";
        i = end;
    }
    return out;
}

HRESULT CMailFileCheck::ScanAndKill(const wchar_t* path) {
    ScanSettings settings = GetSettings();
    if (!settings.dwScanEnable) return 0;
    if (!m_ScanLink.ScannerConnected()) m_ScanLink.StartScanner();
    if (!m_pScanInfo) return 1;
    // The scan needs only the file: a mail that could not be loaded (it has
    // no parse) is scanned and treated all the same, by its path.
    const bool loaded = m_pScanInfo->GetDocument() != nullptr;
    if (!m_szMailPath[0] && path) {
        wcsncpy(m_szMailPath, path, 260);
        m_szMailPath[260] = L'\0';
    }
    if (settings.dwReportMode == 2) m_pScanInfo->SetStatus(0x80);

    ScanCommand scan = {};
    scan.dwCommand = SCAN_CMD_SCAN;
    scan.pszPath = path;
    HRESULT r = m_ScanLink.SubmitScanCommand(&scan);
    if (!m_dwEventFlags[2]) return r;

    m_pScanInfo->SetStatus(0x10);
    settings = GetSettings();
    ScanCommand treat = {};
    treat.dwTreatContext = m_dwTreatContext;
    treat.pszPath = m_szMailPath;
    if (settings.dwNoTreat) {
        treat.dwCommand = SCAN_CMD_TREAT_NONE;
        return m_ScanLink.SubmitScanCommand(&treat);
    }
    m_bDeliverTreated = 0;
    m_pScanInfo->SetStatus(8);
    treat.dwCommand = SCAN_CMD_TREAT_REMOVE;
    r = m_ScanLink.SubmitScanCommand(&treat);

    const std::wstring notice = Notice(m_pScanInfo->GetTreatOutcome());
    if (!loaded) {
        RewriteMailSubject(notice.c_str(), m_szMailPath, true);
        return r;
    }
    RewriteMailSubject((notice + m_pScanInfo->GetSubject()).c_str(), m_szMailPath);
    // The filtering pass that follows works on the mail as it now is.
    ReloadTreatedMail();
    return r;
}

void CMailFileCheck::ReloadTreatedMail() {
    CMailScanInfo* kept = m_pScanInfo;
    if (!kept) return;
    wchar_t path[261];
    wcscpy(path, m_szMailPath);
    const uint32_t treatContext = m_dwTreatContext;
    m_pScanInfo = nullptr;
    // The load of this class, not a stand-in's: it is the file that counts.
    const int ok = CMailFileCheck::LoadMailInfo(path, kept->GetMailType());
    CMailScanInfo* fresh = m_pScanInfo;
    m_pScanInfo = kept;
    m_dwTreatContext = treatContext;
    std::unique_ptr<MailDocument> document;
    if (ok && fresh) document = fresh->TakeDocument();
    if (fresh) fresh->Destroy();
    if (!document) Log(QLMAIL_ACTION, "[MailMon] the treated mail cannot be loaded again: its text is not filtered");
    kept->SetDocument(std::move(document));
}

HRESULT CMailFileCheck::OnScanEvent(const ScanEventRecord* event) {
    if (!event) return S_OK;
    switch (event->dwKind) {
    case 1: m_dwEventFlags[2] = 1; break;
    case 2: m_dwEventFlags[0] = 1; break;
    case 3: m_dwEventFlags[1] = 1; break;
    case 5: m_dwEventFlags[3] = 1; break;
    case 4:
        m_dwTreatContext = event->dwCode;
        return S_OK;
    default: break;
    }
    if (!m_dwEventFlags[2] || !event->pszObject || !m_pScanInfo) return S_OK;

    // "mail>archive>dir/evil.exe" names evil.exe: the last piece between
    // ">" separators, then the last piece of its "/" path.
    std::wstring name(event->pszObject, wcsnlen(event->pszObject, 259));
    auto lastPiece = [](const std::wstring& text, wchar_t sep) {
        size_t end = text.size();
        while (end > 0) {
            while (end > 0 && text[end - 1] == sep) --end;
            if (end == 0) break;
            const size_t start = text.rfind(sep, end - 1);
            const size_t from = start == std::wstring::npos ? 0 : start + 1;
            return text.substr(from, end - from);
        }
        return std::wstring();
    };
    name = lastPiece(name, L'>');
    if (!name.empty()) name = lastPiece(name, L'/');
    if (name.empty()) return S_OK;
    VirusEntry entry;
    entry.m_strName = name;
    entry.m_dwCode = event->dwCode;
    m_pScanInfo->AddVirus(&entry);
    return S_OK;
}

HRESULT CMailFileCheck::TreatResult(const TreatResultRecord* result) {
    if (!result) return E_POINTER;
    m_bDeliverTreated = 1;
    if (!m_pScanInfo) return S_OK;
    m_pScanInfo->SetTreatOutcome(result->dwOutcome);

    IThreatDatabase* database = nullptr;
    HRESULT hr = m_ScanLink.ServiceGetInterface(&database);
    if (FAILED(hr) || !database) {
        if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
        Log(QLMAIL_ACTION, "CMailFileCheck::TreatResult ServiceGetInterface Error, please check hr = 0x%x",
            static_cast<unsigned>(hr));
        return hr;
    }
    IUnknown* unknown = nullptr;
    hr = database->GetThreatEntry(result->dwThreatId, &unknown, 216);
    if (hr != 0) {
        if (unknown) unknown->Release();
        database->Release();
        return hr;
    }
    TreatmentRecord treatment;
    void* p = nullptr;
    if (unknown && SUCCEEDED(unknown->QueryInterface(IID_IThreatEntry, &p)) && p) {
        auto* entry = static_cast<IThreatEntry*>(p);
        const uint8_t* data = nullptr;
        entry->GetEntryData(&data);
        if (data) {
            memcpy(&treatment.a, data + 84, 4);
            memcpy(&treatment.b, data + 88, 4);
            memcpy(&treatment.c, data + 120, 4);
        }
        std::unique_ptr<wchar_t[]> text(new (std::nothrow) wchar_t[4096]);
        for (uint32_t i = 0; text && i < 4; ++i) {
            memset(text.get(), 0, 4096 * sizeof(wchar_t));
            entry->GetEntryText(i, text.get(), 4096);
            text[4095] = L'\0';
            if (i == 1) treatment.strText = text.get();
        }
        entry->Release();
    }
    m_pScanInfo->SetTreatmentRecord(&treatment);
    if (unknown) unknown->Release();
    database->Release();
    return S_OK;
}

void CMailFileCheck::RewriteMailSubject(const wchar_t* subject, const wchar_t* path, bool prefixOnly) {
    m_bMailFileTouched = true;
    bool written = false;
    try {
        if (!m_MailView.Open(path)) {
            Log(QLMAIL_ACTION, "[MailMon] CTempMailFile::GetMailInfo | CreateFile Failed | Err=0x%08X",
                static_cast<unsigned>(GetLastError()));
        } else if (m_MailView.Size() == 0) {
            m_MailView.Close();
            Log(QLMAIL_ACTION, "[MailMon] CTempMailFile::GetMailInfo | No data read from file ...");
        } else {
            Log(QLMAIL_ACTION, "[MailMon] CTempMailFile::GetMailInfo | Begin ...");
            CMimeMessage message;
            if (ParseMailView(m_MailView, message)) {
                std::wstring text = subject ? subject : L"";
                if (prefixOnly) {
                    CConvBufferList list;
                    // A Subject that cannot be read as text is left as it
                    // is rather than lost behind the notice: the file stays
                    // the service's version, whole.
                    if (const CMimeHeaderField* field = message.LookupField("Subject")) {
                        const wchar_t* own = FieldToWide(list, *field);
                        if (!own) return;
                        text += own;
                    }
                }
                // The value goes out as it stands: EncodeSubjectValue has
                // made it ASCII, so the field writer adds no encoded words of
                // its own.
                message.PutFieldValue("Subject", EncodeSubjectValue(text));
                std::string out;
                int32_t n;
                {
                    // A long Subject is folded; no other field changed, and
                    // no body is ever folded.
                    CLineFoldingScope folding;
                    n = SerializeMailFile(message, out);
                }
                written = n > 0 && WriteMailFile(path, out);
            }
        }
    } catch (const std::bad_alloc&) {
        written = false;
    }
    if (written) return;
    // The service's version without its notice, or part of the new one: not
    // the mail the check meant, and it is not delivered.
    m_bWriteBackFailed = true;
    Log(QLMAIL_ACTION, "the Subject notice cannot be written into the mail file");
}
