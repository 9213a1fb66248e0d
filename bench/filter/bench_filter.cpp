// bench_filter <corpus folder> [MiB]: the text parts of the corpus mails,
// as UTF-16, repeated to 16 MiB (or the given size); keyword sets of 10, 31,
// 100 and 1,000 words of that text (every fourth one altered so that it does
// not occur). For each set: the literal matcher and a plain Aho-Corasick
// automaton, the expression matcher and std::wregex (on pieces of at most
// 2,000 units, since its recursion per character overflows the stack on
// longer ones), in MiB/s of UTF-16 text, with the ratios.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

std::wstring ToWide(const std::string& bytes) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), (int)bytes.size(), nullptr, 0);
    UINT cp = n > 0 ? CP_UTF8 : 28591;
    n = MultiByteToWideChar(cp, 0, bytes.data(), (int)bytes.size(), nullptr, 0);
    std::wstring w(n, L'\0');
    if (n) MultiByteToWideChar(cp, 0, bytes.data(), (int)bytes.size(), &w[0], n);
    return w;
}

void CollectText(CMimeBody* body, std::wstring& out) {
    if (!body->m_listParts.empty()) {
        for (CMimeBody* p : body->m_listParts) CollectText(p, out);
        return;
    }
    if (body->GetMediaTypeIndex() != MIME_TYPE_TEXT || body->m_nContentSize <= 0) return;
    std::string t;
    body->GetContentText(t);
    out += ToWide(t);
    out += L"\r\n";
}

std::wstring CorpusText(const std::wstring& folder) {
    std::wstring text;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return text;
    do {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        std::wstring name = fd.cFileName;
        if (name.size() > 3 && name.substr(name.size() - 3) == L".md") continue;
        FILE* f = _wfopen((folder + L"\\" + name).c_str(), L"rb");
        if (!f) continue;
        std::string data;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        fclose(f);
        CMimeMessage m;
        m.Parse(data.c_str(), (int32_t)data.size());
        CollectText(&m, text);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return text;
}

// Distinct words of 4 to 12 letters, in order of first appearance.
std::vector<std::wstring> Words(const std::wstring& text) {
    std::vector<std::wstring> out;
    std::set<std::wstring> seen;
    std::wstring w;
    for (wchar_t c : text) {
        if (iswalpha(c)) {
            w += c;
            continue;
        }
        if (w.size() >= 4 && w.size() <= 12 && seen.insert(w).second) out.push_back(w);
        w.clear();
    }
    return out;
}

// A plain Aho-Corasick automaton: units mapped to classes, a full DFA table,
// a count of the keywords that end at each state.
class AhoCorasick {
public:
    explicit AhoCorasick(const std::vector<std::wstring>& keywords) : m_Class(65536, 0) {
        for (const auto& k : keywords)
            for (wchar_t c : k)
                if (!m_Class[(uint16_t)c]) m_Class[(uint16_t)c] = ++m_nClasses;
        const int width = m_nClasses + 1;
        std::vector<std::map<int, int>> trie(1);
        std::vector<int> out(1, 0);
        for (const auto& k : keywords) {
            int s = 0;
            for (wchar_t c : k) {
                int cls = m_Class[(uint16_t)c];
                auto it = trie[s].find(cls);
                if (it == trie[s].end()) {
                    trie[s][cls] = (int)trie.size();
                    s = (int)trie.size();
                    trie.emplace_back();
                    out.push_back(0);
                } else {
                    s = it->second;
                }
            }
            ++out[s];
        }
        m_Table.assign(trie.size() * width, 0);
        m_Out = out;
        std::vector<int> fail(trie.size(), 0), queue;
        for (int c = 0; c < width; ++c) {
            auto it = trie[0].find(c);
            if (it != trie[0].end()) {
                m_Table[c] = it->second;
                queue.push_back(it->second);
            }
        }
        for (size_t q = 0; q < queue.size(); ++q) {
            int s = queue[q];
            m_Out[s] += m_Out[fail[s]];
            for (int c = 0; c < width; ++c) {
                auto it = trie[s].find(c);
                if (it != trie[s].end()) {
                    fail[it->second] = m_Table[fail[s] * width + c];
                    m_Table[s * width + c] = it->second;
                    queue.push_back(it->second);
                } else {
                    m_Table[s * width + c] = m_Table[fail[s] * width + c];
                }
            }
        }
        m_nWidth = width;
    }
    uint64_t Count(const wchar_t* text, size_t n) const {
        uint64_t hits = 0;
        int s = 0;
        for (size_t i = 0; i < n; ++i) {
            s = m_Table[s * m_nWidth + m_Class[(uint16_t)text[i]]];
            hits += m_Out[s];
        }
        return hits;
    }
private:
    std::vector<int> m_Class;
    int m_nClasses = 0;
    int m_nWidth = 1;
    std::vector<int> m_Table;
    std::vector<int> m_Out;
};

uint64_t Sum(const std::vector<uint32_t>& v) {
    uint64_t s = 0;
    for (uint32_t x : v) s += x;
    return s;
}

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

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        printf("usage: bench_filter <corpus folder> [MiB]\n");
        return 2;
    }
    const double mib = argc > 2 ? _wtof(argv[2]) : 16.0;
    const std::wstring corpus = CorpusText(argv[1]);
    if (corpus.empty()) {
        printf("no text in %ls\n", argv[1]);
        return 1;
    }
    std::wstring text;
    const size_t units = (size_t)(mib * 1024 * 1024 / 2);
    while (text.size() < units) text += corpus;
    text.resize(units);
    const double size = text.size() * 2.0 / (1024 * 1024);
    const std::vector<std::wstring> words = Words(corpus);
    printf("text: %.1f MiB of UTF-16 (%zu units of corpus text, repeated); %zu distinct words\n", size,
           corpus.size(), words.size());
    printf("%-9s %-10s %10s %12s %8s\n", "keywords", "matcher", "MiB/s", "hits", "ratio");

    for (size_t count : {10, 31, 100, 1000}) {
        std::vector<std::wstring> keywords;
        for (size_t i = 0; i < count; ++i) {
            std::wstring w = words[(i * 7919) % words.size()];
            if (i % 4 == 3) w += L"zq";  // one in four does not occur
            keywords.push_back(w);
        }
        AhoCorasick ac(keywords);
        CQuickMatchString quick;
        CRegexMatchStringsEx regex;
        for (const auto& k : keywords) {
            quick.AddKeyword(k.c_str(), 1);
            regex.AddKeyword(k.c_str(), 1);
        }
        double t = Now();
        const uint64_t acHits = ac.Count(text.c_str(), text.size());
        const double acRate = size / (Now() - t);
        t = Now();
        quick.Match(text.c_str(), nullptr, 0);
        const double quickRate = size / (Now() - t);
        std::wstring masked;
        t = Now();
        quick.ResetResults();
        quick.Match(text.c_str(), &masked, 0);
        const double quickOutRate = size / (Now() - t);
        printf("%-9zu %-10s %10.1f %12llu\n", count, "automaton", acRate, (unsigned long long)acHits);
        printf("%-9zu %-10s %10.1f %12llu %7.2fx\n", count, "quick", quickRate, (unsigned long long)Sum(quick.m_Hits),
               quickRate / acRate);
        printf("%-9zu %-10s %10.1f %12s %7.2fx\n", count, "quick+out", quickOutRate, "", quickOutRate / acRate);

        t = Now();
        regex.Match(text.c_str(), nullptr, 0);
        const double regexRate = size / (Now() - t);
        const uint64_t regexHits = Sum(regex.m_Hits);
        printf("%-9zu %-10s %10.1f %12llu\n", count, "regex", regexRate, (unsigned long long)regexHits);
        if (count <= 31) {
            // std::wregex, one expression of the same groups, on the first
            // MiB in pieces it survives.
            std::wstring pattern;
            for (const auto& k : keywords) pattern += (pattern.empty() ? L"(" : L"|(") + k + L")";
            std::wregex re(pattern, std::regex::ECMAScript);
            const std::wstring part = text.substr(0, std::min(text.size(), (size_t)512 * 1024));
            uint64_t stdHits = 0;
            t = Now();
            for (auto [s, e] : Pieces(part, 2000)) {
                auto it = std::wsregex_iterator(part.begin() + s, part.begin() + e, re);
                for (; it != std::wsregex_iterator(); ++it) ++stdHits;
            }
            const double stdRate = part.size() * 2.0 / (1024 * 1024) / (Now() - t);
            printf("%-9zu %-10s %10.2f %12llu   (first %.1f MiB, in pieces of 2,000 units)\n", count, "std::wregex",
                   stdRate, (unsigned long long)stdHits, part.size() * 2.0 / (1024 * 1024));
            printf("%-9zu %-10s %10s %12s %7.1fx\n", count, "regex/std", "", "", regexRate / stdRate);
        }
    }
    return 0;
}
