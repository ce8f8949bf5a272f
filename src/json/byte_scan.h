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

/// Whether [p, end) holds a \u escape of a UTF-16 surrogate (D800 to DFFF),
/// paired or not; also true, now and then, for an escaped backslash followed
/// by such text.
inline bool holds_surrogate_escape(char const* p, char const* end) {
    auto at = [&](char const* b) {
        if (end - b < 4 || b[1] != 'u' || (b[2] != 'd' && b[2] != 'D')) return false;
        char const c = b[3];
        return (c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
#if defined(__SSE2__)
    __m128i const backslash = _mm_set1_epi8('\\');
    for (; end - p >= 16; p += 16) {
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)), backslash)));
        for (; mask; mask &= mask - 1)
            if (at(p + __builtin_ctz(mask))) return true;
    }
#endif
    for (; p != end; ++p)
        if (*p == '\\' && at(p)) return true;
    return false;
}

}  // namespace ravel::json
