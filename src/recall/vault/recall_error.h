// RecallError: the one error of every recall operation, shown to the front
// end as its display text.
#pragma once

#include <expected>
#include <string>
#include <system_error>

#include "core/result.h"

namespace ravel::recall {

/// One failed recall step. message() is the only text users see.
struct RecallError {
    enum class Kind { VaultPath, Io, Markdown, Frontmatter, Db, NotFound, Config };
    Kind kind = Kind::Config;
    std::string text;    ///< the carried text (the path of a Markdown error)
    std::string detail;  ///< the message of a Markdown error

    static RecallError vault_path(std::string text) { return {Kind::VaultPath, std::move(text), {}}; }
    static RecallError io(std::string text) { return {Kind::Io, std::move(text), {}}; }
    static RecallError io(std::error_code const& ec);
    static RecallError markdown(std::string path, std::string message) {
        return {Kind::Markdown, std::move(path), std::move(message)};
    }
    static RecallError frontmatter(std::string text) { return {Kind::Frontmatter, std::move(text), {}}; }
    static RecallError db(std::string text) { return {Kind::Db, std::move(text), {}}; }
    static RecallError not_found(std::string text) { return {Kind::NotFound, std::move(text), {}}; }
    static RecallError config(std::string text) { return {Kind::Config, std::move(text), {}}; }

    /// "vault path is invalid or not accessible: {}", "io error: {}", …
    std::string message() const;

    bool operator==(RecallError const&) const = default;
};

template <class T>
using RecallResult = std::expected<T, RecallError>;

}  // namespace ravel::recall
