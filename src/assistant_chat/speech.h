// Dictation: a recorded audio chunk transcribed by OpenAI's audio API and
// cleaned of what speech models emit for silence, noise or music; and the
// "Prompt Compiler" chat that merges newly spoken text into the structured
// prompt draft. Every call stands alone; nothing is stored or logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/service_endpoints.h"
#include "json/json_fwd.h"

namespace ravel::assistant_chat {

/// The bound of one transcription or structuring request.
inline constexpr std::chrono::milliseconds kSpeechRequestTimeLimit{120'000};

inline constexpr std::string_view kDefaultTranscriptionModel = "gpt-4o-mini-transcribe";
inline constexpr std::string_view kDefaultStructureModel = "gpt-4o-mini";

/// The requested model trimmed, or the default when absent or blank.
std::string resolve_model(std::optional<std::string> const& requested, std::string_view fallback);
/// The hint trimmed and lower-cased; none when absent, empty or "auto".
std::optional<std::string> normalize_language(std::optional<std::string> const& hint);
/// The chunk's bytes: "Audio chunk is empty" or "Invalid base64 audio payload: {}".
std::expected<std::string, std::string> decode_audio(std::string_view base64_text);
/// The upload's file name for a media type ("chunk.ogg", "chunk.mp4", ...).
std::string file_name_for_mime(std::string_view media_type);
/// Why a media type does not parse; none when it does.
std::optional<std::string> media_type_fault(std::string_view media_type);
/// The "text" of a transcription answer.
std::expected<std::string, std::string> parse_transcription_response(std::string_view body);
/// The transcription without control and invisible characters, music
/// symbols at its ends (and East Asian characters at its ends for de, en,
/// ro), white space runs made single blanks.
std::string clean_transcription_text(std::string_view text, std::optional<std::string> const& language);
/// The structuring request's body.
Json build_structure_body(std::string_view current_draft, std::string_view new_transcript, bool is_final,
                          std::string_view model, std::optional<std::string> const& language);
/// The first choice's message content, trimmed.
std::expected<std::string, std::string> parse_chat_response(std::string_view body);
/// "OpenAI API error ({}): {}" with the status and the provider's message.
std::string extract_api_error(long status, std::string_view body);

/// The fixed part of the structuring system text.
extern std::string_view const kStructureSystemPrompt;

/// One chunk transcribed.
struct TranscriptionRequest {
    std::string api_key;
    std::string audio_base64;
    std::string mime_type;
    std::optional<std::string> language;
    std::optional<std::string> model;
};
std::expected<std::string, std::string> transcribe_audio_chunk(TranscriptionRequest const& request,
                                                               providers::ServiceEndpoints const& endpoints);

/// One structuring pass.
struct StructureRequest {
    std::string api_key;
    std::string new_transcript;
    std::optional<std::string> current_draft;
    std::optional<std::string> model;
    std::optional<bool> is_final;
    std::optional<std::string> language;
};
std::expected<std::string, std::string> structure_transcript(StructureRequest const& request,
                                                             providers::ServiceEndpoints const& endpoints);

}  // namespace ravel::assistant_chat
