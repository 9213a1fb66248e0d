// Splits a fuzz input into keywords and a text for the matcher targets.
// Byte 0: bit 0 markup, bit 1 output, bits 2-6 the keyword count (1-31);
// byte 1: seeds the keywords' flags. The rest: keywords separated by NUL
// bytes, then the text. Each byte is one UTF-16 unit, except that 0xFE and
// 0xFF stand for a high surrogate and 0xFFFF, so that tags and keywords are
// easy to reach from ASCII seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter/FilterText.h"

struct CFilterFuzzInput {
    CFilterFuzzInput(const uint8_t* data, size_t size) {
        if (size < 2) return;
        markup = data[0] & 1;
        output = (data[0] & 2) != 0;
        const size_t count = ((data[0] >> 2) & 31) % 31 + 1;
        uint32_t seed = data[1];
        QlWString current;
        for (size_t i = 2; i < size; ++i) {
            if (data[i] == 0 && keywords.size() < count) {
                keywords.push_back(current);
                flags.push_back((seed + 3 * static_cast<uint32_t>(keywords.size())) % 8);
                current.clear();
                continue;
            }
            current += Unit(data[i]);
        }
        text = current;
    }
    static QlWChar Unit(uint8_t b) {
        if (b == 0xFE) return static_cast<QlWChar>(0xD83D);
        if (b == 0xFF) return static_cast<QlWChar>(0xFFFF);
        if (b == 0) return static_cast<QlWChar>(' ');  // a NUL would end the text
        return static_cast<QlWChar>(b);
    }

    uint32_t markup = 0;
    bool output = false;
    std::vector<QlWString> keywords;
    std::vector<uint32_t> flags;
    QlWString text;
};
