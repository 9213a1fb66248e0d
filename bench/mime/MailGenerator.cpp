#include "MailGenerator.h"

#include <cmath>
#include <random>

#include "mime/MimeCodec.h"

namespace {

const char* const kWords[] = {
    "the", "meeting", "report", "quarterly", "please", "find", "attached", "invoice", "project", "review",
    "schedule", "thanks", "regards", "update", "budget", "customer", "delivery", "status", "draft", "final",
    "contract", "team", "tomorrow", "agenda", "minutes", "office", "travel", "approval", "numbers", "notes",
};
const char* const kNonAscii[] = {
    "K\xC3\xB6ln", "Gr\xC3\xBC\xC3\x9F" "e", "caf\xC3\xA9", "\xE4\xBC\x9A\xE8\xAE\xAE", "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82",
    "r\xC3\xA9sum\xC3\xA9", "\xE6\x8A\xA5\xE5\x91\x8A",
};

class CGen {
public:
    explicit CGen(uint32_t nSeed) : m_rng(nSeed) {}

    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }

    std::string Words(int n, bool bNonAscii)
    {
        std::string s;
        for (int i = 0; i < n; ++i) {
            if (i)
                s += ' ';
            s += (bNonAscii && Uniform(0, 5) == 0) ? kNonAscii[Uniform(0, 6)] : kWords[Uniform(0, 29)];
        }
        return s;
    }

    std::string Text(int nBytes, bool bNonAscii)
    {
        std::string s;
        while (int(s.size()) < nBytes) {
            std::string line = Words(Uniform(6, 13), bNonAscii);
            line[0] = char(line[0] & ~0x20);
            s += line + ".\r\n";
            if (Uniform(0, 6) == 0)
                s += "\r\n";
        }
        return s;
    }

    std::string Binary(int nBytes)
    {
        std::string s(size_t(nBytes), '\0');
        for (char& c : s)
            c = char(m_rng());
        return s;
    }

    // Attachment sizes spread evenly on a log scale from 10 KB to 2 MB.
    int AttachmentSize()
    {
        const double lo = std::log(10.0 * 1024), hi = std::log(2.0 * 1024 * 1024);
        return int(std::exp(std::uniform_real_distribution<double>(lo, hi)(m_rng)));
    }

private:
    std::mt19937 m_rng;
};

std::string Encode(const std::string& s, bool bBase64)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = int32_t(s.size());
    std::string out(size_t(bBase64 ? MimeBase64EncodedLength(n, true) : MimeQpEncodedLength(p, n)), '\0');
    uint8_t* o = reinterpret_cast<uint8_t*>(&out[0]);
    out.resize(size_t(bBase64 ? MimeBase64Encode(p, n, o, int32_t(out.size()), true)
                              : MimeQpEncode(p, n, o, int32_t(out.size()))));
    return out;
}

std::string EncodedWord(const std::string& s, int nLetter)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = int32_t(s.size());
    std::string out(size_t(MimeEncodedWordEncodedLength(p, n, 5, nLetter)), '\0');
    out.resize(size_t(MimeEncodedWordEncode(p, n, "utf-8", 5, nLetter, reinterpret_cast<uint8_t*>(&out[0]),
                                            int32_t(out.size()))));
    return out;
}

std::string Header(CGen& g, int i, const std::string& strType)
{
    std::string h;
    h += "Received: from mx" + std::to_string(g.Uniform(1, 9)) + ".example.net (mx.example.net [192.0.2." +
         std::to_string(g.Uniform(1, 254)) + "])\r\n\tby mail.example.org with ESMTPS id " + std::to_string(100000 + i) +
         "\r\n\tfor <user@example.org>; Tue, 22 Dec 2026 10:" + std::to_string(10 + i % 50) + ":00 +0000\r\n";
    h += "Received: from client.example.net by mx.example.net; Tue, 22 Dec 2026 10:00:00 +0000\r\n";
    const bool bEncoded = g.Uniform(0, 2) == 0;
    if (bEncoded) {
        h += "From: " + EncodedWord(g.Words(2, true), 'Q') + " <sender" + std::to_string(i) + "@example.net>\r\n";
        h += "Subject: " + EncodedWord("Re: " + g.Words(g.Uniform(3, 9), true), g.Uniform(0, 1) ? 'B' : 'Q') + "\r\n";
    } else {
        h += "From: \"Sender " + std::to_string(i) + "\" <sender" + std::to_string(i) + "@example.net>\r\n";
        h += "Subject: " + g.Words(g.Uniform(3, 9), false) + "\r\n";
    }
    h += "To: user@example.org, \"Other Person\" <other@example.org>\r\n";
    if (g.Uniform(0, 1))
        h += "Cc: team@example.org,\r\n\tboss@example.org\r\n";
    h += "Date: Tue, 22 Dec 2026 10:00:00 +0000\r\n";
    h += "Message-ID: <" + std::to_string(1000000 + i) + ".bench@example.net>\r\n";
    h += "MIME-Version: 1.0\r\n";
    h += "Content-Type: " + strType + "\r\n";
    return h;
}

}  // namespace

std::vector<CGeneratedMail> GenerateMail(int nMessages, uint32_t nSeed, bool bAttachments)
{
    CGen g(nSeed);
    std::vector<CGeneratedMail> mails;
    for (int i = 0; i < nMessages; ++i) {
        const int nKind = bAttachments ? i % 4 : i % 2;
        std::string m;
        std::string strName;
        if (nKind == 0) {
            strName = "plain";
            m = Header(g, i, "text/plain; charset=us-ascii") + "Content-Transfer-Encoding: 7bit\r\n\r\n" +
                g.Text(g.Uniform(1000, 20000), false);
        } else if (nKind == 1) {
            strName = "alternative";
            const std::string b = "----=_Alt_" + std::to_string(i);
            const std::string text = g.Text(g.Uniform(1000, 15000), true);
            std::string html = "<html><body>\r\n";
            for (size_t p = 0; p < text.size(); p += 300)
                html += "<p style=\"font-family: Arial, sans-serif; color: #333\">" + text.substr(p, 300) + "</p>\r\n";
            html += "</body></html>\r\n";
            m = Header(g, i, "multipart/alternative; boundary=\"" + b + "\"") + "\r\n--" + b +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                Encode(text, false) + "\r\n--" + b +
                "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                Encode(html, false) + "\r\n--" + b + "--\r\n";
        } else {
            strName = "attachments";
            const std::string b = "----=_Mix_" + std::to_string(i);
            m = Header(g, i, "multipart/mixed; boundary=\"" + b + "\"") +
                "\r\nThis is a multi-part message in MIME format.\r\n\r\n--" + b +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                g.Text(g.Uniform(300, 3000), true) + "\r\n";
            const int nAttachments = nKind == 2 ? 1 : g.Uniform(1, 3);
            for (int a = 0; a < nAttachments; ++a) {
                const std::string file = "document-" + std::to_string(a) + ".pdf";
                m += "--" + b + "\r\nContent-Type: application/pdf; name=\"" + file +
                     "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + file +
                     "\"\r\n\r\n" + Encode(g.Binary(g.AttachmentSize()), true) + "\r\n";
            }
            m += "--" + b + "--\r\n";
        }
        mails.push_back({std::to_string(i) + "-" + strName + ".eml", m});
    }
    return mails;
}
