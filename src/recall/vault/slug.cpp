/*
 * Builds a slug in one pass over the bytes, holding back a hyphen until another letter or digit
 * follows.
 */
#include "recall/vault/slug.h"

namespace ravel::recall {

std::string slugify(std::string_view text) {
    std::string out;
    bool separator = false;
    for (unsigned char c : text) {
        bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool const digit = c >= '0' && c <= '9';
        if (letter || digit) {
            // Writing the hyphen this late merges runs and leaves none at either end.
            if (separator && !out.empty()) out += '-';
            separator = false;
            // Setting bit 0x20 lowers an ASCII letter: 'H' 0x48 becomes 'h' 0x68.
            out += letter ? static_cast<char>(c | 0x20) : static_cast<char>(c);
        } else if ((c & 0xC0) != 0x80) {
            // Any other character (a multi-byte one counts once) separates.
            separator = true;
        }
    }
    return out;
}

}  // namespace ravel::recall
