// Transfer-encoding codecs: {input, expected} tables, a table of broken
// real-world input, and the size bounds checked against the encoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mime/MimeChar.h"
#include "mime/MimeCode.h"
#include "mime/MimeCodec.h"

namespace {

std::string Convert(CMimeCodeBase& codec, const std::string& src, bool bEncode, int32_t nCap = -1)
{
    codec.SetSource(reinterpret_cast<const uint8_t*>(src.data()), int32_t(src.size()), bEncode);
    const int32_t nBound = codec.MaxOutputSize();
    if (nCap < 0)
        nCap = nBound;
    std::vector<uint8_t> out(size_t(nCap) + 1);
    const int32_t n = codec.ConvertInto(out.data(), nCap);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, nCap);
    return std::string(reinterpret_cast<const char*>(out.data()), size_t(n));
}

struct Case {
    std::string in;
    std::string out;
};

std::string Repeat(const std::string& s, int n)
{
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

}  // namespace

TEST(MimeCharClass, Table)
{
    EXPECT_TRUE(MimeIsSpace('\t') && MimeIsSpace('\v') && MimeIsSpace('\f') && MimeIsSpace('\r') && MimeIsSpace(' '));
    EXPECT_FALSE(MimeIsSpace(0x08) || MimeIsSpace(0xA0) || MimeIsSpace('_'));
    EXPECT_TRUE(MimeIsHexDigit('0') && MimeIsHexDigit('F') && MimeIsHexDigit('a') && MimeIsHexDigit('f'));
    EXPECT_FALSE(MimeIsHexDigit('G') || MimeIsHexDigit('g') || MimeIsHexDigit('@') || MimeIsHexDigit('`'));
    for (char c : std::string("()<>@,;:\\\"/[]?="))
        EXPECT_TRUE(MimeIsTSpecial(uint8_t(c))) << c;
    for (char c : std::string(".-_!#$%&'*+^`{|}~ aZ9"))
        EXPECT_FALSE(MimeIsTSpecial(uint8_t(c))) << c;
    for (int c = 0x80; c < 0x100; ++c)
        EXPECT_FALSE(MimeIsSpace(uint8_t(c)) || MimeIsAlnum(uint8_t(c)) || MimeIsHexDigit(uint8_t(c)) ||
                     MimeIsTSpecial(uint8_t(c)));
}

TEST(MimeCodec, PassThroughCopiesBothWaysAndTruncates)
{
    CMimeCodeBase codec;
    EXPECT_EQ(Convert(codec, "a=3D\r\nb", true), "a=3D\r\nb");
    EXPECT_EQ(Convert(codec, "a=3D\r\nb", false), "a=3D\r\nb");
    EXPECT_EQ(Convert(codec, "abcdef", false, 3), "abc");
}

TEST(MimeCodec, SevenBitFoldsBeforeLastWhitespaceAtColumn76)
{
    // Words of 9 bytes and a space: the line reaches 76 bytes inside the 8th word.
    const std::string words = Repeat("abcdefghi ", 10);
    const std::string noSpace(100, 'x');
    const std::vector<Case> cases = {
        {words, words.substr(0, 69) + "\r\n" + words.substr(69)},
        {noSpace, noSpace},
        {"x" + std::string(99, ' '), "x" + std::string(75, ' ') + "\r\n" + std::string(24, ' ')},
        {words.substr(0, 60) + "\r\n" + words.substr(0, 60), words.substr(0, 60) + "\r\n" + words.substr(0, 60)},
        {"\xC4\xD6 8bit bytes pass", "\xC4\xD6 8bit bytes pass"},
    };
    for (const Case& c : cases) {
        CMimeCode7bit codec;
        EXPECT_EQ(Convert(codec, c.in, true), c.out) << c.in;
        EXPECT_EQ(Convert(codec, c.in, false), c.in);
    }
}

TEST(MimeCodec, QuotedPrintableEncode)
{
    const std::vector<Case> cases = {
        {"a b", "a b"},
        {"a \r\n", "a=20\r\n"},
        {"a\t", "a=09"},
        {"x=y", "x=3Dy"},
        {"\r\n.\r\n", "\r\n=2E\r\n"},
        {".\r\n", "=2E\r\n"},        // the first line of the data is a line too
        {"\n.\n", "\n=2E\n"},
        // The last line of a content is ended by the delimiter or the end
        // line that follows it in the mail.
        {"a\r\n.", "a\r\n=2E"},
        {".", "=2E"},
        {"a.\r\n", "a.\r\n"},
        {"a\r\n.b\r\n", "a\r\n.b\r\n"},
        {"\x80\xFF\x7F", "=80=FF=7F"},
        {"caf\xC3\xA9", "caf=C3=A9"},
        // 80 letters: a soft break after 75 characters.
        {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
        // The soft break goes after the last space of the line.
        {std::string(70, 'a') + " " + std::string(10, 'b'),
         std::string(70, 'a') + " =\r\n" + std::string(10, 'b')},
        // An escape that would reach column 76 moves to the next line.
        {std::string(73, 'a') + "=", std::string(73, 'a') + "=\r\n=3D"},
        // No line of the content may begin with "--": hard and soft breaks.
        {"--b\r\n", "=2D-b\r\n"},
        {"safe\r\n--b\r\n\r\nhidden", "safe\r\n=2D-b\r\n\r\nhidden"},
        {"a\n--b", "a\n=2D-b"},
        {"a-b --c", "a-b --c"},
        {std::string(75, 'a') + "--b", std::string(75, 'a') + "=\r\n=2D-b"},
        {std::string(40, 'a') + " --" + std::string(40, 'x'),
         std::string(40, 'a') + " --" + std::string(32, 'x') + "=\r\n" + std::string(8, 'x')},
        // A CR alone is escaped; CR LF and LF stay line breaks.
        {"a\rb\r\nc\nd", "a=0Db\r\nc\nd"},
        {"a \nb", "a=20\nb"},
    };
    for (const Case& c : cases) {
        CMimeCodeQP codec;
        EXPECT_EQ(Convert(codec, c.in, true), c.out) << c.in;
    }
}

TEST(MimeCodec, QuotedPrintableDecode)
{
    const std::vector<Case> cases = {
        {"=3D", "="},
        {"a=\r\nb", "ab"},
        {"=\nx", "x"},        // a soft break with LF alone
        {"a= \t\r\nb", "ab"},  // white space a relay added before the line end
        {"a= b", "a b"},
        // Lower-case hex reads as upper-case, as mail programs read it. It
        // matters from 0xA0 on (a high digit a-f): accented letters, CJK text.
        {"=d3", "\xD3"},
        {"=e6=9c=ba=e5=af=86", "\xE6\x9C\xBA\xE5\xAF\x86"},
        {"caf=c3=a9 =C3=a9 =c3=A9", "caf\xC3\xA9 \xC3\xA9 \xC3\xA9"},
        {"=0a=ff=FF", "\n\xFF\xFF"},
        {"=g3", "g3"},   // no hex digit after "=": the "=" is dropped, as for "=G3"
        {"=G3", "G3"},
        {"abc=", "abc"},
        {"abc=4", "abc"},
        {"=4G", "\x40"},  // the second digit is taken unchecked: ('G' - '7') & 15 == 0
        {"=4g", "\x40"},  // ('g' - '7') & 15 == 0 too
        {"caf=C3=A9 =20x", "caf\xC3\xA9  x"},
        {"a_b", "a_b"},
    };
    for (const Case& c : cases) {
        CMimeCodeQP codec;
        EXPECT_EQ(Convert(codec, c.in, false), c.out) << c.in;
    }
}

TEST(MimeCodec, Base64Encode)
{
    const std::string b57(57, 'z'), b58(58, 'z');
    const std::string line57 = Repeat("enp6", 19);
    const std::vector<Case> cases = {
        {"", ""},
        {"a", "YQ==\r\n"},
        {"ab", "YWI=\r\n"},
        {"abc", "YWJj\r\n"},
        {b57, line57 + "\r\n"},
        {b58, line57 + "\r\neg==\r\n"},
        {b57 + b57, line57 + "\r\n" + line57 + "\r\n"},
    };
    for (const Case& c : cases) {
        CMimeCodeBase64 codec(true);
        EXPECT_EQ(Convert(codec, c.in, true), c.out) << c.in;
    }
    CMimeCodeBase64 bare(false);
    EXPECT_EQ(Convert(bare, b58, true), line57 + "eg==");
}

TEST(MimeCodec, Base64Decode)
{
    const std::vector<Case> cases = {
        {"YWJj", "abc"},
        {"YW\r\nJj\r\n", "abc"},
        {"YW Jj", "abc"},    // bytes outside the alphabet are skipped
        {"YW\tJj", "abc"},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJjZ", "abc"},    // one trailing character gives nothing
        {"YQ==YWJj", "a"},   // padding that completes a quantum ends decoding
        {"YQ=YWJj", "a\x06\x16&"},  // one that cannot is skipped
        {"=YWJj", "abc"},
        {"!YWJj", "abc"},
        // The same rules past the first two quanta, where whole quanta are
        // decoded two at a time.
        {"YWJjYWJj\r\nYWJj", "abc" "abc" "abc"},
        {"YWJjYWJj=YWJj", "abc" "abc" "abc"},
        {"YWJjYWJjYW==YWJj", "abc" "abc" "a"},
        {"YWJjYWJjYWI=", "abc" "abc" "ab"},
        {"YWJjYW\r\nJjYWJj", "abc" "abc" "abc"},
        {"YWJj\nYWJj YWJj!YWJj", "abc" "abc" "abc" "abc"},
    };
    for (const Case& c : cases) {
        CMimeCodeBase64 codec;
        EXPECT_EQ(Convert(codec, c.in, false), c.out) << c.in;
    }
}

// Bytes outside the alphabet change nothing wherever they fall: at the start
// of a quantum, inside one, in runs; and a short output buffer gets the
// first bytes of the whole output.
TEST(MimeCodec, Base64DecodeIgnoresStrayBytesWhereverTheyFall)
{
    std::mt19937 rng(11);
    std::string raw(300, '\0');
    for (char& c : raw)
        c = char(rng());
    CMimeCodeBase64 encoder(false);
    const std::string encoded = Convert(encoder, raw, true);
    const char* const strays[] = {"\r\n", "\n", " ", "!", "\x80", "\r\n\r\n \t"};
    for (const char* stray : strays) {
        for (size_t every = 1; every <= 9; ++every) {
            std::string in;
            for (size_t i = 0; i < encoded.size(); ++i) {
                if (i % every == 0)
                    in += stray;
                in += encoded[i];
            }
            CMimeCodeBase64 codec;
            EXPECT_EQ(Convert(codec, in, false), raw) << "every " << every;
            for (int32_t nCap : {0, 1, 5, 6, 7, 100, 299}) {
                CMimeCodeBase64 cut;
                EXPECT_EQ(Convert(cut, in, false, nCap), raw.substr(0, size_t(nCap))) << "every " << every;
            }
        }
    }
}

TEST(MimeCodec, EncodedWordEncode)
{
    struct WordCase {
        std::string charset;
        int letter;
        std::string in;
        std::string out;
    };
    const std::vector<WordCase> cases = {
        {"utf-8", 'Q', "Hi there", "=?utf-8?Q?Hi=20there?="},
        {"utf-8", 'Q', "a=b?c_d", "=?utf-8?Q?a=3Db=3Fc=5Fd?="},
        {"gb2312", 'B', "\xC4\xE3\xBA\xC3", "=?gb2312?B?xOO6ww==?="},
        {"", 'B', "\xC4\xE3", "\xC4\xE3"},
        {"utf-8", 'Q', "", ""},
        {std::string(64, 'c'), 'Q', "\xC4\xE3", "\xC4\xE3"},  // no word can carry this charset
        // ((68 - 5) / 4) * 3 = 45 source bytes per B word with a 5-byte charset.
        {"utf-8", 'B', std::string(62, 'x'),
         "=?utf-8?B?" + Repeat("eHh4", 15) + "?= =?utf-8?B?" + Repeat("eHh4", 5) + "eHg=?="},
        // A Q word holds 68 - 5 = 63 payload characters.
        {"utf-8", 'Q', std::string(64, 'x'), "=?utf-8?Q?" + std::string(63, 'x') + "?= =?utf-8?Q?x?="},
    };
    for (const WordCase& c : cases) {
        CMimeEncodedWord codec;
        codec.SetCharset(c.charset);
        codec.SetEncoding(c.letter);
        const std::string out = Convert(codec, c.in, true);
        EXPECT_EQ(out, c.out) << c.in;
        size_t nStart = 0;
        while (nStart < out.size()) {
            const size_t nEnd = std::min(out.find(' ', nStart), out.size());
            EXPECT_LE(nEnd - nStart, 75u);
            nStart = nEnd + 1;
        }
    }
}

TEST(MimeCodec, EncodedWordDecode)
{
    struct WordCase {
        std::string in;
        std::string out;
        std::string charset;
    };
    const std::vector<WordCase> cases = {
        {"=?gb2312?B?xOO6ww==?= =?gb2312?B?xOO6ww==?=", "\xC4\xE3\xBA\xC3\xC4\xE3\xBA\xC3", "gb2312"},
        {"=?iso-8859-1?q?a_b?=", "a b", "iso-8859-1"},
        {"=?x?Z?abc?=", "=?x?Z?abc?=", ""},
        {"plain text", "plain text", ""},
        {"Re: =?utf-8?Q?caf=C3=A9?= ok", "Re: caf\xC3\xA9 ok", "utf-8"},
        {"=?a?q?x?=\r\n\t=?b?q?y?=", "xy", "a"},   // the first word names the charset
        {"=?utf-8?B?YWJj", "abc", "utf-8"},         // no closing ?= : runs to the end
        {"  =?utf-8?Q?x?=", "  x", "utf-8"},        // leading whitespace is text
        {"=?utf-8?Q?x?=  ", "x  ", "utf-8"},        // so is trailing whitespace
        {"=?utf-8?Q?=5F_?=", "_ ", "utf-8"},
        {"=?utf-8?q?caf=c3=a9_=e6=9c=ba?=", "caf\xC3\xA9 \xE6\x9C\xBA", "utf-8"},  // lower-case hex as in bodies
        {"=?", "=?", ""},
        {"=?utf-8?Q?", "=?utf-8?Q?", ""},
    };
    for (const WordCase& c : cases) {
        CMimeEncodedWord codec;
        EXPECT_EQ(Convert(codec, c.in, false), c.out) << c.in;
        EXPECT_EQ(codec.GetCharset(), c.charset) << c.in;
    }
    CMimeEncodedWord codec;
    Convert(codec, "=?UTF-8?Q?x?=", false);
    EXPECT_EQ(codec.GetEncoding(), 'q');
}

// Broken input as real senders produce it: decoding ends or degrades, never fails.
TEST(MimeCodec, BrokenRealWorldInput)
{
    struct Broken {
        const char* what;
        int codec;  // 0 QP, 1 base64, 2 encoded word
        std::string in;
        std::string out;
    };
    const std::vector<Broken> cases = {
        {"QP with lower-case hex from a webmail", 0, "caf=c3=a9", "caf\xC3\xA9"},
        {"QP soft break with LF only", 0, "ab=\ncd", "abcd"},
        {"QP '=' at the very end of the part", 0, "end=", "end"},
        {"base64 with a space inside", 1, "YWJj ZGVm\r\n", "abcdef"},
        {"base64 with a line of other bytes", 1, "YWJj\r\n----- * -----\r\nZGVm\r\n", "abcdef"},
        {"base64 padding in the middle", 1, "YQ==\r\nYWJj\r\n", "a"},
        {"base64 with an unencoded NUL", 1, std::string("YW\0Jj", 5), "abc"},
        {"encoded word with a space inside", 2, "=?utf-8?Q?a b?=", "a b"},
        {"encoded word with an empty charset", 2, "=??Q?x?=", "x"},
        {"encoded word missing its letter", 2, "=?utf-8??x?=", "=?utf-8??x?="},
    };
    for (const Broken& c : cases) {
        std::unique_ptr<CMimeCodeBase> codec;
        if (c.codec == 0)
            codec.reset(new CMimeCodeQP);
        else if (c.codec == 1)
            codec.reset(new CMimeCodeBase64);
        else
            codec.reset(new CMimeEncodedWord);
        EXPECT_EQ(Convert(*codec, c.in, false), c.out) << c.what;
    }
}

TEST(MimeCodec, BoundFormulas)
{
    EXPECT_EQ(MimeFoldEncodedLength(152), 152 + 8 + 4);
    const std::string qp = "ab c\x80";
    EXPECT_EQ(MimeQpEncodedLength(reinterpret_cast<const uint8_t*>(qp.data()), 5), 9);
    EXPECT_EQ(MimeBase64EncodedLength(57, true), 76 + 2 + 2);
    EXPECT_EQ(MimeBase64EncodedLength(57, false), 76);
    EXPECT_EQ(MimeBase64DecodedLength(8), 8);
    // (I / (64 - C) + 1) * (C + 11) + I with C = 5, I = 4 * ((62 + 2) / 3) = 84.
    const std::string s(62, 'x');
    EXPECT_EQ(MimeEncodedWordEncodedLength(reinterpret_cast<const uint8_t*>(s.data()), 62, 5, 'B'),
              (84 / 59 + 1) * 16 + 84);
    // Bounds of huge sources saturate instead of wrapping.
    EXPECT_EQ(MimeBase64EncodedLength(INT32_MAX, true), INT32_MAX);
    EXPECT_EQ(MimeFoldEncodedLength(INT32_MAX), INT32_MAX);
    EXPECT_GT(MimeBase64DecodedLength(INT32_MAX), 0);
}

// Every encoder stays within its bound: the output with a capacity of exactly
// the bound equals the output with ample room, on random and adversarial data.
TEST(MimeCodec, EncodersStayWithinTheirBounds)
{
    std::mt19937 rng(12345);
    const std::string alphabet = std::string("a b\t\r\n.=?_\x80\xFF") + "xyz";
    std::vector<std::string> inputs = {
        "", " ", "\r\n.\r\n", std::string(300, ' '), std::string(300, '='), std::string(300, '\xE9'),
        "a" + std::string(200, ' ') + "b", Repeat("x ", 200), Repeat("\r\n.", 50),
    };
    for (int i = 0; i < 300; ++i) {
        std::string s(size_t(rng() % 400), ' ');
        for (char& c : s)
            c = alphabet[rng() % alphabet.size()];
        inputs.push_back(s);
    }
    for (const std::string& in : inputs) {
        std::vector<std::unique_ptr<CMimeCodeBase>> codecs;
        codecs.emplace_back(new CMimeCode7bit);
        codecs.emplace_back(new CMimeCodeQP);
        codecs.emplace_back(new CMimeCodeBase64(true));
        codecs.emplace_back(new CMimeCodeBase64(false));
        for (const char* cs : {"utf-8", "x", "a-charset-of-sixty-three-bytes-which-is-just-short-enough-ok"}) {
            for (int letter : {'B', 'Q'}) {
                CMimeEncodedWord* p = new CMimeEncodedWord;
                p->SetCharset(cs);
                p->SetEncoding(letter);
                codecs.emplace_back(p);
            }
        }
        for (auto& codec : codecs) {
            codec->SetSource(reinterpret_cast<const uint8_t*>(in.data()), int32_t(in.size()), true);
            const int32_t nBound = codec->MaxOutputSize();
            const std::string exact = Convert(*codec, in, true, nBound);
            const std::string ample = Convert(*codec, in, true, nBound * 2 + 64);
            EXPECT_EQ(exact, ample) << "bound " << nBound << " for [" << in << "]";
        }
    }
}

TEST(MimeCodec, RoundTrips)
{
    std::mt19937 rng(777);
    for (int i = 0; i < 200; ++i) {
        std::string s(size_t(rng() % 500), ' ');
        // Random bytes, and lines of dashes, spaces and breaks.
        const std::string dashes = "-- \r\nab";
        for (char& c : s)
            c = i % 2 ? char(rng()) : dashes[rng() % dashes.size()];
        CMimeCodeBase64 b64;
        const std::string enc = Convert(b64, s, true);
        EXPECT_EQ(Convert(b64, enc, false), s);
        CMimeCodeQP qp;
        const std::string qenc = Convert(qp, s, true);
        // Every encoded line holds at most 76 characters, a soft break's "="
        // included, and none begins with "--".
        for (size_t j = 0; j <= qenc.size();) {
            size_t e = std::min(qenc.find('\n', j), qenc.size());
            const size_t nLine = e - j - (e > j && qenc[e - 1] == '\r' ? 1 : 0);
            EXPECT_LE(nLine, 76u) << qenc.substr(j, nLine);
            EXPECT_NE(qenc.compare(j, 2, "--"), 0) << qenc.substr(j, nLine);
            j = e + 1;
        }
        EXPECT_EQ(Convert(qp, qenc, false), s);
    }
}
