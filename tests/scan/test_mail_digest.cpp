// Attachment digests (MD5 of the decoded bytes) and the archive copy of a
// blocked mail, which the machine's SaveMailFile value switches on.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "scan/MailDigest.h"
#include "tests/support/TestPaths.h"

using fakehost::FileExists;
using fakehost::MakeScratchFolder;
using fakehost::ReadFileBytes;
using fakehost::WriteFileBytes;

TEST(MailDigest, Rfc1321Vectors) {
    struct Case {
        std::string data;
        const wchar_t* digest;
    } cases[] = {
        {"", L"d41d8cd98f00b204e9800998ecf8427e"},
        {"a", L"0cc175b9c0f1b6a831c399e269772661"},
        {"abc", L"900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", L"f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", L"c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", L"d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         L"57edf4a22be3c955ac49da2e2107b67a"},
        // Bytes above 0x7F and a NUL inside the data are digested as they are.
        {std::string("\xff\x00\x80", 3), L"60cdccd4000580a3c394b8ad6ea9b899"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DigestName(c.data.data(), static_cast<int32_t>(c.data.size())), c.digest) << c.data;
    // No bytes are fed for a size of zero or below.
    EXPECT_EQ(DigestName("abc", -5), L"d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(DigestName(nullptr, 0), L"d41d8cd98f00b204e9800998ecf8427e");
}

namespace {

const wchar_t kKey[] = L"SOFTWARE\\Quillon\\Oru";

// Sets (or with type 0, deletes) the machine's SaveMailFile value for one test.
class SaveMailValue {
public:
    SaveMailValue() {
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key, nullptr);
    }
    ~SaveMailValue() {
        RegDeleteValueW(m_key, L"SaveMailFile");
        RegCloseKey(m_key);
    }
    void Set(DWORD type, const void* data, DWORD size) {
        RegDeleteValueW(m_key, L"SaveMailFile");
        if (type) RegSetValueExW(m_key, L"SaveMailFile", 0, type, static_cast<const BYTE*>(data), size);
    }
private:
    HKEY m_key = nullptr;
};

}  // namespace

TEST(MailDigest, SaveMailCopyFollowsTheRegistryValue) {
    const std::wstring dir = MakeScratchFolder(L"savecopy");
    const std::wstring mail = dir + L"\\5.eml";
    ASSERT_TRUE(WriteFileBytes(mail, "Subject: blocked\r\n\r\nbody\r\n"));
    const DWORD zero = 0, seven = 7;
    struct Case {
        const char* what;
        DWORD type;
        const void* data;
        DWORD size;
        uint32_t mailType;
        bool smtpCopy, pop3Copy;
    } cases[] = {
        {"no value", 0, nullptr, 0, 0, false, false},
        {"REG_DWORD 0", REG_DWORD, &zero, 4, 0, false, false},
        {"REG_DWORD 7, SMTP", REG_DWORD, &seven, 4, 0, true, false},
        {"REG_DWORD 7, POP3", REG_DWORD, &seven, 4, 1, false, true},
        {"REG_DWORD 7, other mail type", REG_DWORD, &seven, 4, 2, false, false},
        {"one-character text", REG_SZ, L"1", 4, 0, true, false},
        {"longer text", REG_SZ, L"10", 6, 1, false, false},
    };
    SaveMailValue value;
    for (const Case& c : cases) {
        DeleteFileW((mail + L".smtp").c_str());
        DeleteFileW((mail + L".pop3").c_str());
        value.Set(c.type, c.data, c.size);
        SaveMailCopy(c.mailType, mail.c_str());
        EXPECT_EQ(FileExists(mail + L".smtp"), c.smtpCopy) << c.what;
        EXPECT_EQ(FileExists(mail + L".pop3"), c.pop3Copy) << c.what;
        if (c.smtpCopy) {
            EXPECT_EQ(ReadFileBytes(mail + L".smtp"), ReadFileBytes(mail)) << c.what;
        }
        EXPECT_TRUE(FileExists(mail)) << c.what;  // a copy, never a move
    }

    // A later copy for the same mail replaces the earlier one.
    value.Set(REG_DWORD, &seven, 4);
    ASSERT_TRUE(WriteFileBytes(mail, "Subject: second\r\n\r\n"));
    SaveMailCopy(1, mail.c_str());
    EXPECT_EQ(ReadFileBytes(mail + L".pop3"), "Subject: second\r\n\r\n");
}
