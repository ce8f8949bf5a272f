#include "git/git_operation_json.h"

#include "json/json.h"
#include "json/record.h"

namespace ravel::git {

namespace {

template <class T>
std::expected<T, std::string> parse_strict(std::string_view text) {
    // Every member is kept so that the record reader sees a repeated key.
    auto value = parse_json(text, DuplicateKeys::KeepAll);
    if (!value) return std::unexpected(value.error().message);
    return json::Reader<T>::read(*value);
}

}  // namespace

std::expected<UndoToken, std::string> parse_undo_token(std::string_view text) { return parse_strict<UndoToken>(text); }

std::expected<GitOpResult, std::string> parse_git_op_result(std::string_view text) {
    return parse_strict<GitOpResult>(text);
}

std::string git_op_result_json(GitOpResult const& result) { return dump_json(json::Writer<GitOpResult>::write(result)); }

}  // namespace ravel::git
