#include "scan/MailWriteBack.h"

#include <cstring>
#include <memory>

#include "scan/MailLoad.h"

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
    bool lineStart = true;
    for (size_t i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (!(lineStart && c == '.')) text += c;
        lineStart = c == '\n';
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
    size_t dots = 0;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && c == '.') ++dots;
        lineStart = c == '\n';
    }
    out.reserve(text.size() + dots + 5);
    lineStart = true;
    for (char c : text) {
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = c == '\n';
    }
    // The end line's CR LF ends the last line when it has none of its own.
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    out += kEndLine + 2;
    return written;
}

bool ParseMailFile(const wchar_t* path, CMimeMessage& message) {
    char* data = nullptr;
    int32_t size = 0;
    if (!ReadWholeFile(path, &data, &size)) return false;
    std::unique_ptr<char[]> bytes(data);
    const std::string text = MailTextOfFile(bytes.get(), size_t(size));
    bytes.reset();
    return message.Parse(text.c_str(), int32_t(text.size())) >= 0;
}
