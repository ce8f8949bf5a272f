/*
 * Waits for one JSON-RPC answer in a probe's output, picked by its id, and turns an answer's error
 * member into text. The loop has no limit of its own: it ends at the wanted id, at end of output,
 * or when the probe's deadline makes read_line fail.
 */
#include "usage/rpc_lines.h"

#include "json/lone_surrogates.h"

namespace ravel::usage {

std::expected<Json, std::string> await_rpc_answer(ProbeIo& io, std::int64_t id, RpcAwaitTexts const& texts) {
    for (;;) {
        ProbeLine line = io.read_line();
        if (line.kind == ProbeLine::Kind::Closed) return std::unexpected(std::string(texts.closed));
        if (line.kind == ProbeLine::Kind::Failed)
            return std::unexpected(std::string(texts.read_error) + ": " + line.text);
        std::string mended;
        auto value = parse_json(json::lone_surrogates_replaced(line.text, mended));
        if (!value || !value->is_object()) continue;
        auto found = value->find("id");
        // A string or fractional id is another answer.
        if (found == value->end() || !found->is_number_integer()) continue;
        // Compared in the type the parser stored, so an id above the signed 64-bit range is not
        // narrowed first.
        if (found->is_number_unsigned() ? found->get<std::uint64_t>() == static_cast<std::uint64_t>(id)
                                        : found->get<std::int64_t>() == id)
            return std::move(*value);
    }
}

std::optional<std::string> rpc_error_text(Json const& answer) {
    auto error = answer.find("error");
    if (error == answer.end()) return std::nullopt;
    return dump_json(*error);
}

}  // namespace ravel::usage
