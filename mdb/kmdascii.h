// A word-at-a-time scan for the ASCII prefix of UTF-16 text: keys and names
// are nearly always ASCII, and they are checked and converted on every
// read and write.
#pragma once

#include <QChar>
#include <cstdint>
#include <cstring>

// How many of the `n` characters at `p` are below 0x80 before the first
// that is not (n when all are).
inline int kmdAsciiPrefix(const QChar* p, int n)
{
    constexpr uint64_t kHigh = 0xFF80FF80FF80FF80ULL;  // bits set only above 0x7F
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t words[2];
        std::memcpy(words, p + i, sizeof words);
        if ((words[0] | words[1]) & kHigh)
            break;
    }
    for (; i + 4 <= n; i += 4) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if (word & kHigh)
            break;
    }
    while (i < n && p[i].unicode() < 0x80)
        ++i;
    return i;
}
