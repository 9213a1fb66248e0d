#include "filter/PolicyTime.h"

#include <cmath>

namespace qlfilter {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

const int64_t kOleEpoch = DaysFromCivil(1899, 12, 30);  // in days since 1970
const double kFirstDay = static_cast<double>(DaysFromCivil(100, 1, 1) - kOleEpoch);
const double kEndDay = static_cast<double>(DaysFromCivil(10000, 1, 1) - kOleEpoch);

// Days on a line that runs forward through 1899-12-30, and back.
double ToLinear(double date) { return date < 0 ? 2 * std::trunc(date) - date : date; }
double FromLinear(double linear) {
    const double day = std::floor(linear);
    const double fraction = linear - day;
    return day < 0 && fraction > 0 ? day - fraction : linear;
}

}  // namespace

bool OleDateToCalendar(double date, CalendarTime* time) {
    const double linear = ToLinear(date);
    if (!(linear >= kFirstDay && linear < kEndDay)) return false;
    int64_t day = static_cast<int64_t>(std::floor(linear));
    int64_t seconds = static_cast<int64_t>(std::llround((linear - static_cast<double>(day)) * 86400.0));
    if (seconds >= 86400) {
        ++day;
        seconds -= 86400;
    }
    int64_t y;
    unsigned m, d;
    CivilFromDays(day + kOleEpoch, &y, &m, &d);
    if (y < 100 || y > 9999) return false;
    time->wYear = static_cast<uint16_t>(y);
    time->wMonth = static_cast<uint16_t>(m);
    time->wDay = static_cast<uint16_t>(d);
    // 1970-01-01 was a Thursday (4).
    time->wDayOfWeek = static_cast<uint16_t>((((day + kOleEpoch) % 7) + 7 + 4) % 7);
    time->wHour = static_cast<uint16_t>(seconds / 3600);
    time->wMinute = static_cast<uint16_t>(seconds / 60 % 60);
    time->wSecond = static_cast<uint16_t>(seconds % 60);
    time->wMilliseconds = 0;
    return true;
}

bool CalendarToOleDate(const CalendarTime& t, double* date) {
    if (t.wYear < 100 || t.wYear > 9999 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 || t.wDay > 31 ||
        t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59)
        return false;
    const double day = static_cast<double>(DaysFromCivil(t.wYear, t.wMonth, t.wDay) - kOleEpoch);
    const double fraction = (t.wHour * 3600.0 + t.wMinute * 60.0 + t.wSecond) / 86400.0;
    const double result = FromLinear(day + fraction);
    CalendarTime back;
    if (!OleDateToCalendar(result, &back)) return false;
    if (back.wYear != t.wYear || back.wMonth != t.wMonth || back.wDay != t.wDay || back.wHour != t.wHour ||
        back.wMinute != t.wMinute || back.wSecond != t.wSecond)
        return false;  // a day that the month does not have, such as 31 April
    *date = result;
    return true;
}

double OleDateAddDays(double date, double days) { return FromLinear(ToLinear(date) + days); }

bool ApplyDayOffset(const CalendarTime& local, double days, CalendarTime* out) {
    double date;
    if (!CalendarToOleDate(local, &date)) return false;
    return OleDateToCalendar(OleDateAddDays(date, days), out);
}

bool IsTimeWindowOpen(const KeywordTimeWindow& w, const CalendarTime& now, int64_t nowUnix) {
    const int32_t minute = static_cast<int32_t>(now.wHour * 60u + now.wMinute);
    const int32_t start = static_cast<int32_t>(w.dwStartHour * 60u + w.dwStartMinute);
    const int32_t end = static_cast<int32_t>(w.dwEndHour * 60u + w.dwEndMinute);
    // A start later than the end runs through midnight: the evening from
    // the start, then the morning of the next day up to the end. Only for
    // ends that are times of a day: an end that wrapped below zero is never
    // reached, and a start past 24:00 has no evening.
    const bool overnight = start > end && end >= 0 && start < 24 * 60;
    const bool evening = overnight && start < minute;
    const bool morning = overnight && minute < end;
    switch (w.dwKind) {
    case WINDOW_DAILY:
        return overnight ? evening || morning : start < minute && minute < end;
    case WINDOW_WEEKLY: {
        if (now.wDayOfWeek > 6) return false;
        auto day = [&](unsigned d) { return (w.dwDayMask >> d & 1u) != 0; };
        if (!overnight) return day(now.wDayOfWeek) && start < minute && minute < end;
        // The morning belongs to the window that began the evening before.
        return (evening && day(now.wDayOfWeek)) || (morning && day((now.wDayOfWeek + 6u) % 7u));
    }
    case WINDOW_PERIOD:
        return w.llStart < nowUnix && nowUnix < w.llEnd;
    default:
        return false;
    }
}

}  // namespace qlfilter
