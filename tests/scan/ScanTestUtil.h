// Helpers of the scan tests: mail files in a scratch folder, base64 bodies,
// a check whose file writes fail on request.
#pragma once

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
