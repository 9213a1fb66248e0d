// Exports of qlmailmon.dll and the class table behind DllGetClassObject.
#include <qlmailmon/qlmailmon.h>

#include "shell/MailMonitor.h"
#include "base/QlCom.h"

using namespace qldk::qlcom;

extern "C" {
HRESULT __stdcall DllCanUnloadNow();
HRESULT __stdcall DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT __stdcall DllRegisterServer();
HRESULT __stdcall DllUnregisterServer();
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);
}

// The host decides when to unload; the library keeps no count of its objects.
HRESULT __stdcall DllCanUnloadNow() { return S_OK; }
HRESULT __stdcall DllRegisterServer() { return S_OK; }
HRESULT __stdcall DllUnregisterServer() { return S_OK; }

HRESULT __stdcall DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    for (const ClassEntry& entry : g_ClassTable)
        if (IsEqualId(rclsid, entry.clsid)) return entry.pfnCreate(riid, ppv);
    return E_INVALIDARG;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
