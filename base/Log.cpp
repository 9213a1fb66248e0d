#include "base/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

#include "base/Win32Handle.h"

namespace {

// Opened for appending: each line is one write at the file's end, with no
// seek of a runtime stream before it (a stream in append mode moves to the
// end before every write, and in text mode writes a line in two pieces: three
// system calls each). Writes are serialised by g_csLog, since an append is
// not one atomic step everywhere (under Wine two threads' appends can land at
// the same offset); it is constructed before g_LogOpener below opens the log.
HANDLE g_hLogFile = INVALID_HANDLE_VALUE;
qlmail::CCriticalSection g_csLog;
wchar_t g_szProductCode[32];
wchar_t g_szTempPath[MAX_PATH];

const DWORD kMaxLogSize = 0x200000;

}  // namespace

void OpenDiagnosticLog() {
    // Opens the log once; a call made before its folder exists leaves it
    // closed and a later call may open it (the module itself calls this
    // once, as it loads).
    if (g_hLogFile != INVALID_HANDLE_VALUE) return;

    char path[MAX_PATH * 2 + 16] = {};
    int n = WideCharToMultiByte(CP_ACP, 0, GetModuleTempPath(), -1, path, MAX_PATH * 2, nullptr, nullptr);
    if (n <= 0) path[0] = '\0';
    strncat(path, "\\mailmon.log", sizeof(path) - strlen(path) - 1);

    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    auto openForAppend = [&] {
        return CreateFileA(path, FILE_APPEND_DATA, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE h = openForAppend();
    if (h == INVALID_HANDLE_VALUE) {
        OutputDebugStringW(L"[error]: mailmon create log file failed..");
        return;
    }
    LARGE_INTEGER size = {};
    if (GetFileSizeEx(h, &size) && size.QuadPart > static_cast<LONGLONG>(kMaxLogSize)) {
        // Too large: emptied, and appended to from its start.
        CloseHandle(h);
        HANDLE empty = CreateFileA(path, GENERIC_WRITE, share, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (empty == INVALID_HANDLE_VALUE) return;
        CloseHandle(empty);
        h = openForAppend();
        if (h == INVALID_HANDLE_VALUE) return;
    }
    g_hLogFile = h;
}

void Log(const char* tag, const char* format, ...) {
    if (g_hLogFile == INVALID_HANDLE_VALUE) return;

    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    char line[512];
    snprintf(line, sizeof(line), "%s: %s", tag, message);

    SYSTEMTIME st;
    GetLocalTime(&st);
    char stamp[64];
    snprintf(stamp, sizeof(stamp), "%d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute, st.wSecond);
    char text[640];
    int n = snprintf(text, sizeof(text), "[%s][%4d %4d] %s\n", stamp, static_cast<int>(GetCurrentProcessId()),
                     static_cast<int>(GetCurrentThreadId()), line);
    if (n < 0) return;
    if (n >= static_cast<int>(sizeof(text))) n = sizeof(text) - 1;
    // The log is a text file: every line feed, the message's own included,
    // is written as CR LF.
    char out[2 * sizeof(text)];
    int len = 0;
    for (int i = 0; i < n; ++i) {
        if (text[i] == '\n') out[len++] = '\r';
        out[len++] = text[i];
    }
    // A caller may log between a failing call and its look at the error.
    const DWORD error = GetLastError();
    DWORD written = 0;
    {
        qlmail::CAutoLock lock(g_csLog);
        WriteFile(g_hLogFile, out, static_cast<DWORD>(len), &written, nullptr);
    }
    SetLastError(error);
}

const wchar_t* GetProductCode() {
    if (g_szProductCode[0]) return g_szProductCode;
    wchar_t ini[MAX_PATH] = {};
    DWORD len = GetModuleFileNameW(nullptr, ini, MAX_PATH);
    if (len >= MAX_PATH) len = 0;
    ini[len] = L'\0';
    wchar_t* slash = wcsrchr(ini, L'\\');
    if (slash) *slash = L'\0';
    else ini[0] = L'\0';
    if (wcslen(ini) + wcslen(L"\\envinfo.ini") < MAX_PATH) wcscat(ini, L"\\envinfo.ini");

    wchar_t mscid[32] = {};
    GetPrivateProfileStringW(L"public", L"mscid", L"tzo", mscid, 32, ini);
    wcscpy(g_szProductCode, _wcsicmp(mscid, L"qvx") == 0 ? L"zim" : L"oru");
    return g_szProductCode;
}

const wchar_t* GetModuleTempPath() {
    if (g_szTempPath[0]) return g_szTempPath;
    wchar_t temp[MAX_PATH] = {};
    DWORD len = GetTempPathW(MAX_PATH, temp);
    if (len == 0 || len >= MAX_PATH) {
        Log(QLMAIL_FATAL, "CMailMonitor::Init Get Temp Path Err!!");
        return L"";
    }
    const wchar_t* folder = wcscmp(GetProductCode(), L"oru") == 0 ? L"OruTemp" : L"zim";
    if (len + wcslen(folder) >= MAX_PATH) return L"";
    wcscat(temp, folder);
    wcscpy(g_szTempPath, temp);
    return g_szTempPath;
}

const wchar_t* GetMailFolder() {
    // Made on first use, by whichever thread comes first: the temporary
    // folder does not move while the plug-in runs.
    static const struct MailFolderName {
        MailFolderName() {
            static const wchar_t kTail[] = L"OruTemp\\MailMon";
            wchar_t temp[MAX_PATH] = {};
            const DWORD n = GetTempPathW(MAX_PATH, temp);
            if (n == 0 || n >= MAX_PATH || n + wcslen(kTail) >= MAX_PATH) return;
            wcscpy(szPath, temp);
            wcscat(szPath, kTail);
        }
        wchar_t szPath[MAX_PATH] = {};
    } s_folder;
    return s_folder.szPath;
}

BOOL DeleteFolderTree(const wchar_t* path, BOOL recurse, BOOL keepFiles) {
    if (!path) return FALSE;
    DWORD attrs = GetFileAttributesW(path);
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
        return DeleteFileW(path);
    }
    size_t len = wcslen(path);
    if (len == 0) return FALSE;
    if (len > 515) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    wchar_t pattern[520];
    swprintf(pattern, 520, L"%ls\\*.*", path);
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW(pattern, &fd);
    if (hFind == INVALID_HANDLE_VALUE) return FALSE;
    do {
        if (len + 1 + wcslen(fd.cFileName) > 259) continue;
        wchar_t full[MAX_PATH];
        swprintf(full, MAX_PATH, L"%ls\\%ls", path, fd.cFileName);
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (fd.cFileName[0] == L'.') continue;
            if (recurse && !DeleteFolderTree(full, recurse, keepFiles)) {
                FindClose(hFind);
                return FALSE;
            }
        } else {
            SetFileAttributesW(full, FILE_ATTRIBUTE_NORMAL);
            if (!keepFiles) DeleteFileW(full);
        }
    } while (FindNextFileW(hFind, &fd));
    if (GetLastError() != ERROR_NO_MORE_FILES) {
        FindClose(hFind);
        return FALSE;
    }
    if (!FindClose(hFind)) return FALSE;
    return RemoveDirectoryW(path);
}

BOOL MakeFolderChain(const wchar_t* path) {
    if (!path || !path[0]) return FALSE;
    size_t len = wcslen(path);
    if (len > 520) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    wchar_t copy[520];
    wcsncpy(copy, path, 518);
    copy[518] = L'\0';
    wchar_t* p = wcschr(copy, L'\\');
    if (!p) return FALSE;

    auto makeOne = [](const wchar_t* dir) {
        DWORD attrs = GetFileAttributesW(dir);
        if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
            // A file where a folder must be: replace it.
            SetFileAttributesW(dir, FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(dir);
        }
        if (!CreateDirectoryW(dir, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
        return true;
    };
    for (p = wcschr(p + 1, L'\\'); p; p = wcschr(p + 1, L'\\')) {
        *p = L'\0';
        makeOne(copy);
        *p = L'\\';
    }
    makeOne(copy);
    DWORD attrs = GetFileAttributesW(copy);
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {
// The log opens while the module loads, before any object or thread of the
// plug-in exists, so that every thread can write to it.
// It closes as the module unloads (as the runtime closed its stream then), when
// no thread of the plug-in is left to write.
struct LogOpener {
    LogOpener() { OpenDiagnosticLog(); }
    ~LogOpener() {
        if (g_hLogFile == INVALID_HANDLE_VALUE) return;
        CloseHandle(g_hLogFile);
        g_hLogFile = INVALID_HANDLE_VALUE;
    }
} g_LogOpener;
}  // namespace
