// Charset names to Windows code pages, and conversions between a code page
// and UTF-16. Every converted text lives in a buffer owned by the caller's
// CConvBufferList and stays valid until that list is freed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CConvBufferList {
public:
    CConvBufferList() = default;
    ~CConvBufferList() { FreeAll(); }
    CConvBufferList(const CConvBufferList&) = delete;
    CConvBufferList& operator=(const CConvBufferList&) = delete;

    // Takes ownership of a malloc'd buffer; false (the buffer already freed)
    // when the list cannot grow or the buffer is null.
    bool Add(void* buffer);
    // Frees every buffer in list order and the list's own storage.
    void FreeAll();
    size_t Count() const { return m_listBuffers.size(); }

private:
    std::vector<void*> m_listBuffers;
};

// The code page of a MIME charset name (whole name, ASCII case ignored);
// 0, the system ANSI code page, for a name the table does not hold.
uint32_t GetCodePage(const char* charset);
// NUL-terminated results owned by list, or null on any failure.
wchar_t* ConvertToWide(CConvBufferList& list, uint32_t codePage, const char* text);
char* ConvertToMultiByte(CConvBufferList& list, uint32_t codePage, const wchar_t* text);
// The same conversion as ConvertToWide straight into out, for texts as large
// as a part's content; false, and out empty, when it fails. Throws
// std::bad_alloc when out cannot hold the text.
bool ConvertToWideString(uint32_t codePage, const char* text, std::wstring& out);
