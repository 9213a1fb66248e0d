// bench_filter <corpus folder> [rounds]: the keyword matchers against
// engines built apart from them, on one mail-like text with hits.
//
// Text: the decoded text parts of the corpus mails as UTF-16, repeated to
// 1 MiB (524,288 units). Keywords: 31, 1,000 and 10,000 distinct words of 4
// to 12 letters of that text, spread over its frequency ranks (one in four
// altered so that it does not occur; beyond the text's own words, words
// with a number added). Each
// round measures every engine at every size in turn (rounds interleaved),
// and the figures are the median and the range of the rounds.
//
// Literal keywords: the quick matcher (the scan alone, and with the masked
// output) against a dense-table Aho-Corasick automaton written here: unit
// classes, premultiplied state ids, the states with an output numbered
// first, one table lookup per text unit, every occurrence listed through
// output links, and the same leftmost, earliest-added, non-overlapping hits
// chosen from them. Build time and memory of the quick matcher.
//
// Expressions: the same words as literal-led patterns "WORD\w*". The
// expression matcher against Boost.Regex used directly (one expression of
// 31 alternatives at a time, searched over the whole text) and std::wregex
// (the same expressions, on pieces of at most 2,000 units cut after a line
// end, since its recursion overflows the stack on long texts under Wine;
// 31 patterns only: at 1,000 it takes minutes a round).
//
// Every engine's hit count is printed, and any difference from the
// reference engine of its kind is flagged.
#include <boost/regex.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "filter/MatchStrings.h"
#include "mime/MimeBody.h"

using namespace match_strings_ex;

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// UTF-8 when it is valid, else Latin-1.
QlWString Decode(const std::string& b) {
    QlWString out;
    size_t i = 0;
    bool ok = true;
    while (i < b.size() && ok) {
        const unsigned char c = b[i];
        uint32_t cp = c;
        size_t n = 0;
        if (c >= 0xF0) cp = c & 7, n = 3;
        else if (c >= 0xE0) cp = c & 15, n = 2;
        else if (c >= 0xC0) cp = c & 31, n = 1;
        else if (c >= 0x80) ok = false;
        for (size_t j = 1; j <= n && ok; ++j) {
            if (i + j >= b.size() || (static_cast<unsigned char>(b[i + j]) & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (b[i + j] & 0x3F);
        }
        if (!ok) break;
        i += n + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<QlWChar>(0xD800 + (cp >> 10));
            out += static_cast<QlWChar>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<QlWChar>(cp);
        }
    }
    if (ok) return out;
    out.clear();
    for (unsigned char c : b) out += static_cast<QlWChar>(c);
    return out;
}

void CollectText(CMimeBody* body, QlWString& out) {
    if (!body->m_listParts.empty()) {
        for (CMimeBody* p : body->m_listParts) CollectText(p, out);
        return;
    }
    if (body->GetMediaTypeIndex() != MIME_TYPE_TEXT || body->m_nContentSize <= 0) return;
    std::string t;
    body->GetContentText(t);
    out += Decode(t);
    out += QLW("\r\n");
}

QlWString CorpusText(const std::string& folder) {
    QlWString text;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        CMimeMessage m;
        m.Parse(data.c_str(), static_cast<int32_t>(data.size()));
        CollectText(&m, text);
    }
    return text;
}

bool IsLetter(QlWChar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c < 0x250); }

// Distinct words of 4 to 12 letters, the most frequent first.
std::vector<QlWString> Words(const QlWString& text) {
    std::map<QlWString, size_t> count;
    QlWString w;
    for (QlWChar c : text) {
        if (IsLetter(c)) {
            w += c;
            continue;
        }
        if (w.size() >= 4 && w.size() <= 12) ++count[w];
        w.clear();
    }
    std::vector<std::pair<size_t, QlWString>> byCount;
    for (const auto& e : count) byCount.push_back({e.second, e.first});
    std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<QlWString> out;
    for (const auto& e : byCount) out.push_back(e.second);
    return out;
}

// `count` keywords: words spread over the frequency ranks (common and rare
// ones), one in four altered so that it does not occur; once the text's
// words are used up, words with a number added (which do not occur).
std::vector<QlWString> Keywords(const std::vector<QlWString>& words, size_t count) {
    std::vector<QlWString> out;
    std::set<QlWString> seen;
    const size_t step = std::max<size_t>(1, words.size() / std::min(count, words.size()));
    for (size_t i = 0; out.size() < count; ++i) {
        const size_t pass = i / words.size();
        QlWString w = words[(i * step + pass) % words.size()];
        if (pass > 0)
            for (char c : std::to_string(pass)) w += static_cast<QlWChar>(c);
        if (out.size() % 4 == 3) w += QLW("zq");
        if (seen.insert(w).second) out.push_back(w);
    }
    return out;
}

// The anchor: a dense-table Aho-Corasick automaton, all occurrences through
// output links, and from them the leftmost (then earliest-added),
// non-overlapping hits. Independent of the matcher's code.
class DenseAhoCorasick {
public:
    explicit DenseAhoCorasick(const std::vector<QlWString>& keywords) : m_Class(65536, 0) {
        int classes = 0;
        for (const auto& k : keywords)
            for (QlWChar c : k)
                if (!m_Class[static_cast<uint16_t>(c)]) m_Class[static_cast<uint16_t>(c)] = ++classes;
        m_nShift = 0;
        while ((1 << m_nShift) < classes + 1) ++m_nShift;
        const int width = 1 << m_nShift;
        // Trie with dense rows (-1: no edge).
        std::vector<int> rows(width, -1), own(1, -1), len(1, 0);
        for (size_t k = 0; k < keywords.size(); ++k) {
            int s = 0;
            for (QlWChar c : keywords[k]) {
                int& t = rows[static_cast<size_t>(s) * width + m_Class[static_cast<uint16_t>(c)]];
                if (t < 0) {
                    t = static_cast<int>(own.size());
                    own.push_back(-1);
                    len.push_back(len[s] + 1);
                    rows.resize(rows.size() + width, -1);
                    s = static_cast<int>(own.size()) - 1;
                } else {
                    s = t;
                }
            }
            if (own[s] < 0) own[s] = static_cast<int>(k);
            m_nMaxLen = std::max(m_nMaxLen, keywords[k].size());
        }
        const size_t states = own.size();
        std::vector<int> fail(states, 0), link(states, -1), order(1, 0);
        for (size_t q = 0; q < order.size(); ++q) {
            const int s = order[q];
            for (int c = 0; c < width; ++c) {
                int& t = rows[static_cast<size_t>(s) * width + c];
                if (t >= 0) {
                    const int f = s == 0 ? 0 : rows[static_cast<size_t>(fail[s]) * width + c];
                    fail[t] = f;
                    link[t] = own[f] >= 0 ? f : link[f];
                    order.push_back(t);
                } else {
                    t = s == 0 ? 0 : rows[static_cast<size_t>(fail[s]) * width + c];
                }
            }
        }
        // Renumbered: states with an output (own or through a link) first.
        std::vector<int> id(states);
        int next = 0;
        for (size_t s = 0; s < states; ++s)
            if (own[s] >= 0 || link[s] >= 0) id[s] = next++;
        m_nOutLimit = static_cast<uint32_t>(next) << m_nShift;
        for (size_t s = 0; s < states; ++s)
            if (own[s] < 0 && link[s] < 0) id[s] = next++;
        m_nRoot = static_cast<uint32_t>(id[0]) << m_nShift;
        m_Table.resize(states * width);
        m_Outputs.resize(static_cast<size_t>(m_nOutLimit >> m_nShift));
        for (size_t s = 0; s < states; ++s) {
            for (int c = 0; c < width; ++c)
                m_Table[(static_cast<size_t>(id[s]) << m_nShift) + c] =
                    static_cast<uint32_t>(id[rows[s * width + c]]) << m_nShift;
            if (own[s] < 0 && link[s] < 0) continue;
            auto& outs = m_Outputs[id[s]];
            for (int t = own[s] >= 0 ? static_cast<int>(s) : link[s]; t >= 0; t = link[t])
                outs.push_back({static_cast<uint32_t>(len[t]), static_cast<uint32_t>(own[t])});
        }
    }
    uint64_t Count(const QlWChar* text, size_t n) const {
        uint64_t hits = 0;
        size_t p = 0;
        while (p < n) {
            uint32_t s = m_nRoot;
            size_t bestStart = SIZE_MAX, bestLen = 0;
            uint32_t bestKeyword = 0;
            for (size_t i = p; i < n; ++i) {
                s = m_Table[s + m_Class[static_cast<uint16_t>(text[i])]];
                if (s < m_nOutLimit)
                    for (const Output& o : m_Outputs[s >> m_nShift]) {
                        const size_t at = i + 1 - o.len;
                        if (at < bestStart || (at == bestStart && o.keyword < bestKeyword)) {
                            bestStart = at;
                            bestLen = o.len;
                            bestKeyword = o.keyword;
                        }
                    }
                // No later occurrence can start at or before the best.
                if (bestStart != SIZE_MAX && i + 2 > bestStart + m_nMaxLen) break;
            }
            if (bestStart == SIZE_MAX) break;
            ++hits;
            p = bestStart + bestLen;
        }
        return hits;
    }
    size_t Bytes() const { return m_Table.size() * 4 + m_Class.size() * 4; }

private:
    struct Output {
        uint32_t len, keyword;
    };
    std::vector<uint32_t> m_Class;
    int m_nShift = 0;
    uint32_t m_nRoot = 0, m_nOutLimit = 0;
    size_t m_nMaxLen = 0;
    std::vector<uint32_t> m_Table;
    std::vector<std::vector<Output>> m_Outputs;
};

uint64_t Sum(const std::vector<uint32_t>& v) {
    uint64_t s = 0;
    for (uint32_t x : v) s += x;
    return s;
}

std::wstring Wide(const QlWString& s) { return std::wstring(s.begin(), s.end()); }

// Pieces of at most `limit` units, cut after a line end where there is one.
std::vector<std::pair<size_t, size_t>> Pieces(const std::wstring& text, size_t limit) {
    std::vector<std::pair<size_t, size_t>> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(text.size(), start + limit);
        if (end < text.size()) {
            size_t nl = text.rfind(L'\n', end - 1);
            if (nl != std::wstring::npos && nl > start) end = nl + 1;
        }
        out.push_back({start, end});
        start = end;
    }
    return out;
}

std::vector<std::wstring> Joined(const std::vector<QlWString>& patterns) {
    std::vector<std::wstring> out;
    for (size_t i = 0; i < patterns.size(); ++i) {
        if (i % 31 == 0) out.emplace_back();
        out.back() += (out.back().empty() ? L"(" : L"|(") + Wide(patterns[i]) + L")";
    }
    return out;
}

struct Sample {
    std::vector<double> rates;  // MiB/s, one per round
    std::vector<double> extra;  // build ms, one per round
    uint64_t hits = 0;
    bool differs = false;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string Range(const std::vector<double>& v, const char* fmt) {
    if (v.empty()) return "-";
    char b[96];
    const auto mm = std::minmax_element(v.begin(), v.end());
    std::string f = std::string(fmt) + " (" + fmt + " - " + fmt + ")";
    snprintf(b, sizeof b, f.c_str(), Median(v), *mm.first, *mm.second);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        printf("usage: bench_filter <corpus folder> [rounds]\n");
        return 2;
    }
    const int rounds = argc > 2 ? atoi(argv[2]) : 3;
    const QlWString corpus = CorpusText(argv[1]);
    if (corpus.empty()) {
        printf("no text in %s\n", argv[1]);
        return 1;
    }
    QlWString text;
    const size_t units = 512 * 1024;
    while (text.size() < units) text += corpus;
    text.resize(units);
    const double mib = text.size() * 2.0 / (1024 * 1024);
    const std::wstring wtext = Wide(text);
    const std::vector<QlWString> words = Words(text);
    printf("text: %.1f MiB of UTF-16 (%zu units of corpus text, repeated); %zu distinct words; %d rounds\n\n", mib,
           corpus.size(), words.size(), rounds);

    // The same text as HTML: each line a paragraph, every seventh word in a
    // span, "&", "<" and ">" as references.
    QlWString html = QLW("<html><body><p>");
    {
        size_t spaces = 0;
        bool open = false;
        for (QlWChar c : text) {
            if (c == QLW('\n')) {
                if (open) html += QLW("</span>");
                open = false;
                html += QLW("</p>\n<p>");
            } else if (c == QLW('&')) {
                html += QLW("&amp;");
            } else if (c == QLW('<')) {
                html += QLW("&lt;");
            } else if (c == QLW('>')) {
                html += QLW("&gt;");
            } else if (c == QLW(' ')) {
                if (open) html += QLW("</span>");
                html += c;
                open = ++spaces % 7 == 0;
                if (open) html += QLW("<span class=\"w\">");
            } else {
                html += c;
            }
        }
        if (open) html += QLW("</span>");
        html += QLW("</p></body></html>");
    }
    const double htmlMib = html.size() * 2.0 / (1024 * 1024);
    std::map<std::string, std::vector<double>> htmlRates;
    std::map<std::string, uint64_t> htmlHits;

    const std::vector<size_t> sizes = {31, 1000, 10000};
    std::map<std::string, Sample> results;  // "<size> <engine>"
    auto key = [](size_t n, const char* engine) { return std::to_string(n) + " " + engine; };
    auto record = [&](size_t n, const char* engine, double seconds, uint64_t hits, const char* reference) {
        Sample& s = results[key(n, engine)];
        s.rates.push_back(mib / seconds);
        s.hits = hits;
        if (reference && results.count(key(n, reference)) && results[key(n, reference)].hits != hits) s.differs = true;
    };

    for (int round = 0; round < rounds; ++round) {
        for (size_t n : sizes) {
            const std::vector<QlWString> keywords = Keywords(words, n);
            // Literal keywords.
            double t = Now();
            DenseAhoCorasick ac(keywords);
            results[key(n, "anchor build")].extra.push_back((Now() - t) * 1000);
            t = Now();
            const uint64_t acHits = ac.Count(text.c_str(), text.size());
            record(n, "Aho-Corasick (bench)", Now() - t, acHits, nullptr);

            CQuickMatchString quick;
            t = Now();
            for (const auto& k : keywords) quick.AddKeyword(k.c_str(), 1);
            quick.Prepare();
            results[key(n, "quick build")].extra.push_back((Now() - t) * 1000);
            results[key(n, "quick memory")].extra.assign(1, quick.MemoryBytes() / 1048576.0);
            results[key(n, "anchor memory")].extra.assign(1, ac.Bytes() / 1048576.0);
            t = Now();
            quick.Match(text.c_str(), nullptr, 0);
            record(n, "quick matcher", Now() - t, Sum(quick.m_Hits), "Aho-Corasick (bench)");
            QlWString masked;
            quick.ResetResults();
            t = Now();
            quick.Match(text.c_str(), &masked, 0);
            record(n, "quick matcher, output", Now() - t, Sum(quick.m_Hits), "Aho-Corasick (bench)");

            if (n != 10000) {
                // HTML with an output: the markup rules on the source, and
                // the displayed view (built, searched, masks written back).
                const std::string tag = std::to_string(n);
                for (int way = 0; way < 2; ++way) {
                    QlWString out;
                    quick.ResetResults();
                    t = Now();
                    if (way == 0)
                        quick.Match(html.c_str(), &out, 1);
                    else
                        quick.MatchDisplayed(html.c_str(), &out, 1);
                    const std::string k = tag + (way == 0 ? " quick, Match" : " quick, MatchDisplayed");
                    htmlRates[k].push_back(htmlMib / (Now() - t));
                    htmlHits[k] = Sum(quick.m_Hits);
                }
            }

            // Literal-led expressions.
            std::vector<QlWString> patterns;
            for (const auto& k : keywords) patterns.push_back(k + QLW("\\w*"));
            const std::vector<std::wstring> joined = Joined(patterns);
            if (n <= 1000) {
                uint64_t boostHits = 0;
                t = Now();
                for (const std::wstring& p : joined) {
                    const boost::wregex re(p, boost::regex_constants::ECMAScript | boost::regex_constants::no_mod_m |
                                                  boost::regex_constants::no_mod_s);
                    boostHits += std::distance(
                        boost::wsregex_iterator(wtext.begin(), wtext.end(), re, boost::match_not_null),
                        boost::wsregex_iterator());
                }
                record(n, "Boost.Regex directly", Now() - t, boostHits, nullptr);
            }
            CRegexMatchStringsEx regex;
            t = Now();
            for (const auto& p : patterns) regex.AddKeyword(p.c_str(), 1);
            regex.Match(QLW(""), nullptr, 0);  // compiles
            results[key(n, "regex build")].extra.push_back((Now() - t) * 1000);
            regex.ResetResults();
            t = Now();
            regex.Match(text.c_str(), nullptr, 0);
            record(n, "regex matcher", Now() - t, Sum(regex.m_Hits), n <= 1000 ? "Boost.Regex directly" : nullptr);
            if (n == 31) {
                for (int way = 0; way < 2; ++way) {
                    QlWString out;
                    regex.ResetResults();
                    t = Now();
                    if (way == 0)
                        regex.Match(html.c_str(), &out, 1);
                    else
                        regex.MatchDisplayed(html.c_str(), &out, 1);
                    const std::string k = way == 0 ? "31 regex, Match" : "31 regex, MatchDisplayed";
                    htmlRates[k].push_back(htmlMib / (Now() - t));
                    htmlHits[k] = Sum(regex.m_Hits);
                }
                const std::wregex re(joined[0], std::regex::ECMAScript);
                uint64_t stdHits = 0;
                t = Now();
                for (auto [s, e] : Pieces(wtext, 2000))
                    stdHits += std::distance(std::wsregex_iterator(wtext.begin() + s, wtext.begin() + e, re),
                                             std::wsregex_iterator());
                record(n, "std::wregex", Now() - t, stdHits, "Boost.Regex directly");
            }
        }
    }

    printf("| keywords | engine | MiB/s, median (range) | hits | ratio to the anchor |\n|---:|---|---:|---:|---:|\n");
    for (size_t n : sizes) {
        for (const char* e : {"Aho-Corasick (bench)", "quick matcher", "quick matcher, output", "Boost.Regex directly",
                              "regex matcher", "std::wregex"}) {
            auto it = results.find(key(n, e));
            if (it == results.end()) continue;
            const bool regexKind = std::string(e).find("quick") == std::string::npos &&
                                   std::string(e).find("Aho") == std::string::npos;
            const char* anchor = regexKind ? "Boost.Regex directly" : "Aho-Corasick (bench)";
            std::string ratio = "-";
            if (results.count(key(n, anchor)) && std::string(e) != anchor) {
                char b[32];
                snprintf(b, sizeof b, "%.2fx", Median(it->second.rates) / Median(results[key(n, anchor)].rates));
                ratio = b;
            }
            printf("| %zu | %s | %s | %llu%s | %s |\n", n, e, Range(it->second.rates, "%.1f").c_str(),
                   static_cast<unsigned long long>(it->second.hits), it->second.differs ? " (DIFFERS)" : "",
                   ratio.c_str());
        }
    }
    printf("\n| keywords | quick build ms | quick memory MiB | anchor build ms | anchor memory MiB | regex build ms |\n"
           "|---:|---:|---:|---:|---:|---:|\n");
    for (size_t n : sizes)
        printf("| %zu | %s | %.1f | %s | %.1f | %s |\n", n, Range(results[key(n, "quick build")].extra, "%.1f").c_str(),
               results[key(n, "quick memory")].extra[0], Range(results[key(n, "anchor build")].extra, "%.1f").c_str(),
               results[key(n, "anchor memory")].extra[0], Range(results[key(n, "regex build")].extra, "%.1f").c_str());
    printf("\nHTML, %.1f MiB, output on: the markup rules on the source (Match) and the displayed view "
           "(MatchDisplayed)\n| keywords and matcher | Match MiB/s | hits | MatchDisplayed MiB/s | hits | view / source |\n"
           "|---|---:|---:|---:|---:|---:|\n", htmlMib);
    for (const char* k : {"31 quick", "1000 quick", "31 regex"}) {
        const std::string a = std::string(k) + ", Match", b = std::string(k) + ", MatchDisplayed";
        printf("| %s | %s | %llu | %s | %llu | %.2fx |\n", k, Range(htmlRates[a], "%.1f").c_str(),
               static_cast<unsigned long long>(htmlHits[a]), Range(htmlRates[b], "%.1f").c_str(),
               static_cast<unsigned long long>(htmlHits[b]), Median(htmlRates[b]) / Median(htmlRates[a]));
    }
    // Against the goals.
    auto med = [&](size_t n, const char* e) { return Median(results[key(n, e)].rates); };
    printf("\nquick / anchor: 31: %.2fx, 1,000: %.2fx (goal >= 1.0x); quick 10,000 / 31: %.2fx (goal >= 0.5x)\n",
           med(31, "quick matcher") / med(31, "Aho-Corasick (bench)"),
           med(1000, "quick matcher") / med(1000, "Aho-Corasick (bench)"),
           med(10000, "quick matcher") / med(31, "quick matcher"));
    printf("quick build at 10,000: %.1f ms (goal < 50 ms)\n", Median(results[key(10000, "quick build")].extra));
    printf("regex / std::wregex at 31: %.1fx (goal >= 20x); regex / Boost.Regex directly at 31: %.1fx (goal >= 5x)\n",
           med(31, "regex matcher") / med(31, "std::wregex"), med(31, "regex matcher") / med(31, "Boost.Regex directly"));
    return 0;
}
