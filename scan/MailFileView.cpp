#include "scan/MailFileView.h"

#include <new>

#include "base/Win32Handle.h"

bool CMailFileView::Open(const wchar_t* path) {
    Close();
    if (!path) return false;
    // The sharing of the C library's fopen: the session may still hold the
    // file open for writing, though it writes nothing while the check runs.
    qlmail::CHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.IsValid()) return false;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart < 0 || size.QuadPart >= INT32_MAX) return false;
    const auto bytes = static_cast<DWORD>(size.QuadPart);
    if (bytes == 0) return true;

    if (bytes < static_cast<DWORD>(kMapFrom)) {
        char* buffer = new (std::nothrow) char[bytes];
        if (!buffer) return false;
        DWORD done = 0;
        while (done < bytes) {
            DWORD got = 0;
            if (!ReadFile(file.Get(), buffer + done, bytes - done, &got, nullptr) || got == 0) break;
            done += got;
        }
        if (done != bytes) {
            delete[] buffer;
            return false;
        }
        m_pData = buffer;
        m_nSize = static_cast<int32_t>(bytes);
        return true;
    }

    // The mapping is of the size just read: were the file shorter by now,
    // it fails here rather than leave a view shorter than Size().
    qlmail::CHandle mapping(CreateFileMappingW(file.Get(), nullptr, PAGE_READONLY, 0, bytes, nullptr));
    if (!mapping.IsValid()) return false;
    // The view keeps the mapping alive after both handles are closed.
    const void* view = MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, bytes);
    if (!view) return false;
    m_pData = static_cast<const char*>(view);
    m_nSize = static_cast<int32_t>(bytes);
    m_bMapped = true;
    return true;
}

void CMailFileView::Close() {
    if (m_bMapped)
        UnmapViewOfFile(m_pData);
    else
        delete[] m_pData;
    m_pData = nullptr;
    m_nSize = 0;
    m_bMapped = false;
}
