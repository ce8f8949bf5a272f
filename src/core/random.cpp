/*
 * Draws bytes from the kernel and maps them to letters and digits by rejection; UUIDs come from
 * libuuid instead.
 */
#include "core/random.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <stdexcept>

namespace ravel {

std::vector<unsigned char> random_bytes(std::size_t n) {
    std::vector<unsigned char> out(n);
    std::size_t got = 0;
    while (got < n) {
        // The kernel may hand over fewer bytes than asked, so each call continues at the first
        // unfilled byte.
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");  // the kernel always has entropy here
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

std::string random_alnum(std::size_t n) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        // Rejected bytes can leave a round short, so another n are drawn; surplus ones are
        // dropped.
        for (unsigned char b : random_bytes(n)) {
            if (b >= 248) continue;  // 248 = 62 * 4: keep the choice uniform
            out += kAlphabet[b % 62];
            if (out.size() == n) break;
        }
    }
    return out;
}

std::string uuid_v4() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters of text plus the closing NUL.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

std::string uuid_v4_simple() {
    std::string s = uuid_v4();
    std::string out;
    for (char c : s)
        if (c != '-') out += c;
    return out;
}

}  // namespace ravel
