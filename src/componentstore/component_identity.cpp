/*
 * Turns raw identity bytes into a family's identity name in two passes. The first pass finds the
 * end of the name and notes whether a byte beyond ASCII comes before it. That decides the second:
 * plain ASCII is lowered and widened in place, other text goes through the code page decoder. Both
 * passes end with a byte-wise loop, which does all the work where SSE2 is absent.
 */
#include "componentstore/component_identity.h"

#include "platform/code_page.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tw {

// Every ANSI code page holds ASCII as it is, so the usual all-ASCII text is lowered directly,
// sixteen bytes at a time where the processor can.
void IdentityName(QByteArrayView data, QString* text) {
    const char* bytes = data.constData();
    const qsizetype size = data.size();
    qsizetype end = 0;
    bool high = false;  // a byte beyond ASCII before the end
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(','), nul = _mm_setzero_si128();
    for (; end + 16 <= size; end += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + end));
        const unsigned stops = unsigned(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, nul))));
        const unsigned highs = unsigned(_mm_movemask_epi8(v));
        if (stops != 0) {
            // Bytes after the stop must not count as part of the name: with a comma at byte 5 the
            // mask is 31, which keeps bytes 0 to 4.
            const int at = __builtin_ctz(stops);
            high = high || (highs & ((1u << at) - 1)) != 0;
            end += at;
            break;
        }
        high = high || highs != 0;
    }
#endif
    // After a stop found above, this loop ends at once, since bytes[end] is that stop.
    for (; end < size && bytes[end] != ',' && bytes[end] != '\0'; ++end)
        high = high || static_cast<unsigned char>(bytes[end]) >= 0x80;
    if (high) {
        *text = platform::DecodeAnsi(QByteArrayView(bytes, end)).toLower();
        return;
    }
    text->resize(end);
    char16_t* out = reinterpret_cast<char16_t*>(text->data());
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i beforeA = _mm_set1_epi8('A' - 1), afterZ = _mm_set1_epi8('Z' + 1);
    const __m128i toLower = _mm_set1_epi8('a' - 'A');
    for (; i + 16 <= end; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        // The compares are signed and strict, hence the bounds one outside A to Z.
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, beforeA), _mm_cmplt_epi8(v, afterZ));
        v = _mm_add_epi8(v, _mm_and_si128(upper, toLower));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, nul));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(v, nul));
    }
#endif
    for (; i < end; ++i) {
        const char c = bytes[i];
        out[i] = char16_t(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
}

}  // namespace tw
