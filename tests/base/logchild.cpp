// Child process of the log and environment tests: the log is opened while
// the program loads, exactly as when the host loads the plug-in, so each
// case runs in a fresh process with its own TEMP and envinfo.ini.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "session/TempMailFile.h"
#include "base/Log.h"

static DWORD WINAPI LogLines(void* arg) {
    const int t = static_cast<int>(reinterpret_cast<INT_PTR>(arg));
    for (int i = 0; i < 500; ++i) Log(QLMAIL_ACTION, "thread %d line %d of the log", t, i);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    std::wstring mode = argv[1];
    if (mode == L"paths") {
        CTempMailFile file;
        file.m_nNumber = 7;
        wchar_t mail[MAX_PATH] = {};
        file.GetFilePath(mail);
        wprintf(L"%ls\n%ls\n%ls\n%ls\n", GetModuleTempPath(), GetProductCode(), mail, GetMailFolder());
        return 0;
    }
    if (mode == L"line") {
        Log(QLMAIL_ACTION, "hello %d %s", 5, "world");
        return 0;
    }
    if (mode == L"threads") {
        // Four threads logging at once, as the host's, the socket and the
        // worker thread do.
        HANDLE threads[4];
        for (int t = 0; t < 4; ++t)
            threads[t] = CreateThread(nullptr, 0, &LogLines, reinterpret_cast<void*>(static_cast<INT_PTR>(t)), 0, nullptr);
        WaitForMultipleObjects(4, threads, TRUE, INFINITE);
        for (HANDLE h : threads) CloseHandle(h);
        return 0;
    }
    if (mode == L"long") {
        std::string text(600, 'm');
        Log("T", "%s", text.c_str());
        Log(QLMAIL_ACTION, "%s", std::string(500, 'k').c_str());
        return 0;
    }
    return 2;
}
