#include "base/ProcessInfo.h"

BOOL IsVistaOrLater() {
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExW(&info)) return FALSE;
#pragma GCC diagnostic pop
    return info.dwMajorVersion >= 6;
}

DWORD GetProcessSessionId(DWORD processId) {
    // Looked up at run time: neither function exists on the oldest systems.
    HMODULE kernel = LoadLibraryW(L"kernel32.dll");
    if (!kernel) return 0;
    typedef BOOL(WINAPI * PFN_ProcessIdToSessionId)(DWORD, DWORD*);
    typedef DWORD(WINAPI * PFN_WTSGetActiveConsoleSessionId)();
    auto toSession = reinterpret_cast<PFN_ProcessIdToSessionId>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "ProcessIdToSessionId")));
    auto console = reinterpret_cast<PFN_WTSGetActiveConsoleSessionId>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "WTSGetActiveConsoleSessionId")));
    DWORD id = 0;
    if (toSession && !toSession(processId, &id)) id = 0;
    if (id == 0 && IsVistaOrLater() && console) id = console();
    FreeLibrary(kernel);
    return id;
}
