/*
 * Builds documentation errors and turns them into the text shown to users. Each factory fills the
 * four fields by position (kind, text, found, failures), and display() later picks the wording
 * from kind, so what text means depends on the kind it was stored with.
 */
#include "documentation/documentation_error.h"

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::documentation {

DocumentationError DocumentationError::invalid_path(std::string message) {
    return {Kind::InvalidPath, std::move(message), {}, {}};
}
DocumentationError DocumentationError::not_found(std::string what) { return {Kind::NotFound, std::move(what), {}, {}}; }
// The text field carries the expected revision and found the actual one, so conflict("a1", "b2")
// displays as "documentation conflict: expected revision a1, found b2".
DocumentationError DocumentationError::conflict(std::string expected, std::string found) {
    return {Kind::Conflict, std::move(expected), std::move(found), {}};
}
DocumentationError DocumentationError::invalid_document(std::string message) {
    return {Kind::InvalidDocument, std::move(message), {}, {}};
}
DocumentationError DocumentationError::transaction(std::string message, std::vector<std::string> failures) {
    return {Kind::Transaction, std::move(message), {}, std::move(failures)};
}
DocumentationError DocumentationError::io(std::error_code const& ec) { return {Kind::Io, os_error_text(ec), {}, {}}; }
DocumentationError DocumentationError::io_message(std::string message) {
    return {Kind::Io, std::move(message), {}, {}};
}
DocumentationError DocumentationError::serialization(std::string message) {
    return {Kind::Serialization, std::move(message), {}, {}};
}

std::string DocumentationError::display() const {
    switch (kind) {
    case Kind::InvalidPath: return fmt::format("invalid documentation path: {}", text);
    case Kind::NotFound: return fmt::format("documentation document not found: {}", text);
    case Kind::Conflict: return fmt::format("documentation conflict: expected revision {}, found {}", text, found);
    case Kind::InvalidDocument: return fmt::format("invalid documentation document: {}", text);
    case Kind::Transaction: {
        // Each undo failure is quoted by itself before joining, so a comma inside one message
        // cannot be taken for the separator.
        std::vector<std::string> quoted;
        quoted.reserve(failures.size());
        for (auto const& f : failures) quoted.push_back(debug_quote(f));
        return fmt::format("documentation transaction failed: {}; rollback incomplete: [{}]", text, join(quoted, ", "));
    }
    case Kind::Io: return fmt::format("documentation I/O failed: {}", text);
    case Kind::Serialization: return fmt::format("documentation serialization failed: {}", text);
    }
    // Reached only when kind holds a value outside the enumerators, since every case above
    // returns.
    return text;
}

}  // namespace ravel::documentation
