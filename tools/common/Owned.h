// Owners for the tools (the reference host, the redirecting fronts), which use
// nothing of the plug-in's own code: a kernel handle, a search handle, a
// loaded DLL and one reference of a COM-style interface, each given back
// exactly once, by whichever path leaves the scope. All are std::unique_ptr
// with a deleter, so they move and never copy.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace qltools {

struct HandleCloser {
    using pointer = HANDLE;
    void operator()(HANDLE h) const { CloseHandle(h); }
};
// A kernel handle; empty (null) stands for both null and INVALID_HANDLE_VALUE.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;
inline UniqueHandle OwnHandle(HANDLE h) { return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

struct FindCloser {
    using pointer = HANDLE;
    void operator()(HANDLE h) const { FindClose(h); }
};
// A FindFirstFileW search.
using UniqueFind = std::unique_ptr<void, FindCloser>;
inline UniqueFind OwnFind(HANDLE h) { return UniqueFind(h == INVALID_HANDLE_VALUE ? nullptr : h); }

struct LibraryFreer {
    using pointer = HMODULE;
    void operator()(HMODULE m) const { FreeLibrary(m); }
};
// A loaded DLL.
using UniqueLibrary = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFreer>;

struct ComReleaser {
    template <class T>
    void operator()(T* p) const { p->Release(); }
};
// One reference of an interface; adopt a reference an out parameter returned
// with ComRef<T>(raw).
template <class T>
using ComRef = std::unique_ptr<T, ComReleaser>;

}  // namespace qltools
