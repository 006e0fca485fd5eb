// Splits one fuzz input into typed values. Numbers are taken from the end of
// the input and strings from its front, the way libFuzzer's own data
// provider does, so that inputs found by libFuzzer mean the same here and a
// corpus replays the same operations in a build without clang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

class KccFuzzData {
public:
    KccFuzzData(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    size_t remaining_bytes() const { return m_size; }

    // An integer in [min, max] built from up to sizeof(T) bytes read from
    // the end, most significant first; min when the input is used up.
    template <typename T>
    T ConsumeIntegralInRange(T min, T max)
    {
        static_assert(std::is_integral<T>::value, "integral type only");
        if (min > max)
            return min;
        const uint64_t range = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
        uint64_t result = 0;
        size_t bits = 0;
        while (bits < sizeof(T) * 8 && (range >> bits) > 0 && m_size > 0) {
            --m_size;
            result = (result << 8) | m_data[m_size];
            bits += 8;
        }
        if (range != std::numeric_limits<uint64_t>::max())
            result = result % (range + 1);
        return static_cast<T>(static_cast<uint64_t>(min) + result);
    }

    template <typename T>
    T ConsumeIntegral()
    {
        return ConsumeIntegralInRange(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }

    bool ConsumeBool() { return (ConsumeIntegral<uint8_t>() & 1) != 0; }

    // Up to maxLength bytes from the front. A backslash escapes the next
    // byte; a backslash followed by anything but a backslash ends the string.
    std::string ConsumeRandomLengthString(size_t maxLength)
    {
        std::string out;
        while (out.size() < maxLength && m_size > 0) {
            char c = static_cast<char>(*m_data);
            ++m_data;
            --m_size;
            if (c == '\\' && m_size > 0) {
                c = static_cast<char>(*m_data);
                ++m_data;
                --m_size;
                if (c != '\\')
                    break;
            }
            out += c;
        }
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};
