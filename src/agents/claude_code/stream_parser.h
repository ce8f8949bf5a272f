// The stream parser: the only reader of a Claude Code CLI's standard output.
// It cuts the output into lines, optionally copies them to a capture file,
// reads each line into a RawStreamEvent and hands the events, in order, to
// the message router over a bounded channel. A CLI whose first lines are all
// unreadable, or that writes a line that is not UTF-8, is reported once on
// the notice channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/claude_code/stream_records.h"
#include "core/unique_fd.h"
#include "runtime/channel.h"

namespace ravel::agents::claude_code {

/// Parser (or attestation relay) to router; a full channel holds back the
/// reading of stdout, so nothing is dropped.
using StreamEventChannel = Channel<RawStreamEvent>;
/// Parser to the protocol-failure notifier; at most one notice per process.
using ProtocolNoticeChannel = Channel<std::string>;

/// The capacity of a stream event channel.
inline constexpr std::size_t kStreamEventChannelCapacity = 256;
/// Unreadable lines before any readable one that make the notice.
inline constexpr std::uint32_t kProtocolFailureThreshold = 5;

/// Reads stdout_fd to its end, a read error or a closed event channel. Blank
/// lines are skipped; every other line is trimmed, written to capture_file
/// (when given) with a line feed, and read; an unreadable line is logged and
/// counted, never fatal. A line that is not valid UTF-8 is logged ("Stream
/// parser: read error: ..."), reported on `notices` (unless a notice went
/// already) and skipped without being captured. On its end it closes
/// the pipe, then `notices`, then the capture file, then `events`. Blocking:
/// run it as a long-lived task.
void parse_stream(UniqueFd stdout_fd, std::shared_ptr<StreamEventChannel> events,
                  std::optional<UniqueFd> capture_file, std::shared_ptr<ProtocolNoticeChannel> notices);

/// The text shown for a protocol-failure notice: "The Claude Code CLI is
/// producing output we cannot parse ({notice}). This usually means ...".
std::string protocol_failure_text(std::string_view notice);

}  // namespace ravel::agents::claude_code
