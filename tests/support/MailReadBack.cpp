#include "tests/support/MailReadBack.h"

#include "mime/MimeBody.h"

namespace fakehost {

int CountEndLines(const std::string& file) {
    int n = file.compare(0, 3, ".\r\n") == 0 ? 1 : 0;
    for (size_t i = file.find("\r\n.\r\n"); i != std::string::npos; i = file.find("\r\n.\r\n", i + 1)) ++n;
    return n;
}

std::vector<std::string> RecipientLeaves(const std::string& file) {
    std::string text = file;
    if (text.size() >= 5 && text.compare(text.size() - 5, 5, "\r\n.\r\n") == 0) text.resize(text.size() - 3);
    // A line that starts with "." travelled with one more in front.
    std::string message;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text[start] == '.') ++start;
        message.append(text, start, end - start);
        start = end;
    }
    CMimeMessage m;
    m.Parse(message.data(), static_cast<int32_t>(message.size()));
    std::vector<std::string> out;
    std::vector<CMimeBody*> stack = {&m};
    while (!stack.empty()) {
        CMimeBody* b = stack.back();
        stack.pop_back();
        if (b->m_listParts.empty()) {
            std::string t;
            b->GetContentText(t);
            out.push_back(t);
        }
        for (auto it = b->m_listParts.rbegin(); it != b->m_listParts.rend(); ++it) stack.push_back(*it);
    }
    return out;
}

}  // namespace fakehost
