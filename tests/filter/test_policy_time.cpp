#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "filter/PolicyTime.h"

using namespace qlfilter;

namespace {

CalendarTime At(int y, int mo, int d, int h, int mi, int s = 0) {
    CalendarTime t;
    t.wYear = static_cast<uint16_t>(y);
    t.wMonth = static_cast<uint16_t>(mo);
    t.wDay = static_cast<uint16_t>(d);
    t.wHour = static_cast<uint16_t>(h);
    t.wMinute = static_cast<uint16_t>(mi);
    t.wSecond = static_cast<uint16_t>(s);
    return t;
}

std::string Text(const CalendarTime& t) {
    char b[64];
    snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d dow %d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond, t.wDayOfWeek);
    return b;
}

TEST(OleDate, KnownDates) {
    struct Row {
        CalendarTime time;
        double date;
    } rows[] = {
        {At(1899, 12, 30, 0, 0), 0.0},
        {At(1899, 12, 30, 12, 0), 0.5},
        {At(1900, 1, 1, 6, 0), 2.25},
        {At(1899, 12, 29, 6, 0), -1.25},  // negative day, fraction still forward
        {At(1899, 12, 28, 18, 0), -2.75},
        {At(2026, 12, 23, 0, 0), 46379.0},
        {At(100, 1, 1, 0, 0), -657434.0},
        {At(9999, 12, 31, 0, 0), 2958465.0},
    };
    for (const Row& r : rows) {
        double d = 0;
        ASSERT_TRUE(CalendarToOleDate(r.time, &d)) << Text(r.time);
        EXPECT_DOUBLE_EQ(d, r.date) << Text(r.time);
        CalendarTime back;
        ASSERT_TRUE(OleDateToCalendar(r.date, &back));
        EXPECT_EQ(Text(back).substr(0, 19), Text(r.time).substr(0, 19));
    }
    double d;
    EXPECT_FALSE(CalendarToOleDate(At(2026, 4, 31, 0, 0), &d));  // no such day
    EXPECT_FALSE(CalendarToOleDate(At(99, 12, 31, 0, 0), &d));
    CalendarTime t;
    EXPECT_FALSE(OleDateToCalendar(2958466.0, &t));
    EXPECT_FALSE(OleDateToCalendar(std::nan(""), &t));
}

TEST(OleDate, DayOffsets) {
    struct Row {
        const char* name;
        CalendarTime local;
        double days;
        bool ok;
        const char* expect;
    } rows[] = {
        {"half a day", At(2026, 12, 23, 3, 0), 0.5, true, "2026-12-23 15:00:00 dow 3"},
        {"Monday less a day", At(2026, 12, 21, 10, 30), -1.0, true, "2026-12-20 10:30:00 dow 0"},
        {"back across 1899-12-30", At(1899, 12, 30, 3, 0), -0.25, true, "1899-12-29 21:00:00 dow 5"},
        {"forward out of the negative days", At(1899, 12, 29, 21, 0), 0.25, true, "1899-12-30 03:00:00 dow 6"},
        {"far in the past", At(2026, 1, 1, 0, 0), -3615897.0, false, ""},
        {"far in the future", At(2026, 1, 1, 0, 0), 3615897.0, false, ""},
        {"not a number", At(2026, 1, 1, 0, 0), std::nan(""), false, ""},
        {"infinite", At(2026, 1, 1, 0, 0), std::numeric_limits<double>::infinity(), false, ""},
    };
    for (const auto& r : rows) {
        CalendarTime out;
        const bool ok = ApplyDayOffset(r.local, r.days, &out);
        EXPECT_EQ(ok, r.ok) << r.name;
        if (ok && r.ok) {
            EXPECT_EQ(Text(out), r.expect) << r.name;
        }
    }
}

KeywordTimeWindow Daily(uint32_t sh, uint32_t sm, uint32_t eh, uint32_t em) {
    KeywordTimeWindow w;
    w.dwKind = WINDOW_DAILY;
    w.dwStartHour = sh, w.dwStartMinute = sm, w.dwEndHour = eh, w.dwEndMinute = em;
    return w;
}

TEST(TimeWindow, Table) {
    KeywordTimeWindow weekly = Daily(9, 0, 17, 0);
    weekly.dwKind = WINDOW_WEEKLY;
    weekly.dwDayMask = 1;  // Sunday only
    KeywordTimeWindow noDays = weekly;
    noDays.dwDayMask = 0;
    KeywordTimeWindow always;
    always.dwKind = WINDOW_PERIOD;
    always.llStart = 0;
    always.llEnd = INT64_MAX;
    KeywordTimeWindow past = always;
    past.llEnd = 1000;
    KeywordTimeWindow kind3 = Daily(0, 0, 23, 59);
    kind3.dwKind = 3;
    CalendarTime sunday = At(2026, 12, 20, 12, 0);
    sunday.wDayOfWeek = 0;
    CalendarTime monday = At(2026, 12, 21, 12, 0);
    monday.wDayOfWeek = 1;
    // 22:00 to 06:00 from Sunday evening: its morning part is Monday's.
    KeywordTimeWindow overnight = Daily(22, 0, 6, 0);
    overnight.dwKind = WINDOW_WEEKLY;
    overnight.dwDayMask = 1;
    CalendarTime sunday22 = sunday, sunday1 = sunday, monday1 = monday, monday22 = monday;
    sunday22.wHour = monday22.wHour = 22;
    sunday22.wMinute = monday22.wMinute = 30;
    sunday1.wHour = monday1.wHour = 1;
    const int64_t now = 1798000000;
    struct Row {
        const char* name;
        KeywordTimeWindow w;
        CalendarTime t;
        bool open;
    } rows[] = {
        {"inside", Daily(9, 0, 17, 0), At(2026, 1, 1, 12, 0), true},
        {"start is exclusive", Daily(9, 0, 17, 0), At(2026, 1, 1, 9, 0, 59), false},
        {"end is exclusive", Daily(9, 0, 17, 0), At(2026, 1, 1, 17, 0), false},
        {"a minute in", Daily(9, 0, 17, 0), At(2026, 1, 1, 9, 1), true},
        {"across midnight, late", Daily(22, 0, 6, 0), At(2026, 1, 1, 23, 0), true},
        {"across midnight, early", Daily(22, 0, 6, 0), At(2026, 1, 1, 1, 0), true},
        {"across midnight, midday", Daily(22, 0, 6, 0), At(2026, 1, 1, 12, 0), false},
        {"across midnight, start is exclusive", Daily(22, 0, 6, 0), At(2026, 1, 1, 22, 0), false},
        {"across midnight, end is exclusive", Daily(22, 0, 6, 0), At(2026, 1, 1, 6, 0), false},
        {"weekly overnight, its evening", overnight, sunday22, true},
        {"weekly overnight, the next morning", overnight, monday1, true},
        {"weekly overnight, the morning before", overnight, sunday1, false},
        {"weekly overnight, the next evening", overnight, monday22, false},
        {"start equals end", Daily(12, 0, 12, 0), At(2026, 1, 1, 12, 0), false},
        {"hour 25 is minute 1500", Daily(0, 0, 25, 0), At(2026, 1, 1, 23, 59), true},
        {"huge end wraps negative", Daily(0, 0, 0x7FFFFFFF, 0), At(2026, 1, 1, 12, 0), false},
        {"weekly on its day", weekly, sunday, true},
        {"weekly on another day", weekly, monday, false},
        {"weekly with no days", noDays, sunday, false},
        {"period always", always, monday, true},
        {"period over", past, monday, false},
        {"unknown kind", kind3, monday, false},
    };
    for (const auto& r : rows) EXPECT_EQ(IsTimeWindowOpen(r.w, r.t, now), r.open) << r.name;
}

}  // namespace
