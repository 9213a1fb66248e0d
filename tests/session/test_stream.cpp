// The pure pieces of a session: the byte stream, the search for the end of a
// mail across receives, and how SMTP replies are read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/MailConnect.h"
#include "session/SmtpReply.h"

namespace {

void Fill(CMailStream& s, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        char* room;
        int size;
        ASSERT_EQ(s.GetFreeSpace(&room, &size), 1);
        int n = static_cast<int>(std::min<size_t>(size, bytes.size() - at));
        memcpy(room, bytes.data() + at, n);
        s.Commit(n);
        at += n;
    }
}

std::string Unread(const CMailStream& s) { return std::string(s.Data(), s.Unread()); }

}  // namespace

TEST(MailStream, GrowsOnlyWhenFullAndNothingTakenUpToTheLimit) {
    CMailStream s;
    EXPECT_EQ(s.m_nCapacity, 1024);
    Fill(s, std::string(1024, 'a'));
    EXPECT_EQ(s.m_nCapacity, 1024);  // not grown before it is needed
    Fill(s, std::string(MAIL_STREAM_MAX - 1024, 'b'));
    EXPECT_EQ(s.m_nCapacity, MAIL_STREAM_MAX);
    char* room;
    int size;
    EXPECT_EQ(s.GetFreeSpace(&room, &size), 0);  // 20480 held, none taken
    EXPECT_EQ(s.FindLineEnd(), 0);
}

TEST(MailStream, FullStreamWithTakenBytesIsCompacted) {
    CMailStream s;
    Fill(s, "AB\r\n" + std::string(1020, 'x'));
    EXPECT_EQ(s.FindLineEnd(), 4);
    EXPECT_EQ(s.Consume(4), 4);
    char* room;
    int size;
    ASSERT_EQ(s.GetFreeSpace(&room, &size), 1);
    EXPECT_EQ(s.m_nReadPos, 0);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(s.m_nCapacity, 1024);
    EXPECT_EQ(Unread(s), std::string(1020, 'x'));
}

TEST(MailStream, ConsumeIsCutToUnreadAndClearsWhenEmpty) {
    CMailStream s;
    Fill(s, "hello");
    EXPECT_EQ(s.Consume(2), 2);
    EXPECT_EQ(s.Consume(100), 3);
    EXPECT_EQ(s.m_nLength, 0);
    EXPECT_EQ(s.m_nReadPos, 0);
}

TEST(MailStream, PrependPutsBytesBeforeTheUnreadOnesEvenPastTheLimit) {
    CMailStream s;
    Fill(s, "XYZ\r\ntail");
    s.Consume(5);
    ASSERT_TRUE(s.Prepend("ab", 2));  // fits in the taken room
    EXPECT_EQ(Unread(s), "abtail");
    const std::string big(MAIL_STREAM_MAX + 3000, 'q');
    ASSERT_TRUE(s.Prepend(big.data(), static_cast<int>(big.size())));
    EXPECT_EQ(Unread(s), big + "abtail");
}

// A receive larger than the free room lands at the end, after the unread
// bytes; an emptied stream that grew goes back to its first size.
TEST(MailStream, AppendKeepsUnreadBytesFirstAndTrimGivesBackWhatItGrew) {
    CMailStream s;
    Fill(s, std::string(1000, 'a'));
    s.Consume(600);
    const std::string burst(3000, 'b');
    ASSERT_EQ(s.Append(burst.data(), static_cast<int>(burst.size())), 1);
    EXPECT_EQ(Unread(s), std::string(400, 'a') + burst);
    EXPECT_EQ(s.m_nCapacity % MAIL_STREAM_STEP, 0);
    EXPECT_GE(s.m_nCapacity, 3400);
    s.Trim();  // not empty: kept
    EXPECT_EQ(Unread(s), std::string(400, 'a') + burst);
    s.Consume(s.Unread());
    s.Trim();
    EXPECT_EQ(s.m_nCapacity, MAIL_STREAM_INITIAL);
    EXPECT_EQ(s.Unread(), 0);
    Fill(s, "x\r\n");
    EXPECT_EQ(Unread(s), "x\r\n");
}

TEST(MailStream, LineEndIsCrLfOnly) {
    struct Case { std::string bytes; int end; } cases[] = {
        {"", 0}, {"\r", 0}, {"\n", 0}, {"abc\n", 0}, {"a\rb\r\n", 5}, {"\r\n", 2}, {"x\r\r\n", 4},
    };
    for (const auto& c : cases) {
        CMailStream s;
        Fill(s, c.bytes);
        EXPECT_EQ(s.FindLineEnd(), c.end) << c.bytes;
    }
}

// The end marker over the receives of one capture, with the carry as a
// capture starts it (after the CR LF of the line that opened it).
struct EndCase {
    const char* name;
    std::vector<std::string> blocks;
    int foundIn;     // index of the block where the end is found, -1 for none
    int countThere;  // bytes of that block up to and including the marker
};

class MailEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(MailEnd, FoundWhereItEnds) {
    const EndCase& c = GetParam();
    char tail[5];
    memcpy(tail, "\0\0\0\r\n", 5);
    DWORD skip = 3;
    char area[5 + 256];
    int found = -1, count = 0;
    for (size_t i = 0; i < c.blocks.size() && found < 0; ++i) {
        memcpy(area + 5, c.blocks[i].data(), c.blocks[i].size());
        int n = FindMailEndIn(tail, &skip, area + 5, static_cast<int>(c.blocks[i].size()));
        if (n) {
            found = static_cast<int>(i);
            count = n;
            EXPECT_EQ(skip, 5u);
        }
    }
    EXPECT_EQ(found, c.foundIn);
    if (c.foundIn >= 0) {
        EXPECT_EQ(count, c.countThere);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MailEnd,
    ::testing::Values(
        EndCase{"whole", {"Subject: a\r\n\r\nbody\r\n.\r\n"}, 0, 23},
        EndCase{"rest_after_marker", {"a\r\n.\r\nQUIT\r\n"}, 0, 6},
        EndCase{"split_dot_then_crlf", {"a\r\n.", "\r\nQUIT\r\n"}, 1, 2},
        EndCase{"split_crlf_then_dot", {"body\r\n", ".\r\n"}, 1, 3},
        EndCase{"split_over_three_short_blocks", {"body\r\n", ".", "\r\n"}, 2, 2},
        EndCase{"one_byte_at_a_time", {"x", "\r", "\n", ".", "\r", "\n"}, 5, 1},
        EndCase{"empty_mail", {".\r\n"}, 0, 3},
        EndCase{"dot_stuffed_line_is_not_the_end", {"a\r\n..\r\nb\r\n"}, -1, 0},
        EndCase{"bare_lf_is_not_the_end", {"a\n.\n"}, -1, 0},
        EndCase{"dot_line_not_at_line_start", {"a.\r\n"}, -1, 0}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// A reply is judged by its final line; continuation lines carry no code.
TEST(SmtpReply, FinalLineAndItsCode) {
    struct Case { const char* bytes; int length; int finalAt; int code; } cases[] = {
        {"250 OK\r\n", 8, 0, 250},
        {"354\r\n", 5, 0, 354},
        {"250-mx\r\n250-SIZE 10\r\n250 OK\r\n", 29, 21, 250},
        {"250-2.0.0 Queued\r\n", 0, 0, 0},           // the reply is not over yet
        {"250-a\r\n250 b", 0, 0, 0},                 // its final line is not complete
        {"554 no\r\n250 later\r\n", 8, 0, 554},     // only the first reply
        {"hello\r\n", 7, 0, 0},                      // not a reply line: final, no code
        {"2500 x\r\n", 8, 0, 0},
        {"25 x\r\n", 6, 0, 0},
    };
    for (const auto& c : cases) {
        const int n = static_cast<int>(strlen(c.bytes));
        int finalAt = -1;
        EXPECT_EQ(SmtpReplyLength(c.bytes, n, &finalAt), c.length) << c.bytes;
        if (!c.length) continue;
        EXPECT_EQ(finalAt, c.finalAt) << c.bytes;
        EXPECT_EQ(SmtpFinalCode(c.bytes + finalAt, c.length - finalAt), c.code) << c.bytes;
    }
}

// The proxy's own text goes behind the rest of a partly sent line and any
// own text before it, ahead of the lines not yet looked at.
TEST(MailStream, OwnTextNeverGoesIntoAPartlySentLine) {
    CMailStream s;
    Fill(s, "+OK first line\r\nnext\r\n");
    s.Consume(4);  // "+OK " went out
    s.m_bMidLine = TRUE;
    s.m_nLineRest = 12;
    ASSERT_TRUE(s.QueueOwn("A\r\n", 3, 1));
    ASSERT_TRUE(s.QueueOwn("B\r\n", 3, 2));
    EXPECT_EQ(Unread(s), "first line\r\nA\r\nB\r\nnext\r\n");
    EXPECT_EQ(s.m_nOwnLen, 6);
    EXPECT_EQ(s.m_nOwnTag, 2);
    CMailStream fresh;
    Fill(fresh, "line\r\n");
    ASSERT_TRUE(fresh.QueueOwn(std::string(3000, 'o').c_str(), 3000, 0));  // grows the buffer
    EXPECT_EQ(Unread(fresh), std::string(3000, 'o') + "line\r\n");
}
