#include "scan/MailDigest.h"

#include <windows.h>

#include <qlmailmon/qlmailmon.h>

#include "mime/Md5.h"

std::wstring DigestName(const void* data, int32_t size) {
    const size_t n = size > 0 ? static_cast<size_t>(size) : 0;
    const std::string hex = Md5Hex(n ? static_cast<const uint8_t*>(data) : nullptr, n);
    return std::wstring(hex.begin(), hex.end());
}

void SaveMailCopy(uint32_t mailType, const wchar_t* path) {
    if (!path) return;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillon\\Oru", 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    // Any value type counts, as long as it fits in 4 bytes and is not zero:
    // a REG_DWORD 1 is the usual form, a one-character text passes too.
    DWORD value = 0, size = sizeof(value);
    const LONG rc = RegQueryValueExW(key, L"SaveMailFile", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    if (rc == ERROR_SUCCESS && value != 0 && (mailType == qldk::qlcom::MAIL_TYPE_SMTP || mailType == qldk::qlcom::MAIL_TYPE_POP3)) {
        const std::wstring target = std::wstring(path) + (mailType == qldk::qlcom::MAIL_TYPE_SMTP ? L".smtp" : L".pop3");
        // A target longer than a path may be is no copy: a cut name could
        // replace another file.
        if (target.size() < MAX_PATH) CopyFileW(path, target.c_str(), FALSE);
    }
    RegCloseKey(key);
}
