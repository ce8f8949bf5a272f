// Scans of JSON text for the bytes its reader or writer must look at one by
// one, sixteen bytes at a time where the processor allows.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ravel::json {

/// The first byte in [p, end) that is '"', '\\' or a control character (with
/// non_ascii, or 0x80 and above); end when there is none.
inline char const* next_special_byte(char const* p, char const* end, bool non_ascii) {
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const space = _mm_set1_epi8(0x20);
    __m128i const last_control = _mm_set1_epi8(0x1f);
    while (end - p >= 16) {
        __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        // Compared as signed bytes, 0x80 and above are below the space too.
        hit = _mm_or_si128(hit, non_ascii ? _mm_cmplt_epi8(v, space)
                                          : _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
        if (int const mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    for (; p != end; ++p) {
        auto const c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || (non_ascii && c >= 0x80)) return p;
    }
    return end;
}

}  // namespace ravel::json
