// Real mail from other projects (fixtures/corpus, listed in corpus.txt):
// every message parses, and what is written back parses to the same tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "MimeTestUtil.h"
#include "mime/MimeBody.h"

namespace {

int32_t Parse(CMimeMessage& m, const std::string& s) { return m.Parse(s.data(), int32_t(s.size())); }

// Messages whose header the parser cannot finish, by design, keeping the
// fields it read: the last field has no terminating CR LF.
const std::set<std::string> kHeaderStopsEarly = {
    "gmime--empty0.msg",
};

}  // namespace

TEST(MimeCorpus, FixturesArePresent)
{
    EXPECT_EQ(ListCorpus().size(), 79u) << FixturePath("corpus.txt");
}

// As stored (LF line ends) a message reads as it does on the wire (CR LF),
// and is written back with its LF lines where nothing changed.
TEST(MimeCorpus, LfOnlyMessagesReadAsOnTheWire)
{
    // The contents differ by their CRs alone.
    auto WithoutCr = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
        return std::regex_replace(s, std::regex("content [0-9]+:"), "content:");
    };
    for (const std::string& name : ListCorpus()) {
        std::string data;
        ASSERT_TRUE(ReadFile(FixturePath("corpus/" + name), data)) << name;
        if (data.find('\r') != std::string::npos || kHeaderStopsEarly.count(name))
            continue;
        CMimeMessage lf, wire;
        EXPECT_GT(Parse(lf, data), 0) << name;
        EXPECT_GT(Parse(wire, ToCrLf(data)), 0) << name;
        EXPECT_EQ(WithoutCr(DescribeTree(lf)), WithoutCr(DescribeTree(wire))) << name;

        const std::string written = SerializeTree(lf);
        CMimeMessage again;
        EXPECT_GT(Parse(again, written), 0) << name;
        EXPECT_EQ(DescribeTree(again), DescribeTree(lf)) << name;
    }
}

TEST(MimeCorpus, EveryMessageParsesAndRoundTrips)
{
    for (const std::string& name : ListCorpus()) {
        std::string data;
        ASSERT_TRUE(ReadFile(FixturePath("corpus/" + name), data)) << name;
        const std::string wire = ToCrLf(data);

        CMimeMessage first;
        const int32_t r = Parse(first, wire);
        if (kHeaderStopsEarly.count(name)) {
            EXPECT_EQ(r, 0) << name;
            EXPECT_FALSE(first.m_listFields.empty()) << name;
            continue;
        }
        EXPECT_GT(r, 0) << name;
        EXPECT_FALSE(first.m_listFields.empty()) << name;

        const std::string written = SerializeTree(first);
        ASSERT_FALSE(written.empty()) << name;
        CMimeMessage second;
        EXPECT_GT(Parse(second, written), 0) << name;
        EXPECT_TRUE(DescribeTree(second) == DescribeTree(first)) << name;

        // What the serialiser wrote comes back byte for byte.
        EXPECT_EQ(SerializeTree(second), written) << name;
    }
}

// Messages that are already in the written form come back unchanged.
TEST(MimeCorpus, CanonicalMessagesComeBackByteForByte)
{
    const char* const names[] = {
        "rfc2046-s5.1.3-alternative.eml",
        "rfc2046-s5.1.5-digest.eml",
        "rfc2046-s5.2.3.7-external-body.eml",
        "mailparse--nested.eml",
        "mime4j--basic-plain-very-long-lines.msg",
        "clamav--clam.mail-nested-comment-header-name.eml",
    };
    for (const char* name : names) {
        std::string data;
        ASSERT_TRUE(ReadFile(FixturePath(std::string("corpus/") + name), data)) << name;
        CMimeMessage m;
        ASSERT_GT(Parse(m, data), 0) << name;
        EXPECT_EQ(SerializeTree(m), data) << name;
    }
}
