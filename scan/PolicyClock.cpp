#include "scan/PolicyClock.h"

#include <cwchar>

#include "filter/PolicyTime.h"

namespace {

qlfilter::CalendarTime ToCalendar(const SYSTEMTIME& st) {
    qlfilter::CalendarTime t;
    t.wYear = st.wYear, t.wMonth = st.wMonth, t.wDayOfWeek = st.wDayOfWeek, t.wDay = st.wDay;
    t.wHour = st.wHour, t.wMinute = st.wMinute, t.wSecond = st.wSecond, t.wMilliseconds = st.wMilliseconds;
    return t;
}

SYSTEMTIME ToSystemTime(const qlfilter::CalendarTime& t) {
    SYSTEMTIME st;
    st.wYear = t.wYear, st.wMonth = t.wMonth, st.wDayOfWeek = t.wDayOfWeek, st.wDay = t.wDay;
    st.wHour = t.wHour, st.wMinute = t.wMinute, st.wSecond = t.wSecond, st.wMilliseconds = t.wMilliseconds;
    return st;
}

}  // namespace

void GetPolicyIniPath(wchar_t* path) {
    static const wchar_t kTail[] = L"\\..\\tzo\\lastTime.ini";
    path[0] = L'\0';
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        path[0] = L'\0';
        return;
    }
    wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash) return;
    *slash = L'\0';
    if (wcslen(path) + wcslen(kTail) < MAX_PATH) wcscat(path, kTail);
}

void GetPolicyTime(SYSTEMTIME* time) {
    GetLocalTime(time);
    wchar_t path[MAX_PATH];
    GetPolicyIniPath(path);
    if (!path[0]) return;
    wchar_t value[MAX_PATH] = {};
    GetPrivateProfileStringW(L"Time", L"Count", L"", value, MAX_PATH, path);
    if (!value[0]) return;
    double days = 0.0;
    if (swscanf(value, L"%lf", &days) != 1) days = 0.0;
    qlfilter::CalendarTime moved;
    if (qlfilter::ApplyDayOffset(ToCalendar(*time), days, &moved))
        *time = ToSystemTime(moved);
    else
        GetLocalTime(time);
}

bool IsTimeWindowActive(const qlfilter::KeywordTimeWindow& window) {
    // The period window runs on the system clock alone; only the others need
    // the policy time (and its file).
    SYSTEMTIME policy = {};
    if (window.dwKind == qlfilter::WINDOW_DAILY || window.dwKind == qlfilter::WINDOW_WEEKLY) GetPolicyTime(&policy);
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const int64_t nowUnix = (ticks - 116444736000000000LL) / 10000000LL;
    return qlfilter::IsTimeWindowOpen(window, ToCalendar(policy), nowUnix);
}
