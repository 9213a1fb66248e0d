// Hostile sizes and shapes: deep nesting, huge headers, a huge base64 part.
// Each must parse cleanly (or fail with -1 when memory runs out) within a
// bounded stack; none may crash.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "mime/MimeBody.h"
#include "mime/MimeCodec.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

int Depth(const CMimeBody& body)
{
    int n = 1;
    for (const CMimeBody* p = &body; p->m_listParts.size() == 1; p = p->m_listParts.front())
        ++n;
    return n;
}

std::string NestedMultipart(int nLevels, bool bSameBoundary)
{
    std::string s;
    s.reserve(size_t(nLevels) * 80);
    for (int i = 0; i < nLevels; ++i) {
        const std::string b = bSameBoundary ? "b" : "b" + std::to_string(i) + "x";
        s += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
    }
    s += "Content-Type: text/plain\r\n\r\ninnermost\r\n";
    for (int i = nLevels - 1; i >= 0; --i)
        s += "--" + (bSameBoundary ? std::string("b") : "b" + std::to_string(i) + "x") + "--\r\n";
    return s;
}

}  // namespace

TEST(MimeLimits, NestingIsBounded)
{
    const std::string mail = NestedMultipart(100000, false);
    CMimeMessage m;
    ASSERT_GT(m.Parse(mail.data(), int32_t(mail.size())), 0);
    // The root plus MIME_MAX_NESTING levels of parts; the last one keeps the
    // rest of the nesting as its content.
    EXPECT_EQ(Depth(m), MIME_MAX_NESTING + 1);
    EXPECT_FALSE(m.IsFullyRead());
    const CMimeBody* pDeepest = &m;
    while (!pDeepest->m_listParts.empty())
        pDeepest = pDeepest->m_listParts.front();
    EXPECT_EQ(pDeepest->GetMediaTypeIndex(), MIME_TYPE_MULTIPART);
    EXPECT_GT(pDeepest->m_nContentSize, 1000000);

    std::vector<char> buf(size_t(m.SerializedLength()));
    const int32_t n = m.Serialize(buf.data(), int32_t(buf.size()));
    ASSERT_GT(n, 0);
    CMimeMessage again;
    ASSERT_GT(again.Parse(buf.data(), n), 0);
    EXPECT_EQ(Depth(again), MIME_MAX_NESTING + 1);
}

TEST(MimeLimits, OneBoundaryNestedManyTimes)
{
    const std::string mail = NestedMultipart(100000, true);
    CMimeMessage m;
    ASSERT_GT(m.Parse(mail.data(), int32_t(mail.size())), 0);
    // Each multipart reads the boundary as its own, innermost first, down
    // to the nesting bound; past it the delimiters are the deepest one's.
    EXPECT_EQ(Depth(m), MIME_MAX_NESTING);
    EXPECT_FALSE(m.IsFullyRead());
    std::vector<char> buf(size_t(m.SerializedLength()));
    const int32_t n = m.Serialize(buf.data(), int32_t(buf.size()));
    EXPECT_EQ(std::string(buf.data(), size_t(n)), mail);
}

// A second reading reads every entity inside it under its last fields; and
// second readings read at most as many bytes again as the mail has.
TEST(MimeLimits, SecondReadingsAreBounded)
{
    const std::string inner = "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=i\r\n\r\n"
                              "--i\r\n\r\ninner\r\n--i--\r\n";
    const std::string mail = "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n"
                             "--o\r\n" + inner + "--o--\r\n";
    CMimeMessage m;
    ASSERT_GT(m.Parse(mail.data(), int32_t(mail.size())), 0);
    EXPECT_TRUE(m.m_listParts.empty());
    const CMimeBody* pOther = m.GetOtherReading();
    ASSERT_NE(pOther, nullptr);
    ASSERT_EQ(pOther->m_listParts.size(), 1u);
    // Under the last fields all the way down.
    ASSERT_EQ(pOther->m_listParts.front()->m_listParts.size(), 1u);
    std::string s;
    pOther->m_listParts.front()->m_listParts.front()->GetContentText(s);
    EXPECT_EQ(s, "inner");
    EXPECT_TRUE(m.IsFullyRead());

    // The root's second reading takes the whole budget before its part
    // asks: the part's own is not read, and the mail says so.
    const std::string both = "Content-Type: multipart/mixed; boundary=o\r\nContent-Type: text/plain\r\n\r\n"
                             "--o\r\n" + inner + "--o--\r\n";
    CMimeMessage n;
    ASSERT_GT(n.Parse(both.data(), int32_t(both.size())), 0);
    ASSERT_EQ(n.m_listParts.size(), 1u);
    EXPECT_NE(n.GetOtherReading(), nullptr);
    EXPECT_EQ(n.m_listParts.front()->GetOtherReading(), nullptr);
    EXPECT_FALSE(n.IsFullyRead());
}

TEST(MimeLimits, TenMegabyteHeaders)
{
    // One field folded over 10 MB of lines.
    std::string folded = "Subject: start";
    while (folded.size() < 10 * 1024 * 1024)
        folded += "\r\n\tcontinued =?utf-8?Q?caf=C3=A9?= words";
    folded += "\r\n\r\nbody\r\n";
    CMimeMessage a;
    EXPECT_EQ(a.Parse(folded.data(), int32_t(folded.size())), int32_t(folded.size()));
    ASSERT_EQ(a.m_listFields.size(), 1u);
    EXPECT_GT(a.m_listFields[0].m_strValue.size(), 5u * 1024 * 1024);
    EXPECT_EQ(a.m_listFields[0].m_strCharset, "utf-8");

    // Many short fields, and a header that never ends.
    std::string many;
    while (many.size() < 10 * 1024 * 1024)
        many += "X-Field: value\r\n";
    CMimeMessage b;
    EXPECT_EQ(b.Parse(many.data(), int32_t(many.size())), int32_t(many.size()) + 2);
    EXPECT_EQ(b.m_listFields.size(), many.size() / 16);
    many.resize(many.size() - 2);
    CMimeMessage c;
    EXPECT_EQ(c.Parse(many.data(), int32_t(many.size())), 0);

    // One line of 10 MB without a colon or a line end.
    const std::string line(10 * 1024 * 1024, 'x');
    CMimeMessage d;
    EXPECT_EQ(d.Parse(line.data(), int32_t(line.size())), 0);
}

TEST(MimeLimits, TwoHundredMegabyteBase64Part)
{
    const size_t nLines = 200u * 1024 * 1024 / 78;
    std::string mail;
    try {
        const std::string head =
            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
            "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        mail.reserve(head.size() + nLines * 78 + 16);
        mail += head;
        const std::string line = std::string(76, 'Q') + "\r\n";
        for (size_t i = 0; i < nLines; ++i)
            mail += line;
        mail += "--b--\r\n";
    } catch (const std::bad_alloc&) {
        GTEST_SKIP() << "no room for the test input";
    }
    CMimeMessage m;
    const int32_t r = m.Parse(mail.data(), int32_t(mail.size()));
    // -1 is a clean failure: the decoded content did not fit in memory.
    ASSERT_TRUE(r > 0 || r == -1) << r;
    if (r < 0)
        return;
    ASSERT_EQ(m.m_listParts.size(), 1u);
    const CMimeBody* pPart = m.m_listParts.front();
    EXPECT_EQ(pPart->m_nContentSize, int32_t(nLines * 57));
    EXPECT_EQ(pPart->m_pContent[0], 0x41);
    EXPECT_EQ(pPart->m_pContent[pPart->m_nContentSize], 0);
}

// Every walk over the tree (parse, second readings, measure, write-back,
// destruction) keeps its stack on the heap: the deepest mail the parser
// reads, in every kind of nesting, is handled on a thread with a 64 KiB
// stack. In the sanitizer build a walk that recursed per level overflows it
// (the test process then dies); the cross build's frames are small enough
// that only the sanitizer build tells.
namespace {
struct DeepWork {
    std::vector<std::string> mails;
    std::vector<int> depths;
    std::vector<std::string> written;
    bool bFullyRead = true;
};

void HandleDeep(DeepWork& w)
{
    for (const std::string& mail : w.mails) {
        CMimeMessage* m = new CMimeMessage;
        int nDepth = 0;
        std::string out;
        if (m->Parse(mail.data(), int32_t(mail.size())) > 0) {
            nDepth = Depth(*m);
            if (const CMimeBody* pOther = m->GetOtherReading())
                nDepth = Depth(*pOther) > nDepth ? -Depth(*pOther) : nDepth;
            w.bFullyRead = w.bFullyRead && m->IsFullyRead();
            out.resize(size_t(m->SerializedLength()));
            const int32_t n = m->Serialize(&out[0], int32_t(out.size()));
            out.resize(n > 0 ? size_t(n) : 0);
        }
        delete m;
        w.depths.push_back(nDepth);
        w.written.push_back(out);
    }
}

#ifdef _WIN32
DWORD WINAPI HandleDeepThread(void* p)
{
    HandleDeep(*static_cast<DeepWork*>(p));
    return 0;
}
#else
void* HandleDeepThread(void* p)
{
    HandleDeep(*static_cast<DeepWork*>(p));
    return nullptr;
}
#endif

const size_t kSmallStack = 64 * 1024;

// Runs HandleDeep on a thread with the small stack; false when the thread
// could not be run or did not end within a minute.
bool HandleDeepOnSmallStack(DeepWork& work)
{
#ifdef _WIN32
    HANDLE h = CreateThread(nullptr, kSmallStack, HandleDeepThread, &work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!h)
        return false;
    const bool bEnded = WaitForSingleObject(h, 60000) == WAIT_OBJECT_0;
    CloseHandle(h);
    return bEnded;
#else
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kSmallStack);
    pthread_t t;
    const bool bStarted = pthread_create(&t, &attr, HandleDeepThread, &work) == 0;
    pthread_attr_destroy(&attr);
    return bStarted && pthread_join(t, nullptr) == 0;
#endif
}

// Parts and carried mails in turn, each level with its own boundary.
std::string NestedPartsAndMails(int nLevels)
{
    std::string s, tail;
    for (int i = 0; i < nLevels; ++i) {
        if (i % 2) {
            s += "Content-Type: message/rfc822\r\n\r\nSubject: level " + std::to_string(i) + "\r\n";
            continue;
        }
        const std::string b = "b" + std::to_string(i) + "x";
        s += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
        tail = "\r\n--" + b + "--" + tail;
    }
    return s + "Content-Type: text/plain\r\n\r\ninnermost" + tail + "\r\n";
}
}  // namespace

TEST(MimeLimits, DeepestMailsNeedNoStackPerLevel)
{
    const int nLevels = MIME_MAX_NESTING + 10;
    DeepWork work;
    work.mails = {NestedMultipart(nLevels, false), NestedMultipart(nLevels, true), NestedPartsAndMails(nLevels),
                  // Two Content-Type fields at the top: the second reading
                  // nests as deep as the first.
                  "Content-Type: text/plain\r\n" + NestedMultipart(nLevels, false)};
    ASSERT_TRUE(HandleDeepOnSmallStack(work));
    ASSERT_EQ(work.depths.size(), work.mails.size());
    EXPECT_EQ(work.depths[0], MIME_MAX_NESTING + 1);
    EXPECT_EQ(work.depths[1], MIME_MAX_NESTING);
    EXPECT_EQ(work.depths[2], MIME_MAX_NESTING + 1);
    EXPECT_EQ(work.depths[3], -(MIME_MAX_NESTING + 1));  // the second reading's
    EXPECT_FALSE(work.bFullyRead);
    for (size_t i = 0; i < work.mails.size(); ++i)
        EXPECT_EQ(work.written[i], work.mails[i]) << i;
}
