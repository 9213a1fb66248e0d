// The check of one mail: its reset, the scan service's events, and the steps
// that write a changed mail back: the Subject notice after a removal, the
// reload of the treated mail, the filter's notice and the masks.
#include "scan/CheckedMail.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "base/Win32Handle.h"
#include "mime/MimeBody.h"
#include "mime/MimeCodec.h"
#include "mime/MimeRegistry.h"
#include "scan/MailFilterEngine.h"
#include "scan/MailLoad.h"
#include "scan/MailWriteBack.h"
#include "scan/TextConv.h"

using namespace qlScan;
using qlfilter::KEYWORD_FLAG_BLOCK;

const char kFilteredNotice[] = "This email is filtered by quillon oru";

namespace {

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

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Replaces (or adds) the charset parameter of the part's Content-Type.
void SetCharsetParameter(CMimeBody& part, const char* charset) {
    CMimeHeaderField* field = part.LookupField("Content-Type");
    const std::string value = field ? field->m_strValue : std::string("text/plain");
    std::string out;
    bool replaced = false;
    size_t start = 0;
    for (bool first = true; start <= value.size(); first = false) {
        size_t semi = value.find(';', start);
        if (semi == std::string::npos) semi = value.size();
        std::string piece = value.substr(start, semi - start);
        if (!first) {
            size_t i = piece.find_first_not_of(" \t");
            std::string name = i == std::string::npos ? "" : Lower(piece.substr(i, 7));
            if (name == "charset" && piece.find('=', i) != std::string::npos) {
                piece = std::string(" charset=") + charset;
                replaced = true;
            }
            out += ';';
        }
        out += piece;
        start = semi + 1;
    }
    if (!replaced) out += std::string("; charset=") + charset;
    part.PutFieldValue("Content-Type", out, field ? field->m_strCharset.c_str() : nullptr);
}

// Pairs each entity of the tree `from` with the entity at the same place in
// `to`, as long as the two trees have the same shape there. A loop over a
// heap stack: the trees nest as deep as the parser reads.
void PairEntities(const CMimeBody* from, CMimeBody* to, std::unordered_map<const CMimeBody*, CMimeBody*>& pairs) {
    std::vector<std::pair<const CMimeBody*, CMimeBody*>> pending{{from, to}};
    while (!pending.empty()) {
        const auto [a, b] = pending.back();
        pending.pop_back();
        if (a->GetMediaTypeIndex() != b->GetMediaTypeIndex()) continue;
        pairs[a] = b;
        if (a->m_listParts.size() != b->m_listParts.size()) continue;
        auto part = b->m_listParts.begin();
        for (const CMimeBody* child : a->m_listParts) pending.emplace_back(child, *part++);
    }
}

// A leaf a mail program shows as text: a text type (no Content-Type is
// text/plain) that names no file.
bool IsShownText(const CMimeBody& part) {
    return part.m_listParts.empty() && part.GetMediaTypeIndex() == MIME_TYPE_TEXT &&
           part.GetDispositionFilename().empty() && part.GetContentName().empty();
}

// Whether the check's own match masked something in the section's text.
bool CheckMasked(const MailTextSection& section) {
    return !section.m_strMasked.empty() && section.m_strMasked != section.m_strText;
}

// Masks, in the mail file's own text, every text part that the check read
// and every text alternative beside it: each in its own decoded text, put
// back in its own charset (UTF-8 where that cannot carry the masked text)
// and written in its own transfer encoding. True when the file holds the
// masked mail, or needed no change; false when a text the check masked
// cannot be masked in the file.
bool WriteMaskedParts(CMailFileView& view, IMailFileWriter& writer, CMailFilterEngine& filter,
                      const MailDocument& document, const wchar_t* path) {
    CMimeMessage message;
    if (!ParseMailFile(view, path, message)) return false;
    std::unordered_map<const CMimeBody*, CMimeBody*> pairs;
    PairEntities(&document.m_Message, &message, pairs);
    CConvBufferList buffers;
    bool changed = false;
    for (const MailTextSection& section : document.m_listSections) {
        if (section.m_strText.empty()) continue;
        // A text that is no part of the tree (a header's) cannot be written.
        if (section.m_listGroupParts.empty() && CheckMasked(section)) return false;
        bool first = true;
        for (const CMimeBody* read : section.m_listGroupParts) {
            const bool searched = first;
            first = false;
            const auto it = pairs.find(read);
            if (it == pairs.end()) {
                // The file has no such part (it has changed shape, or the
                // text is a reading the file is not written from).
                if (searched && CheckMasked(section)) return false;
                continue;
            }
            CMimeBody& part = *it->second;
            if (!searched && !IsShownText(part)) continue;
            if (!part.m_pContent || part.m_nContentSize == 0) continue;
            const char* content = reinterpret_cast<const char*>(part.m_pContent);
            // A NUL ends the text that is read and written here: what the
            // check masked behind it could not be masked in the file.
            const bool nul = strlen(content) != size_t(part.m_nContentSize);
            if (nul && searched && CheckMasked(section)) return false;
            const uint32_t codePage = GetCodePage(part.GetContentCharset().c_str());
            std::wstring text;
            // A text that cannot be read in its charset cannot be masked.
            if (!ConvertToWideString(codePage, content, text)) return false;
            if (text.empty()) continue;
            std::wstring masked;
            const uint32_t flags = filter.MaskText(text.c_str(), &masked, IsMarkupText(&part));
            // After a blocking hit the matcher writes no more of the copy:
            // what it holds is no text to deliver.
            if (flags & KEYWORD_FLAG_BLOCK) return false;
            // The expression matcher writes nothing for a text without a hit.
            if (masked.empty() || masked == text) continue;
            if (nul) return false;
            const char* bytes = ConvertToMultiByte(buffers, codePage, masked.c_str());
            if (!bytes) {
                // The part's charset cannot carry the masked text: it goes
                // as UTF-8, so what was masked stays masked.
                bytes = ConvertToMultiByte(buffers, CP_UTF8, masked.c_str());
                if (!bytes) return false;
                SetCharsetParameter(part, "utf-8");
            }
            if (part.SetContentText(bytes) < 0) return false;
            changed = true;
        }
    }
    if (!changed) return true;
    std::string out;
    return SerializeMailFile(message, out) >= 0 && writer.WriteMailFile(path, out);
}

}  // namespace

void CCheckedMail::Reset() {
    m_szMailPath[0] = L'\0';
    m_pOfferedMail = nullptr;
    m_nOfferedSize = 0;
    m_bFileTouched = false;
    m_bWriteBackFailed = false;
    m_MailView.Close();
    m_pRecord.reset();
    m_bVirusFound = false;
}

void CCheckedMail::AbandonRecord() {
    (void)m_pRecord.release();
    m_szMailPath[0] = L'\0';
    m_bVirusFound = false;
}

void CCheckedMail::KeepPathIfNone(const wchar_t* path) {
    if (m_szMailPath[0] || !path) return;
    wcsncpy(m_szMailPath, path, 260);
    m_szMailPath[260] = L'\0';
}

void CCheckedMail::BeginCommand() {
    m_bVirusFound = false;
    m_bFileTouched = true;
}

void CCheckedMail::NoteScanEvent(const ScanEventRecord& event) {
    // The other kinds are noted by nothing; an object they name after a
    // found virus is one of the record's viruses all the same.
    if (event.dwKind == SCAN_EVENT_VIRUS_FOUND) m_bVirusFound = true;
    if (event.dwKind == SCAN_EVENT_TREAT_CONTEXT) {
        m_dwTreatContext = event.dwCode;
        return;
    }
    if (!m_bVirusFound || !event.pszObject || !m_pRecord) return;

    // "mail>archive>dir/evil.exe" names evil.exe: the last piece between
    // ">" separators, then the last piece of its "/" path.
    std::wstring name(event.pszObject, wcsnlen(event.pszObject, 259));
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
    if (name.empty()) return;
    VirusEntry entry;
    entry.m_strName = name;
    entry.m_dwCode = event.dwCode;
    m_pRecord->AddVirus(&entry);
}

void CCheckedMail::ReloadTreated() {
    std::unique_ptr<CMailScanInfo> kept = std::move(m_pRecord);
    if (!kept) return;
    wchar_t path[261];
    wcscpy(path, m_szMailPath);
    const uint32_t treatContext = m_dwTreatContext;
    // The file's own load, not a stand-in's: it is the file that counts.
    const int ok = Load(path, kept->GetMailType());
    std::unique_ptr<CMailScanInfo> fresh = std::move(m_pRecord);
    m_pRecord = std::move(kept);
    m_dwTreatContext = treatContext;
    std::unique_ptr<MailDocument> document;
    if (ok && fresh) document = fresh->TakeDocument();
    fresh.reset();
    if (!document) Log(QLMAIL_ACTION, "[MailMon] the treated mail cannot be loaded again: its text is not filtered");
    m_pRecord->SetDocument(std::move(document));
}

void CCheckedMail::RewriteSubject(const wchar_t* subject, bool prefixOnly) {
    const wchar_t* path = m_szMailPath;
    m_bFileTouched = true;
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
                written = n > 0 && m_Writer.WriteMailFile(path, out);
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

bool CCheckedMail::RewriteAsNotice() {
    const wchar_t* path = m_szMailPath;
    m_bFileTouched = true;
    bool written = false;
    try {
        CMimeMessage message;
        if (ParseMailFile(m_MailView, path, message)) {
            message.RemoveAllParts();
            message.PutFieldValue("Content-Type", "text/plain");
            std::string out;
            written = message.SetContentText(kFilteredNotice) >= 0 && SerializeMailFile(message, out) >= 0 &&
                      m_Writer.WriteMailFile(path, out);
        }
    } catch (const std::bad_alloc&) {
        written = false;
    }
    if (written) return true;
    // The blocked mail must never go out in place of its notice.
    m_bWriteBackFailed = true;
    Log(QLMAIL_ACTION, "the notice cannot be written into the mail file");
    return false;
}

void CCheckedMail::ApplyMasks(CMailFilterEngine& filter) {
    MailDocument* document = Document();
    if (!document || !filter.HasMatcher()) return;
    m_bFileTouched = true;
    bool written = false;
    try {
        written = WriteMaskedParts(m_MailView, m_Writer, filter, *document, m_szMailPath);
    } catch (const std::exception& e) {
        // No memory for a text or its masked copy.
        Log(QLMAIL_ACTION, "masking stopped: %s", e.what());
        written = false;
    }
    if (written) return;
    m_bWriteBackFailed = true;
    Log(QLMAIL_ACTION, "the masked mail cannot be written into the mail file");
}

bool WriteWholeFile(const wchar_t* path, const std::string& bytes) {
    qlmail::CHandle file(
        CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 24));
        DWORD written = 0;
        if (!WriteFile(file.Get(), bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    // A write the system defers can still fail at the close.
    return CloseHandle(file.Detach()) != FALSE;
}
