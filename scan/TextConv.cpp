#include "scan/TextConv.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

struct CharsetRow {
    const char* pszName;
    uint32_t dwCodePage;
};

// Searched in order; the first whole-name match wins.
const CharsetRow kCharsets[] = {
    {"ansi", 0},            {"koi8-r", 20866},        {"koi8-u", 21866},       {"ks_c_5601-1987", 949},
    {"euc-kr", 51949},      {"us-ascii", 20127},      {"utf-7", 65000},        {"utf-8", 65001},
    {"gb2312", 936},        {"hz-gb-2312", 52936},    {"big5", 950},           {"iso-2022-jp", 50220},
    {"euc-jp", 51932},      {"csISO2022JP", 50221},   {"windows-874", 874},    {"windows-1250", 1250},
    {"windows-1251", 1251}, {"Windows-1252", 1252},   {"windows-1253", 1253},  {"windows-1254", 1254},
    {"windows-1255", 1255}, {"windows-1256", 1256},   {"windows-1257", 1257},  {"windows-1258", 1258},
    {"iso-8859-1", 28591},  {"iso-8859-2", 28592},    {"iso-8859-3", 28593},   {"iso-8859-4", 28594},
    {"iso-8859-5", 28595},  {"iso-8859-6", 28596},    {"iso-8859-7", 28597},   {"iso-8859-8-i", 38598},
    {"iso-8859-9", 28599},  {"iso-8859-15", 28605},
};
static_assert(sizeof(kCharsets) / sizeof(kCharsets[0]) == 34, "the charset table has 34 rows");

bool EqualNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
        if (x == 0) return true;
    }
}

// A zeroed buffer of size bytes registered in list, or null (nothing kept).
void* NewBuffer(CConvBufferList& list, size_t size) {
    void* p = calloc(size, 1);
    if (!p) return nullptr;
    if (!list.Add(p)) return nullptr;
    return p;
}

}  // namespace

bool CConvBufferList::Add(void* buffer) {
    if (!buffer) return false;
    try {
        m_listBuffers.push_back(buffer);
    } catch (const std::bad_alloc&) {
        // The list could not grow: the buffer is freed here, so it can
        // neither leak nor be handed out without an owner.
        free(buffer);
        return false;
    }
    return true;
}

void CConvBufferList::FreeAll() {
    for (void* p : m_listBuffers) free(p);
    std::vector<void*>().swap(m_listBuffers);
}

uint32_t GetCodePage(const char* charset) {
    if (!charset) return 0;
    for (const CharsetRow& row : kCharsets)
        if (EqualNoCase(charset, row.pszName)) return row.dwCodePage;
    return 0;
}

wchar_t* ConvertToWide(CConvBufferList& list, uint32_t codePage, const char* text) {
    if (!text) return nullptr;
    const int n = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    auto* out = static_cast<wchar_t*>(NewBuffer(list, sizeof(wchar_t) * static_cast<size_t>(n)));
    if (!out) return nullptr;
    return MultiByteToWideChar(codePage, 0, text, -1, out, n) > 0 ? out : nullptr;
}

bool ConvertToWideString(uint32_t codePage, const char* text, std::wstring& out) {
    out.clear();
    if (!text) return false;
    const int n = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    if (MultiByteToWideChar(codePage, 0, text, -1, &out[0], n) <= 0) {
        out.clear();
        return false;
    }
    // The text ends at its first NUL, as the NUL-terminated form's readers
    // take it: the terminator, or one a code page decoded (UTF-7 can).
    out.resize(wcslen(out.c_str()));
    return true;
}

char* ConvertToMultiByte(CConvBufferList& list, uint32_t codePage, const wchar_t* text) {
    if (!text) return nullptr;
    const int n = WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return nullptr;
    auto* out = static_cast<char*>(NewBuffer(list, static_cast<size_t>(n)));
    if (!out) return nullptr;
    return WideCharToMultiByte(codePage, 0, text, -1, out, n, nullptr, nullptr) > 0 ? out : nullptr;
}
