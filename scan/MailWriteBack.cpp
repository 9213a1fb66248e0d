#include "scan/MailWriteBack.h"

#include <cstring>
#include <vector>

namespace {

const char kEndLine[] = "\r\n.\r\n";

}  // namespace

bool EndsWithEndLine(const char* bytes, int32_t size) {
    return bytes && size >= 5 && memcmp(bytes + size - 5, kEndLine, 5) == 0;
}

std::string MailTextOfFile(const char* bytes, size_t size) {
    // The line end in front of the end line ends the mail's last line.
    if (size >= 5 && memcmp(bytes + size - 5, kEndLine, 5) == 0)
        size -= 3;
    else if (size == 3 && memcmp(bytes, kEndLine + 2, 3) == 0)
        size = 0;
    std::string text;
    text.reserve(size);
    // A line ends with LF, with or without CR: the servers that end a line
    // at a bare LF read a "." there as the start of a line too.
    size_t from = size > 0 && bytes[0] == '.' ? 1 : 0;
    for (;;) {
        const void* lf = memchr(bytes + from, '\n', size - from);
        const size_t end = lf ? size_t(static_cast<const char*>(lf) - bytes) + 1 : size;
        text.append(bytes + from, end - from);
        if (end >= size) break;
        from = bytes[end] == '.' ? end + 1 : end;
    }
    return text;
}

int32_t SerializeMailFile(const CMimeMessage& message, std::string& out) {
    out.clear();
    const int32_t length = message.SerializedLength();
    if (length < 0 || length >= INT32_MAX - 1) return -1;
    std::string text(size_t(length) + 1, '\0');
    const int32_t written = message.Serialize(&text[0], length + 1);
    if (written < 0) return written;
    text.resize(size_t(written));
    // Every line that begins with "." gets one more in front.
    std::vector<size_t> dots;
    if (!text.empty() && text[0] == '.') dots.push_back(0);
    for (size_t at = text.find("\n."); at != std::string::npos; at = text.find("\n.", at + 2)) dots.push_back(at + 1);
    if (dots.empty()) {
        out.swap(text);
    } else {
        out.reserve(text.size() + dots.size() + 5);
        size_t from = 0;
        for (size_t at : dots) {
            out.append(text, from, at - from);
            out += '.';
            from = at;
        }
        out.append(text, from, std::string::npos);
    }
    // The end line's CR LF ends the last line when it has none of its own.
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    out += kEndLine + 2;
    return written;
}

bool ParseMailView(CMailFileView& view, CMimeMessage& message) {
    const char* bytes = view.Data();
    const size_t size = size_t(view.Size());
    size_t textSize = size;
    if (size >= 5 && memcmp(bytes + size - 5, kEndLine, 5) == 0)
        textSize = size - 3;
    else if (size == 3 && memcmp(bytes, kEndLine + 2, 3) == 0)
        textSize = 0;
    // Most mails have no line that begins with "." but the end line: their
    // text is the file's bytes, parsed where they lie.
    bool stuffed = textSize > 0 && bytes[0] == '.';
    for (const char* p = bytes; !stuffed && textSize > 1;) {
        p = static_cast<const char*>(memchr(p, '\n', textSize - 1 - size_t(p - bytes)));
        if (!p) break;
        stuffed = *++p == '.';
        if (size_t(p - bytes) >= textSize - 1) break;
    }
    int32_t parsed;
    if (!stuffed) {
        parsed = message.Parse(bytes, int32_t(textSize));
    } else {
        const std::string text = MailTextOfFile(bytes, size);
        view.Close();
        parsed = message.Parse(text.c_str(), int32_t(text.size()));
    }
    // The file is free for the write-back.
    view.Close();
    return parsed >= 0;
}

bool ParseMailFile(CMailFileView& view, const wchar_t* path, CMimeMessage& message) {
    return view.Open(path) && ParseMailView(view, message);
}
