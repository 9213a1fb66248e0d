#include "session/TempMailFile.h"

#include <cwchar>
#include <new>
#include <vector>

#include "base/Log.h"
#include "base/Win32Handle.h"
#include "session/SessionResources.h"

BOOL CreateFolderPath(const wchar_t* path) {
    if (!path || !*path) return FALSE;
    const size_t len = wcslen(path);
    if (len > 2 * MAX_PATH) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    wchar_t copy[2 * MAX_PATH + 1];
    wcscpy(copy, path);
    auto make = [](const wchar_t* folder) {
        return CreateDirectoryW(folder, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
    };
    // The first component is the drive root, which always exists.
    wchar_t* p = wcschr(copy, L'\\');
    if (p) {
        for (p = wcschr(p + 1, L'\\'); p; p = wcschr(p + 1, L'\\')) {
            *p = L'\0';
            make(copy);
            *p = L'\\';
        }
    }
    return make(copy) ? TRUE : FALSE;
}

namespace {

// The mail folder (GetMailFolder), made once per process: making its
// folders again for every file cost a dozen file-system calls per mail.
const wchar_t* MailFolder() {
    static const BOOL s_made = CreateFolderPath(GetMailFolder());
    (void)s_made;
    return GetMailFolder();
}

// Numbers of files whose removal failed; any thread may add (a session can be
// destroyed once the socket thread has ended), so they share a lock.
qlmail::CCriticalSection g_csRemovals;
std::vector<int> g_Removals;
// A bound on what is remembered: the folder is emptied at every start.
const size_t kRemovalsMax = 4096;

BOOL RemoveNumbered(int number) {
    wchar_t path[MAX_PATH];
    _snwprintf(path, MAX_PATH, L"%s\\%d.eml", MailFolder(), number);
    path[MAX_PATH - 1] = L'\0';
    if (DeleteFileW(path)) return TRUE;
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

}  // namespace

CTempMailFile::~CTempMailFile() { Remove(); }

void CTempMailFile::Remove() {
    CloseHandleOnly();
    const DWORD err = GetLastError();
    if (!RemoveNumbered(m_nNumber)) {
        qlmail::CAutoLock lock(g_csRemovals);
        try {
            if (g_Removals.size() < kRemovalsMax) g_Removals.push_back(m_nNumber);
        } catch (const std::bad_alloc&) {
        }
    }
    SetLastError(err);
}

void CTempMailFile::RetryRemovals(BOOL (*inUse)(int number)) {
    qlmail::CAutoLock lock(g_csRemovals);
    size_t kept = 0;
    for (int number : g_Removals)
        if (!inUse(number) && !RemoveNumbered(number)) g_Removals[kept++] = number;
    g_Removals.resize(kept);
}

int CTempMailFile::RemovalsPending() {
    qlmail::CAutoLock lock(g_csRemovals);
    return static_cast<int>(g_Removals.size());
}

BOOL CTempMailFile::GetFilePath(wchar_t* path) {
    _snwprintf(path, MAX_PATH, L"%s\\%d.eml", MailFolder(), m_nNumber);
    path[MAX_PATH - 1] = L'\0';
    return TRUE;
}

BOOL CTempMailFile::CreateForWrite(int number) {
    if (IsOpen()) return TRUE;
    if (SessionResourceRefused(RESOURCE_CAPTURE_FILE)) {
        m_nNumber = 0;
        return FALSE;
    }
    m_nNumber = number;
    wchar_t path[MAX_PATH];
    GetFilePath(path);
    auto create = [&] {
        return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    };
    m_hFile = create();
    // The folders were made once; someone removed them since (a cleaner of
    // the temporary folder): they are made again, and the file with them.
    if (m_hFile == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND && CreateFolderPath(MailFolder()))
        m_hFile = create();
    if (m_hFile == INVALID_HANDLE_VALUE) {
        m_nNumber = 0;
        return FALSE;
    }
    return TRUE;
}

BOOL CTempMailFile::OpenForRead() {
    if (IsOpen()) return TRUE;
    if (SessionResourceRefused(RESOURCE_DELIVERY_FILE)) return FALSE;
    wchar_t path[MAX_PATH];
    GetFilePath(path);
    m_hFile = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return m_hFile != INVALID_HANDLE_VALUE;
}

BOOL CTempMailFile::WriteData(const void* data, DWORD count) {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        DWORD written = 0;
        if (!WriteFile(m_hFile, p, count, &written, nullptr) || written == 0) return FALSE;
        p += written;
        count -= written;
    }
    return TRUE;
}

void CTempMailFile::CloseHandleOnly() {
    if (m_hFile != INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        CloseHandle(m_hFile);
        SetLastError(err);
    }
    m_hFile = INVALID_HANDLE_VALUE;
}
