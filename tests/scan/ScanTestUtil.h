// Helpers of the scan tests: mail files in a scratch folder, base64 bodies,
// a check whose file writes fail on request.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "mime/MimeCodec.h"
#include "scan/MailFileCheck.h"
#include "tests/support/TestPaths.h"

namespace scantest {

inline std::string Base64Lines(const std::string& bytes) {
    std::string out(static_cast<size_t>(MimeBase64EncodedLength(static_cast<int32_t>(bytes.size()), true)), '\0');
    out.resize(static_cast<size_t>(MimeBase64Encode(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                    static_cast<int32_t>(bytes.size()),
                                                    reinterpret_cast<uint8_t*>(&out[0]),
                                                    static_cast<int32_t>(out.size()), true)));
    return out;
}

// A mail of about size bytes: header (its own fields before MIME-Version), a
// UTF-8 text part of textLine repeated to 2000 bytes, and one base64
// attachment of random bytes whose part also carries attachmentFields; no
// end line.
inline std::string MailWithAttachment(size_t size, const std::string& header, const std::string& textLine,
                                      const std::string& attachmentFields = "") {
    std::mt19937 rng(static_cast<uint32_t>(size));
    std::string text;
    while (text.size() < 2000) text += textLine;
    const size_t fixed = 400 + text.size();
    const size_t raw = size > fixed ? static_cast<size_t>(static_cast<uint64_t>(size - fixed) * 57 / 78) : 0;
    std::string bin(raw, '\0');
    for (char& c : bin) c = static_cast<char>(rng());
    return header + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
           text + "\r\n--b1\r\nContent-Type: application/octet-stream; name=\"report.bin\"\r\n" + attachmentFields +
           "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(bin) + "--b1--\r\n";
}

// Writes mail into a fresh file of the scratch folder and returns its path.
inline std::wstring WriteMail(const std::wstring& dir, const std::string& mail) {
    static int s_n = 0;
    const std::wstring path = dir + L"\\" + std::to_wstring(++s_n) + L".eml";
    fakehost::WriteFileBytes(path, mail);
    return path;
}

// The check with its file writes made to fail on request: half the bytes
// reach the file, as on a full disk.
class WriteSeamCheck : public CMailFileCheck {
public:
    bool WriteMailFile(const wchar_t* path, const std::string& bytes) override {
        if (!failWrites) return CMailFileCheck::WriteMailFile(path, bytes);
        fakehost::WriteFileBytes(path, bytes.substr(0, bytes.size() / 2));
        return false;
    }
    bool failWrites = false;
};

inline std::u16string U16(const wchar_t* text) {
    return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string(u"<null>");
}

}  // namespace scantest
