// DocumentationError: the one error of the documentation workspace. Every
// operation on the documentation folder, every parse and write of a document,
// every change set and every documentation command fails with one of its
// seven kinds; commands reply with its display text unchanged.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace ravel::documentation {

/// One documentation failure. display() is the only text users see.
struct DocumentationError {
    enum class Kind { InvalidPath, NotFound, Conflict, InvalidDocument, Transaction, Io, Serialization };
    Kind kind = Kind::Io;
    /// The carried text: the message (invalid path, invalid document,
    /// transaction, serialization), the id or wire path (not found), the
    /// expected revision (conflict) or the system's text (I/O).
    std::string text;
    std::string found;                  ///< conflict: the revision found
    std::vector<std::string> failures;  ///< transaction: the undo failures

    static DocumentationError invalid_path(std::string message);
    static DocumentationError not_found(std::string what);
    static DocumentationError conflict(std::string expected, std::string found);
    static DocumentationError invalid_document(std::string message);
    static DocumentationError transaction(std::string message, std::vector<std::string> failures);
    /// An operating-system failure: "{description} (os error {code})".
    static DocumentationError io(std::error_code const& ec);
    /// An I/O failure described in words of our own.
    static DocumentationError io_message(std::string message);
    static DocumentationError serialization(std::string message);

    /// "invalid documentation path: {}", "documentation document not found: {}", …
    std::string display() const;

    bool operator==(DocumentationError const&) const = default;
};

template <class T>
using DocResult = std::expected<T, DocumentationError>;

}  // namespace ravel::documentation
