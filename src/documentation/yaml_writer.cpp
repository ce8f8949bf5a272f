/*
 * Writes one block mapping as YAML text, member by member, without building a tree first. The
 * constructor opens the stream, the document and the mapping; each member call then emits a key
 * and its value, and finish closes everything and hands over the text. The emitter, the output
 * string and a failure flag sit in a shared State. Member calls report nothing: the first failure
 * sets the flag, later events are discarded, and finish returns the error.
 */
#include "documentation/yaml_writer.h"

#include <yaml.h>

#include "core/regex.h"

namespace ravel::documentation {

namespace {

// Integers and floats as YAML 1.1 and 1.2 resolvers read them, infinities,
// not-a-numbers, and the sexagesimal forms of YAML 1.1. The whole text must
// match; one too long to judge within the search's limits is taken for a
// number, so it is quoted.
bool looks_numeric(std::string_view text) {
    // Compiled once and shared by later calls. Beyond ordinary numbers it matches "1_000", "12:30"
    // as a base-60 number and even "1.2.3", because the fraction part admits further dots; "v1.2"
    // does not match.
    static Regex const number = Regex::fixed(
        R"(\A(?:[-+]?([0-9][0-9_]*(\.[0-9_.]*)?([eE][-+]?[0-9]+)?|\.[0-9_.]*([eE][-+]?[0-9]+)?|0b[01_]+|0o[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?|\.(inf|Inf|INF))|\.(nan|NaN|NAN))\z)",
        {}, "YAML number");
    return number.checked_matches(text).value_or(true);
}

bool is_reserved_word(std::string_view text) {
    // The comparison is exact, so only these spellings count. yes, no, on, off, y and n are
    // booleans to YAML 1.1 readers, "<<" is its merge key and "=" its default-value key.
    static constexpr std::string_view words[] = {
        "~",    "null", "Null",  "NULL",  "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES",
        "no",   "No",   "NO",    "on",    "On",   "ON",   "off",  "Off",   "OFF",   "y",     "Y",   "n",   "N",
        "<<",   "="};
    for (auto w : words)
        if (w == text) return true;
    return false;
}

// Line breaks a YAML reader would fold into a line feed inside a block.
bool has_foreign_break(std::string_view text) {
    return text.find('\r') != std::string_view::npos || text.find("\xC2\x85") != std::string_view::npos ||
           text.find("\xE2\x80\xA8") != std::string_view::npos || text.find("\xE2\x80\xA9") != std::string_view::npos;
}

// libyaml's output callback: data is the string to append to, and returning 1 reports success.
int append_output(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<char const*>(buffer), size);
    return 1;
}

}  // namespace

bool plain_scalar_changes_type(std::string_view text) {
    // An empty plain scalar would read back as null.
    return text.empty() || is_reserved_word(text) || looks_numeric(text);
}

// Kept on the heap behind a pointer, so the address of out given to the emitter stays valid for
// the writer's lifetime.
struct YamlMappingWriter::State {
    yaml_emitter_t emitter{};
    std::string out;
    bool failed = false;

    bool emit(yaml_event_t& event) {
        // The emitter takes over the events it is given, so one that is withheld after a failure
        // must be deleted here or it would leak.
        if (failed) {
            yaml_event_delete(&event);
            return false;
        }
        if (!yaml_emitter_emit(&emitter, &event)) failed = true;
        return !failed;
    }

    void scalar(std::string_view value, yaml_scalar_style_t style, bool plain_implicit) {
        yaml_event_t event;
        // The emitter copies the value; ill-formed UTF-8 is refused here.
        if (!yaml_scalar_event_initialize(&event, nullptr, nullptr,
                                          reinterpret_cast<yaml_char_t*>(const_cast<char*>(value.data())),
                                          static_cast<int>(value.size()), plain_implicit ? 1 : 0, 1, style)) {
            failed = true;
            return;
        }
        emit(event);
    }

    void text_scalar(std::string_view value) {
        // The order of the tests matters. "a\r\nb" also contains a line feed, but a literal block
        // would lose its carriage return, so this test comes first and picks double quotes, which
        // can escape it.
        if (has_foreign_break(value)) {
            scalar(value, YAML_DOUBLE_QUOTED_SCALAR_STYLE, false);
        } else if (value.find('\n') != std::string_view::npos) {
            // A block scalar is text to a reader whatever it contains, so the type test below is
            // not needed for it.
            scalar(value, YAML_LITERAL_SCALAR_STYLE, false);
        } else if (plain_scalar_changes_type(value)) {
            scalar(value, YAML_DOUBLE_QUOTED_SCALAR_STYLE, false);
        } else {
            // The emitter picks the style and adds quotes where the syntax needs them, as for "a:
            // b".
            scalar(value, YAML_ANY_SCALAR_STYLE, true);
        }
    }
};

YamlMappingWriter::YamlMappingWriter() : state_(std::make_unique<State>()) {
    auto& e = state_->emitter;
    yaml_emitter_initialize(&e);
    // The output must be set before the first event, because emitting can already write to it.
    yaml_emitter_set_output(&e, append_output, &state_->out);
    yaml_emitter_set_unicode(&e, 1);
    yaml_emitter_set_width(&e, -1);
    yaml_emitter_set_break(&e, YAML_LN_BREAK);
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    state_->emit(event);
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    state_->emit(event);
    yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    state_->emit(event);
}

// Runs before state_ is destroyed, so the emitter is released while its State still exists.
YamlMappingWriter::~YamlMappingWriter() { yaml_emitter_delete(&state_->emitter); }

void YamlMappingWriter::integer(std::string_view key, std::uint64_t value) {
    state_->scalar(key, YAML_PLAIN_SCALAR_STYLE, true);
    state_->scalar(std::to_string(value), YAML_PLAIN_SCALAR_STYLE, true);
}

// The value is not tested for its type, so "no" would be written bare and read as a boolean by
// YAML 1.1. Free text belongs in text().
void YamlMappingWriter::word(std::string_view key, std::string_view value) {
    state_->scalar(key, YAML_PLAIN_SCALAR_STYLE, true);
    state_->scalar(value, YAML_PLAIN_SCALAR_STYLE, true);
}

void YamlMappingWriter::text(std::string_view key, std::string_view value) {
    state_->scalar(key, YAML_PLAIN_SCALAR_STYLE, true);
    state_->text_scalar(value);
}

void YamlMappingWriter::list(std::string_view key, std::vector<std::string> const& items) {
    state_->scalar(key, YAML_PLAIN_SCALAR_STYLE, true);
    yaml_event_t event;
    yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1,
                                         items.empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
    state_->emit(event);
    // Each item gets its own style, so in one list "yes" is quoted while "alpha" stays plain.
    for (auto const& item : items) state_->text_scalar(item);
    yaml_sequence_end_event_initialize(&event);
    state_->emit(event);
}

// Closes what the constructor opened, in reverse order. The text is moved out, so this is the last
// call on a writer. Before it the output may be incomplete, since the emitter buffers events and
// text.
std::expected<std::string, std::string> YamlMappingWriter::finish() {
    yaml_event_t event;
    yaml_mapping_end_event_initialize(&event);
    state_->emit(event);
    yaml_document_end_event_initialize(&event, 1);
    state_->emit(event);
    yaml_stream_end_event_initialize(&event);
    state_->emit(event);
    if (state_->failed || !yaml_emitter_flush(&state_->emitter)) {
        // A scalar refused while its event was being built sets the flag but leaves no problem in
        // the emitter, hence the general message.
        char const* problem = state_->emitter.problem;
        return std::unexpected(std::string(problem ? problem : "the YAML writer failed"));
    }
    return std::move(state_->out);
}

}  // namespace ravel::documentation
