// The component framework: reference-count bases, QueryInterface tables,
// the class factory and the guard that keeps C++ exceptions from crossing
// a __stdcall boundary. COM's binary rules without the COM runtime.
#pragma once

#include <qlmailmon/qlmailmon.h>

#include <new>

namespace qldk {
namespace qlcom {

inline bool IsEqualId(REFGUID a, REFGUID b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// Every framework object keeps its count here and dies through this destructor.
class CUnknownImp {
public:
    virtual ~CUnknownImp() {}
    LONG m_nRef = 0;
    ULONG AddRefImp() { return static_cast<ULONG>(InterlockedIncrement(&m_nRef)); }
    ULONG ReleaseImp() {
        LONG n = InterlockedDecrement(&m_nRef);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
};

// Count base of the plug-in object: no virtual table of its own. The outer
// pointer is released at destruction if set (nothing in the plug-in sets it).
class CUnknownImp_Outer {
public:
    LONG m_nRef = 0;
    IUnknown* m_pOuter = nullptr;
    ~CUnknownImp_Outer() {
        if (m_pOuter) m_pOuter->Release();
    }
};

// Runs a host-called body; any C++ exception becomes E_UNEXPECTED (or the
// given fallback) instead of unwinding into the host.
template <class F>
inline auto ComTry(F&& body, decltype(body()) onException) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        return onException;
    }
}
#define QL_COM_TRY_BEGIN try {
#define QL_COM_TRY_END(fallback) } catch (...) { return (fallback); }

// QueryInterface from a table of entries. The out pointer is written only on
// success; E_NOINTERFACE leaves it as the caller had it.
#define QL_BEGIN_QI(Class)                                              \
    HRESULT QueryInterfaceImp(REFIID riid, void** ppv) {                \
        if (!ppv) return E_POINTER;                                     \
        void* found = nullptr;
#define QL_QI_ENTRY_AS(iid, Iface) \
        if (!found && ::qldk::qlcom::IsEqualId(riid, iid)) found = static_cast<Iface*>(this);
#define QL_END_QI()                                                     \
        if (!found) return E_NOINTERFACE;                               \
        *ppv = found;                                                   \
        AddRefImp();                                                    \
        return S_OK;                                                    \
    }

// IUnknown slots forwarding to the *Imp operations above.
#define QL_IUNKNOWN_IMP()                                                                   \
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override { return QueryInterfaceImp(riid, ppv); } \
    ULONG __stdcall AddRef() override { return AddRefImp(); }                                 \
    ULONG __stdcall Release() override { return ReleaseImp(); }

// Factory creation: the one place where objects are made (new, hold,
// Initialize, QueryInterface, Release). T provides
//   QueryInterfaceImp, AddRefImp, ReleaseImp, DestroyImp (unconditional
//   delete through the virtual destructor) and InitializeImp(host, outer).
template <class T>
class TClsFactory : public IQLClassFactory, public CUnknownImp {
public:
    QL_BEGIN_QI(TClsFactory)
        QL_QI_ENTRY_AS(IID_IUnknown, IQLClassFactory)
        QL_QI_ENTRY_AS(IID_IQLClassFactory, IQLClassFactory)
        QL_QI_ENTRY_AS(IID_IClassFactory, IQLClassFactory)
    QL_END_QI()
    QL_IUNKNOWN_IMP()

    HRESULT __stdcall CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        QL_COM_TRY_BEGIN
        T* obj = nullptr;
        HRESULT hr = NewObject(outer, riid, ppv, &obj);
        if (FAILED(hr)) return hr;
        hr = obj->QueryInterfaceImp(riid, ppv);
        obj->ReleaseImp();
        return hr;
        QL_COM_TRY_END(E_UNEXPECTED)
    }
    HRESULT __stdcall LockServer(BOOL) override { return S_OK; }

    HRESULT __stdcall CreateInstanceWithSite(IUnknown* host, IUnknown* outer, REFIID riid, void** ppv) override {
        QL_COM_TRY_BEGIN
        T* obj = nullptr;
        HRESULT hr = NewObject(outer, riid, ppv, &obj);
        if (FAILED(hr)) return hr;
        hr = obj->InitializeImp(host, outer);
        if (FAILED(hr)) {
            obj->DestroyImp();
            return hr;
        }
        hr = obj->QueryInterfaceImp(riid, ppv);
        obj->ReleaseImp();
        return hr;
        QL_COM_TRY_END(E_UNEXPECTED)
    }

    GUID* __stdcall GetClassId(GUID* out, uint32_t index) override;
    uint32_t __stdcall GetClassCount() override { return 1; }
    const wchar_t* __stdcall GetClassName(REFGUID clsid) override;
    HRESULT __stdcall Initialize(IUnknown*, IUnknown* outer) override { return outer ? E_INVALIDARG : S_OK; }
    HRESULT __stdcall Uninitialize(void* p) override { return p ? E_INVALIDARG : S_OK; }

    HRESULT InitializeImp(IUnknown* host, IUnknown* outer) { return Initialize(host, outer); }

private:
    // The common start of both creations: clears the out pointer, refuses
    // aggregation, makes the object and holds one reference of it.
    static HRESULT NewObject(IUnknown* outer, REFIID riid, void** ppv, T** obj) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer && !IsEqualId(riid, IID_IUnknown)) return E_INVALIDARG;
        *obj = new (std::nothrow) T();
        if (!*obj) return E_UNEXPECTED;
        (*obj)->AddRefImp();
        return S_OK;
    }
};

template <class T>
class TStdClsFactory : public TClsFactory<T> {};

// One row of the class table behind DllGetClassObject.
struct ClassEntry {
    GUID clsid;
    HRESULT (*pfnCreate)(REFIID riid, void** ppv);
    wchar_t szName[100];
};
static_assert(sizeof(ClassEntry) == 220, "class table rows are 220 bytes");

extern const ClassEntry g_ClassTable[2];
extern const wchar_t g_szEmptyName[1];

template <class T>
GUID* __stdcall TClsFactory<T>::GetClassId(GUID* out, uint32_t index) {
    // The enumeration publishes only the classes after the first row.
    *out = g_ClassTable[index + 1].clsid;
    return out;
}

template <class T>
const wchar_t* __stdcall TClsFactory<T>::GetClassName(REFGUID clsid) {
    for (size_t i = 1; i < sizeof(g_ClassTable) / sizeof(g_ClassTable[0]); ++i)
        if (IsEqualId(clsid, g_ClassTable[i].clsid)) return g_ClassTable[i].szName;
    return g_szEmptyName;
}

// pfnCreate of a class-table row: makes the factory of T.
template <class T>
HRESULT CreateClassFactory(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto* factory = new (std::nothrow) TStdClsFactory<T>();
    if (!factory) return E_UNEXPECTED;
    factory->AddRefImp();
    HRESULT hr = factory->InitializeImp(nullptr, nullptr);
    if (FAILED(hr)) {
        delete factory;
        return hr;
    }
    hr = factory->QueryInterfaceImp(riid, ppv);
    factory->ReleaseImp();
    return hr;
}

// The empty component: answers IID_IUnknown only.
class CNullObjcetUnkown : public IUnknown, public CUnknownImp {
public:
    QL_BEGIN_QI(CNullObjcetUnkown)
        QL_QI_ENTRY_AS(IID_IUnknown, IUnknown)
    QL_END_QI()
    QL_IUNKNOWN_IMP()
    virtual HRESULT __stdcall Initialize(IUnknown*, IUnknown* outer) { return outer ? E_INVALIDARG : S_OK; }
    virtual HRESULT __stdcall Uninitialize(void* p) { return p ? E_INVALIDARG : S_OK; }

    HRESULT InitializeImp(IUnknown* host, IUnknown* outer) { return Initialize(host, outer); }
    void DestroyImp() { delete this; }
};

}  // namespace qlcom
}  // namespace qldk
