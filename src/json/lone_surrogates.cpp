#include "json/lone_surrogates.h"

namespace ravel::json {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// The four hexadecimal digits of a "\u" escape at text[at]; nothing when they
// are not all there.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
    // The length test comes first, so the six characters read here and below are in bounds.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        char const c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

bool high_half(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_half(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> replace_lone_surrogates(std::string_view text) {
    std::optional<std::string> out;
    // Escapes are read in order, so the backslash of "\\" never starts one.
    for (std::size_t at = text.find('\\'); at != kNone; at = text.find('\\', at)) {
        auto const unit = escaped_unit(text, at);
        if (!unit) {
            at += 2;
            continue;
        }
        if (high_half(*unit)) {
            if (auto const next = escaped_unit(text, at + 6); next && low_half(*next)) {
                at += 12;
                continue;
            }
        }
        if (high_half(*unit) || low_half(*unit)) {
            if (!out) out.emplace(text);
            // Six characters replace six, so a position found in text also fits out.
            out->replace(at, 6, "\\ufffd");
        }
        at += 6;
    }
    return out;
}

// The result points into text or into storage, so both must outlive it; storage is untouched when
// nothing was replaced.
std::string_view lone_surrogates_replaced(std::string_view text, std::string& storage) {
    auto replaced = replace_lone_surrogates(text);
    if (!replaced) return text;
    storage = std::move(*replaced);
    return storage;
}

}  // namespace ravel::json
