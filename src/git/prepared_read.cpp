/*
 * Gathers a prepared git command's standard output up to a bound, then joins it to the reply
 * git_reply makes of the run.
 */
#include "git/prepared_read.h"

#include <string>
#include <utility>

namespace ravel::git {

GitRead<GitReply> read_prepared(PreparedCommand const& command, Duration deadline,
                                std::vector<GitExitAnswer> const& answers, std::size_t bound) {
    std::string out;
    bool too_long = false;
    auto run = command_output_to_sink(
        command, deadline, command.args,
        [&](std::string_view piece) {
            // Output of exactly bound bytes still fits. The flag stays set once raised, so a
            // later, smaller piece is never appended after a dropped one.
            too_long = too_long || out.size() + piece.size() > bound;
            if (!too_long) out.append(piece);
        },
        [&] { return too_long; });
    if (too_long) {
        GitNoAnswer none;
        none.cause = GitNoAnswer::Cause::TooLong;
        none.args = command.args;
        none.bound = bound;
        return std::unexpected(std::move(none));
    }
    auto reply = git_reply(std::move(run), command.args, answers, bound);
    if (reply) reply->out = std::move(out);
    return reply;
}

}  // namespace ravel::git
