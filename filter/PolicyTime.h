// The policy clock's arithmetic: OLE Automation dates (days since
// 1899-12-30 00:00, the time of day as the fraction; before that day the
// whole part is negative and the fraction still counts forward from the
// start of the day) and the decision whether a keyword rule's window is open.
#pragma once

#include <cstdint>

#include "filter/FilterRules.h"

namespace qlfilter {

// The fields of a Windows SYSTEMTIME, in its order.
struct CalendarTime {
    uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0;
    uint16_t wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
};

// Years 100 to 9999, as the system's conversions take them. Milliseconds are
// ignored; false unless converting back gives the same date and time.
bool CalendarToOleDate(const CalendarTime& time, double* date);
// To the nearest second, with the day of the week; false outside the years
// 100 to 9999 (or for a NaN).
bool OleDateToCalendar(double date, CalendarTime* time);
// Adds days (fraction allowed, negative allowed) on the linear time line.
double OleDateAddDays(double date, double days);
// The local time moved by `days`; false when either conversion fails.
bool ApplyDayOffset(const CalendarTime& local, double days, CalendarTime* out);

// Daily and weekly windows against the policy time, both ends exclusive
// (minutes of the day compared as signed 32-bit values). A window whose
// start is later than its end runs through midnight; a weekly one's day
// bit is the day it starts on, so its morning part is open on the next day.
// Start equal to end is never open. A period against nowUnix (seconds since
// 1970-01-01 00:00 UTC). Any other kind is closed.
bool IsTimeWindowOpen(const KeywordTimeWindow& window, const CalendarTime& policyTime, int64_t nowUnix);

}  // namespace qlfilter
