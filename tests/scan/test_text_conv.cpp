// Charset names to code pages and the conversions through a buffer list:
// what each listed charset gives, what an unknown one falls back to, and
// that failures hand back null without leaving a buffer behind.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "scan/TextConv.h"

TEST(TextConv, CodePageOfCharsetName) {
    struct Case {
        const char* name;
        uint32_t codePage;
    } cases[] = {
        {"GB2312", 936},          {"gb2312", 936},         {"UTF-8", 65001},       {"uTf-8", 65001},
        {"windows-1252", 1252},   {"csiso2022jp", 50221},  {"ansi", 0},            {"koi8-r", 20866},
        {"iso-8859-8-i", 38598},  {"iso-8859-15", 28605},  {"big5", 950},          {"ks_c_5601-1987", 949},
        // Not in the table: the system ANSI code page.
        {"iso-8859-8", 0},        {"x-user-defined", 0},   {"", 0},                {" utf-8", 0},
        {"\"utf-8\"", 0},         {"utf-8 ", 0},           {"utf", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(GetCodePage(c.name), c.codePage) << '"' << c.name << '"';
    EXPECT_EQ(GetCodePage(nullptr), 0u);
}

TEST(TextConv, InstalledCodePagesConvertBothWays) {
    struct Case {
        uint32_t codePage;
        const char* bytes;
        std::u16string text;
    } cases[] = {
        {936, "\xc4\xe3\xba\xc3", u"\u4f60\u597d"},
        {950, "\xa7\x41\xa6\x6e", u"\u4f60\u597d"},
        {949, "\xbe\xc8\xb3\xe7", u"\uc548\ub155"},
        {20866, "\xf0\xd2\xc9\xd7\xc5\xd4", u"\u041f\u0440\u0438\u0432\u0435\u0442"},
        {65001, "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80", u"\u4f60\u597d \U0001F600"},
        {28591, "caf\xe9", u"caf\u00e9"},
    };
    for (const Case& c : cases) {
        CConvBufferList list;
        const wchar_t* wide = ConvertToWide(list, c.codePage, c.bytes);
        ASSERT_NE(wide, nullptr) << c.codePage;
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(wide)), c.text) << c.codePage;
        const char* back = ConvertToMultiByte(list, c.codePage, wide);
        ASSERT_NE(back, nullptr) << c.codePage;
        EXPECT_STREQ(back, c.bytes) << c.codePage;
        EXPECT_EQ(list.Count(), 2u);
    }
}

TEST(TextConv, FailuresGiveNullAndKeepTheList) {
    CConvBufferList list;
    ASSERT_NE(ConvertToWide(list, 65001, "kept"), nullptr);
    ASSERT_EQ(list.Count(), 1u);

    // A code page the system does not have fails the length query.
    EXPECT_EQ(ConvertToWide(list, 12345, "abc"), nullptr);
    EXPECT_EQ(ConvertToMultiByte(list, 12345, L"abc"), nullptr);
    EXPECT_EQ(ConvertToWide(list, 65001, nullptr), nullptr);
    EXPECT_EQ(list.Count(), 1u);

    // An empty (non-null) charset name is the system ANSI code page.
    const wchar_t* ansi = ConvertToWide(list, GetCodePage(""), "abc");
    ASSERT_NE(ansi, nullptr);
    EXPECT_STREQ(ansi, L"abc");
    // An empty text is an empty string, not an absent one.
    const wchar_t* empty = ConvertToWide(list, 936, "");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], L'\0');
    EXPECT_EQ(list.Count(), 3u);

    list.FreeAll();
    EXPECT_EQ(list.Count(), 0u);
    const char* again = ConvertToMultiByte(list, 20866, L"\x041f");
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again, "\xf0");
    EXPECT_EQ(list.Count(), 1u);
}

TEST(TextConv, AddTakesOwnershipAndRefusesNull) {
    CConvBufferList list;
    EXPECT_FALSE(list.Add(nullptr));
    EXPECT_TRUE(list.Add(malloc(16)));
    EXPECT_EQ(list.Count(), 1u);
}
