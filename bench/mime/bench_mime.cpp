// bench_mime: parse-and-serialise throughput of qlmime, and of GMime 3 on the
// same files in the same run.
//
//   bench_mime [--messages N] [--rounds R] [--dir DIR] [--seed S] [--no-attachments 1]
//
// Generates N messages (default 400) into DIR (default ./bench-mime-corpus),
// reads them back and measures R rounds (default 5), printing the best round
// of each in MB/s and messages/s, and the throughput ratios qlmime / GMime.
//
// What is measured:
//   qlmime parse            CMimeMessage::Parse (which also transfer-decodes every part)
//   qlmime parse+serialise  Parse, SerializedLength, allocate, Serialize
//   gmime parse             g_mime_parser_construct_message (content stays encoded)
//   gmime parse+decode      parse, then every leaf's content decoded to a null stream
//   gmime parse+serialise   parse, then g_mime_object_write_to_stream to a null stream
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "MailGenerator.h"
#include "mime/MimeBody.h"

#ifdef QL_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

struct CResult {
    const char* pszName;
    double dSeconds;
};

double Best(int nRounds, const std::function<void()>& fn)
{
    double dBest = 1e30;
    for (int r = 0; r < nRounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (d < dBest)
            dBest = d;
    }
    return dBest;
}

volatile size_t g_nSink;

void QlParse(const std::vector<std::string>& mails, bool bSerialise)
{
    for (const std::string& s : mails) {
        CMimeMessage m;
        m.Parse(s.data(), int32_t(s.size()));
        if (bSerialise) {
            const int32_t n = m.SerializedLength();
            std::vector<char> out(static_cast<size_t>(n));
            g_nSink += size_t(m.Serialize(out.data(), n));
        } else {
            g_nSink += size_t(m.m_nContentSize);
        }
    }
}

#ifdef QL_BENCH_GMIME
void DecodeLeaf(GMimeObject*, GMimeObject* pPart, gpointer pNull)
{
    if (GMIME_IS_PART(pPart)) {
        GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(pPart));
        if (w)
            g_mime_data_wrapper_write_to_stream(w, static_cast<GMimeStream*>(pNull));
    }
}

void GmimeParse(const std::vector<std::string>& mails, int nMode)
{
    GMimeStream* pNull = g_mime_stream_null_new();
    for (const std::string& s : mails) {
        GByteArray* pArray = g_byte_array_new();
        g_byte_array_append(pArray, reinterpret_cast<const guint8*>(s.data()), guint(s.size()));
        GMimeStream* pStream = g_mime_stream_mem_new_with_byte_array(pArray);
        GMimeParser* pParser = g_mime_parser_new_with_stream(pStream);
        GMimeMessage* pMessage = g_mime_parser_construct_message(pParser, nullptr);
        if (pMessage) {
            if (nMode == 1)
                g_mime_message_foreach(pMessage, DecodeLeaf, pNull);
            else if (nMode == 2)
                g_nSink += size_t(g_mime_object_write_to_stream(GMIME_OBJECT(pMessage), nullptr, pNull));
            g_object_unref(pMessage);
        }
        g_object_unref(pParser);
        g_object_unref(pStream);
    }
    g_object_unref(pNull);
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    int nMessages = 400, nRounds = 5;
    uint32_t nSeed = 20261222;
    std::string strDir = "bench-mime-corpus";
    bool bAttachments = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--messages"))
            nMessages = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rounds"))
            nRounds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--dir"))
            strDir = argv[i + 1];
        else if (!std::strcmp(argv[i], "--no-attachments"))
            bAttachments = std::atoi(argv[i + 1]) == 0;
        else if (!std::strcmp(argv[i], "--seed"))
            nSeed = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
    }

    mkdir(strDir.c_str(), 0755);
    std::vector<std::string> names;
    for (const CGeneratedMail& g : GenerateMail(nMessages, nSeed, bAttachments)) {
        const std::string path = strDir + "/" + g.strName;
        std::ofstream(path, std::ios::binary).write(g.strData.data(), std::streamsize(g.strData.size()));
        names.push_back(path);
    }
    std::vector<std::string> mails;
    size_t nBytes = 0;
    for (const std::string& path : names) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        mails.push_back(ss.str());
        nBytes += mails.back().size();
    }
    const double dMB = double(nBytes) / (1024.0 * 1024.0);
    std::printf("corpus: %d messages, %.1f MB in %s; best of %d rounds\n", nMessages, dMB, strDir.c_str(), nRounds);

    std::vector<CResult> results;
    results.push_back({"qlmime parse", Best(nRounds, [&] { QlParse(mails, false); })});
    results.push_back({"qlmime parse+serialise", Best(nRounds, [&] { QlParse(mails, true); })});
#ifdef QL_BENCH_GMIME
    g_mime_init();
    results.push_back({"gmime parse", Best(nRounds, [&] { GmimeParse(mails, 0); })});
    results.push_back({"gmime parse+decode", Best(nRounds, [&] { GmimeParse(mails, 1); })});
    results.push_back({"gmime parse+serialise", Best(nRounds, [&] { GmimeParse(mails, 2); })});
#endif
    std::printf("%-26s %10s %10s %12s\n", "", "seconds", "MB/s", "messages/s");
    for (const CResult& r : results)
        std::printf("%-26s %10.3f %10.1f %12.0f\n", r.pszName, r.dSeconds, dMB / r.dSeconds, nMessages / r.dSeconds);
#ifdef QL_BENCH_GMIME
    // Ratios of throughput: above 1 means qlmime is the faster.
    std::printf("throughput ratio qlmime/gmime, parse+serialise: %.2f\n", results[4].dSeconds / results[1].dSeconds);
    std::printf("throughput ratio qlmime/gmime, parse with decoding: %.2f\n", results[3].dSeconds / results[0].dSeconds);
    g_mime_shutdown();
#endif
    return 0;
}
