// The bytes of a whole captured mail file, held only until the parse is
// over. A large file is mapped instead of read: copying it into the heap
// costs about as much as parsing it; a small one is read, as a mapping's own
// calls cost more than the copy.
#pragma once

#include <windows.h>

#include <cstdint>

class CMailFileView {
public:
    CMailFileView() = default;
    ~CMailFileView() { Close(); }
    CMailFileView(const CMailFileView&) = delete;
    CMailFileView& operator=(const CMailFileView&) = delete;

    // True when the whole file is held: false (nothing held) when it cannot
    // be opened, read or mapped, or is 2 GiB or larger (the MIME parser
    // counts in 32 bits). An empty file gives an empty buffer.
    bool Open(const wchar_t* path);
    // Lets the bytes go; Data() is then an empty buffer.
    void Close();
    const char* Data() const { return m_pData ? m_pData : ""; }
    int32_t Size() const { return m_nSize; }

    // Files of this size and more are mapped.
    static const int32_t kMapFrom = 256 * 1024;

private:
    const char* m_pData = nullptr;
    int32_t m_nSize = 0;
    bool m_bMapped = false;
};
