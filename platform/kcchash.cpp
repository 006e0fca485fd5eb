#include "kcchash.h"

#include <nmmintrin.h>
#include <QRandomGenerator>
#include <cstdint>

namespace {
// CRC-32C over the text's code units, eight bytes at a time: what Qt's
// string hash computes where the processor has SSE 4.2, without its call
// through the library and its feature check on every hash.
__attribute__((target("sse4.2"))) uint crcHash(const QChar* text, int n, uint seed)
{
    const char* p = reinterpret_cast<const char*>(text);
    size_t bytes = size_t(n) * sizeof(QChar);
    uint64_t h = seed;
    for (; bytes >= 8; bytes -= 8, p += 8) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        h = _mm_crc32_u64(h, w);
    }
    uint32_t h32 = uint32_t(h);
    if (bytes >= 4) {
        uint32_t w;
        std::memcpy(&w, p, sizeof w);
        h32 = _mm_crc32_u32(h32, w);
        p += 4;
        bytes -= 4;
    }
    if (bytes >= 2) {
        uint16_t w;
        std::memcpy(&w, p, sizeof w);
        h32 = _mm_crc32_u16(h32, w);
    }
    return h32;
}

struct Hasher {
    const uint seed = QRandomGenerator::system()->generate();
    const bool crc = __builtin_cpu_supports("sse4.2");
};
}  // namespace

uint kccHash(const QString& s)
{
    static const Hasher hasher;
    return hasher.crc ? crcHash(s.constData(), s.size(), hasher.seed) : qHash(s, hasher.seed);
}
