// The policy clock with its file: this program lives in a folder of its own,
// so the "..\tzo\lastTime.ini" beside it belongs to this test alone.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "scan/PolicyClock.h"

using namespace qlfilter;

namespace {

std::wstring ExeFolder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    *wcsrchr(path, L'\\') = L'\0';
    return path;
}

class PolicyClock : public ::testing::Test {
protected:
    void SetUp() override {
        folder = ExeFolder() + L"\\..\\tzo";
        ini = folder + L"\\lastTime.ini";
        CreateDirectoryW(folder.c_str(), nullptr);
        DeleteFileW(ini.c_str());
    }
    void TearDown() override { DeleteFileW(ini.c_str()); }
    void WriteCount(const char* value) {
        FILE* f = _wfopen(ini.c_str(), L"wb");
        ASSERT_NE(f, nullptr);
        fprintf(f, "[Time]\r\nCount=%s\r\n", value);
        fclose(f);
    }
    // A Count that moves the local clock to `days` after the start of today
    // (the system's own OLE date conversion is the yardstick).
    void MoveTo(double days) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        double today;
        ASSERT_TRUE(SystemTimeToVariantTime(&now, &today));
        char text[64];
        snprintf(text, sizeof text, "%.10f", std::floor(today) + days - today);
        WriteCount(text);
    }
    std::wstring folder, ini;
};

double SecondsBetween(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    double x, y;
    SYSTEMTIME a0 = a, b0 = b;
    a0.wMilliseconds = b0.wMilliseconds = 0;
    SystemTimeToVariantTime(&a0, &x);
    SystemTimeToVariantTime(&b0, &y);
    return (x - y) * 86400.0;
}

TEST_F(PolicyClock, PathBesideTheExecutableFolder) {
    wchar_t path[MAX_PATH];
    GetPolicyIniPath(path);
    EXPECT_EQ(std::wstring(path), ExeFolder() + L"\\..\\tzo\\lastTime.ini");
}

TEST_F(PolicyClock, CountMovesTheLocalTime) {
    struct Row {
        const char* count;  // null: no file
        double days;        // expected offset
    } rows[] = {{nullptr, 0}, {"0.5", 0.5}, {"-1", -1}, {"abc", 0}, {"", 0}, {"2.25xyz", 2.25}, {"1e9", 0}};
    for (const Row& r : rows) {
        if (r.count) WriteCount(r.count);
        else DeleteFileW(ini.c_str());
        SYSTEMTIME local, policy;
        GetLocalTime(&local);
        GetPolicyTime(&policy);
        double base;
        ASSERT_TRUE(SystemTimeToVariantTime(&local, &base));
        SYSTEMTIME expect;
        ASSERT_TRUE(VariantTimeToSystemTime(base + r.days, &expect));
        EXPECT_LT(std::fabs(SecondsBetween(policy, expect)), 3.0) << (r.count ? r.count : "(no file)");
        EXPECT_EQ(policy.wDayOfWeek, expect.wDayOfWeek) << (r.count ? r.count : "(no file)");
    }
}

qlfilter::KeywordTimeWindow Window(uint32_t kind, uint32_t sh, uint32_t eh, uint32_t days = 0) {
    qlfilter::KeywordTimeWindow w;
    w.dwKind = kind;
    w.dwDayMask = days;
    w.dwStartHour = sh;
    w.dwEndHour = eh;
    return w;
}

TEST_F(PolicyClock, WindowsByThePolicyTime) {
    const double minute = 1.0 / 1440, halfMinute = minute / 2;
    SYSTEMTIME now;
    GetLocalTime(&now);
    const double toSunday = (7 - now.wDayOfWeek) % 7;
    qlfilter::KeywordTimeWindow always = Window(WINDOW_PERIOD, 0, 0);
    always.llEnd = INT64_MAX;
    struct Row {
        const char* name;
        double at;  // days after the start of today
        qlfilter::KeywordTimeWindow w;
        bool open;
    } rows[] = {
        {"inside", 0.5 + halfMinute, Window(WINDOW_DAILY, 9, 17), true},
        {"at the start", 9 / 24.0 + halfMinute, Window(WINDOW_DAILY, 9, 17), false},
        {"at the end", 17 / 24.0 + halfMinute, Window(WINDOW_DAILY, 9, 17), false},
        {"across midnight, late", 23 / 24.0 + halfMinute, Window(WINDOW_DAILY, 22, 6), true},
        {"across midnight, early", 1 + 1 / 24.0 + halfMinute, Window(WINDOW_DAILY, 22, 6), true},
        {"across midnight, by day", 0.5 + halfMinute, Window(WINDOW_DAILY, 22, 6), false},
        {"Sunday", toSunday + 0.5 + halfMinute, Window(WINDOW_WEEKLY, 9, 17, 1), true},
        {"Sunday, other days only", toSunday + 0.5 + halfMinute, Window(WINDOW_WEEKLY, 9, 17, 0x7E), false},
        {"yesterday was Sunday", toSunday + 1.5 + halfMinute, Window(WINDOW_WEEKLY, 9, 17, 1), false},
        {"period, whatever Count says", -5000.25, always, true},
        {"kind 3", 0.5 + halfMinute, Window(3, 0, 23), false},
    };
    for (const Row& r : rows) {
        MoveTo(r.at);
        EXPECT_EQ(IsTimeWindowActive(r.w), r.open) << r.name;
    }
}

}  // namespace
