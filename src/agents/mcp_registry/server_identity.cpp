/*
 * Builds keys under which differently written configurations of a server compare equal, and the
 * text that describes it. URL keys and URL descriptions share one normaliser. Command keys drop
 * folders, package runners, versions and confirmation flags, while command descriptions keep every
 * argument. The prefixes "http:" and "stdio:" keep the two kinds of key apart.
 */
#include "agents/mcp_registry/server_identity.h"

#include <algorithm>

#include "core/text.h"

namespace ravel::agents::mcp_registry {

namespace {

// The URL without its "http:" prefix: base without trailing slashes, and the
// sorted query parts that carry no token.
std::string normalized_url(std::string_view url) {
    std::string_view base = url;
    std::optional<std::string_view> query;
    if (auto q = url.find('?'); q != std::string_view::npos) {
        base = url.substr(0, q);
        query = url.substr(q + 1);
    }
    std::vector<std::string> kept;
    if (query) {
        std::size_t start = 0;
        for (;;) {
            std::size_t amp = query->find('&', start);
            std::string_view part = query->substr(start, amp == std::string_view::npos ? std::string_view::npos
                                                                                       : amp - start);
            // Lower-casing serves only the comparison; a kept part retains its own case. A part
            // without "=" is compared whole, so a bare "token" is dropped too.
            std::string key = to_lower_ascii(part.substr(0, part.find('=')));
            if (key != "token" && key != "apikey" && key != "api_key" && key != "access_token")
                kept.emplace_back(part);
            if (amp == std::string_view::npos) break;
            start = amp + 1;
        }
    }
    std::sort(kept.begin(), kept.end());
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string out(base);
    if (!kept.empty()) {
        out += '?';
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (i) out += '&';
            out += kept[i];
        }
    }
    return out;
}

// The part of a command after its last "/" or "\".
std::string_view program_part(std::string_view command) {
    auto slash = command.find_last_of("/\\");
    return slash == std::string_view::npos ? command : command.substr(slash + 1);
}

}  // namespace

std::string http_identity(std::string_view url) { return "http:" + normalized_url(url); }

std::string normalize_package(std::string_view text) {
    auto slash = text.rfind('/');
    std::string_view part = slash == std::string_view::npos ? text : text.substr(slash + 1);
    auto at = part.rfind('@');
    if (at != std::string_view::npos && at > 0) part = part.substr(0, at);
    return std::string(part);
}

std::string stdio_identity(std::string_view command, std::vector<std::string> const& args) {
    std::string_view program = program_part(command);
    // Has to happen before the runner comparison below, so that "npx.cmd" is recognised as "npx".
    if (program.size() >= 4 && (ends_with(program, ".cmd") || ends_with(program, ".exe")))
        program.remove_suffix(4);
    std::vector<std::string> rest;
    // These flags are removed wherever they stand, including after the package name.
    for (auto const& a : args)
        if (a != "--yes" && a != "--silent" && a != "-y" && a != "-q") rest.push_back(a);
    std::string key;
    if (program == "npx" || program == "npm" || program == "pnpm" || program == "bunx") {
        // Works on the filtered list, so "npm -y exec pkg@2 --port 1" still finds "exec" in front.
        // The key is then "pkg", and "--port" and "1" remain as arguments.
        if (!rest.empty() && rest.front() == "exec") rest.erase(rest.begin());
        if (rest.empty()) {
            key = std::string(program);
        } else {
            key = normalize_package(rest.front());
            rest.erase(rest.begin());
        }
    } else {
        key = normalize_package(program);
    }
    std::string out = "stdio:" + key;
    for (auto const& a : rest) {
        // The separator preserves argument boundaries: the single argument "a b" and the pair "a",
        // "b" give different identities.
        out += '\x01';
        out += a;
    }
    return out;
}

std::string describe(std::optional<std::string> const& command, std::vector<std::string> const& args,
                     std::optional<std::string> const& url) {
    if (url) return normalized_url(*url);
    std::string out(command ? program_part(*command) : std::string_view());
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) joined += ' ';
        joined += args[i];
    }
    // Without this test a program with no arguments would end in a space.
    if (!joined.empty()) {
        out += ' ';
        out += joined;
    }
    return out;
}

std::vector<std::string> string_items(Json const& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (auto const& item : value)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace ravel::agents::mcp_registry
