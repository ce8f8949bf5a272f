/*
 * Turns one line of JSON text, or an already parsed JSON value, into a typed stream record. Input
 * is first laid out as a flat token tape; a TapeReader then walks that tape by index, picks a
 * record type from the "type" member and moves strings and nested JSON into the record's fields.
 * Because reading consumes the tape, the tag must be found before the members are visited, and
 * repeated keys must be collapsed before either step. Failures travel as a false result plus one
 * message in the reader, which the entry points turn into the error they return. StreamLineReader
 * keeps its tape between lines, while the functions taking a parsed value build a tape for each
 * call.
 */
#include "agents/claude_code/stream_reader.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "json/token_tape.h"

namespace ravel::agents::claude_code {

using namespace std::string_view_literals;
using json::collapsed_value;
using json::load_json;
using json::TapeTok;
using json::TapeToken;
using json::tape_scalar;
using json::tokenize_json_line;

namespace {

// Lines longer than this leave no buffers behind in the reader.
constexpr std::size_t kRetainedLineBytes = 64 * 1024;

// ---- typed reading over the tape -------------------------------------------

// Reads records from a tape. Each reading method answers false after setting
// `error` to the first problem met; strings are moved out of the tape, so a
// tape is read once.
class TapeReader {
public:
    // The reader holds a reference to the tape, so the tape must outlive it. The finished records
    // own their strings and need neither.
    explicit TapeReader(json::TokenTape& tape) : t_(tape) {}

    // Has meaning only after a method has answered false. The entry points move it into the error
    // they return, and line_value clears it when it turns a failed inner event into Unknown.
    std::string error;

    // Nothing in this class adds tokens, so the references and text views taken from here hold
    // across nested reads until the text itself is moved out.
    TapeToken& at(std::size_t i) { return t_.tokens[i]; }
    bool is_null(std::size_t i) { return at(i).kind == TapeTok::Null; }
    bool is_object(std::size_t i) { return at(i).kind == TapeTok::Object; }

    // The value under key in the object at obj, or npos.
    std::size_t find(std::size_t obj, std::string_view key) {
        // Keys and values alternate, and stepping past the value lands on the next key whatever
        // the value's size. For {"a":1,"b":[2,3]} the object is 0, "a" is 1, its value 2, "b" 3,
        // the array 4 and its items 5 and 6. The walk visits 1 and 3, then jumps to 7, the
        // object's `next`, and ends.
        for (std::size_t j = obj + 1; j < at(obj).next; j = t_.after(j + 1)) {
            if (at(j).text == key) return j + 1;
        }
        // This value doubles as the "no such member" index, so callers must compare against it
        // before passing the result to at().
        return std::string::npos;
    }

    // Calls f(key, value index) for each member in order; stops at the first false.
    template <class F>
    bool members(std::size_t obj, F&& f) {
        // The callback gets the key as a modifiable string and may move it out, as append does.
        // The walk survives that because it steps by index, but a later find on the same object
        // would no longer see that key.
        for (std::size_t j = obj + 1; j < at(obj).next; j = t_.after(j + 1)) {
            if (!f(at(j).text, j + 1)) return false;
        }
        return true;
    }

    Json scalar(std::size_t i) { return tape_scalar(t_, i); }

    // Answers false in every case so that callers can return it directly. Containers are named
    // here by hand, since only the other kinds are described through their scalar value.
    bool fail_type(std::size_t i, std::string_view expected) {
        TapeTok k = at(i).kind;
        std::string found = k == TapeTok::Object ? "map" : k == TapeTok::Array ? "sequence" : json::describe(scalar(i));
        error = fmt::format("invalid type: {}, expected {}", found, expected);
        return false;
    }
    // Answers false like fail_type, which allows the form `seen || fail(...)`: true when the field
    // was seen, otherwise the message is set and false comes back.
    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }

    // The JSON value at i, built (strings moved out of the tape).
    Json json(std::size_t i) {
        // Recurses once for each nesting level and consumes the texts below i as it goes. Scalars
        // other than strings fall to the default case and are left as they are on the tape.
        TapeToken& t = at(i);
        switch (t.kind) {
        case TapeTok::String: return Json(std::move(t.text));
        case TapeTok::Array: {
            Json out = Json::array();
            auto& items = out.get_ref<Json::array_t&>();
            // Array items carry no keys, so the step is after(j), where the object loop needs
            // after(j + 1) to get past a key and its value together.
            for (std::size_t j = i + 1; j < t.next; j = t_.after(j)) items.push_back(json(j));
            return out;
        }
        case TapeTok::Object: {
            Json out = Json::object();
            for (std::size_t j = i + 1; j < t.next; j = t_.after(j + 1)) append(out, at(j).text, j + 1);
            return out;
        }
        default: return scalar(i);
        }
    }

    // Appends key and the value at i to an object. The tape holds no repeated
    // key (such lines are re-read through a collapsed value), so no lookup.
    void append(Json& object, std::string& key, std::size_t i) {
        // Going through the underlying container puts the pair at the end, so `extra` keeps the
        // order of the line. The target must already be a JSON object, which is why the `extra`
        // fields start as Json::object(). The key is moved from, so its token has no usable text
        // afterwards.
        auto& entries = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
        entries.emplace_back(std::move(key), json(i));
    }

    // For required strings: a JSON null is a type error here, whereas opt_text takes it as an
    // absent value.
    bool text(std::size_t i, std::string& out) {
        if (at(i).kind != TapeTok::String) return fail_type(i, "a string");
        out = std::move(at(i).text);
        return true;
    }
    // The comma form used here and below first empties the field and then yields true, so null
    // overwrites whatever the field held and counts as a successful read.
    bool opt_text(std::size_t i, std::optional<std::string>& out) {
        if (is_null(i)) return out.reset(), true;
        if (at(i).kind != TapeTok::String) return fail_type(i, "a string");
        out = std::move(at(i).text);
        return true;
    }
    template <class U>
    bool opt_uint(std::size_t i, std::optional<U>& out) {
        TapeToken const& t = at(i);
        if (t.kind == TapeTok::Null) return out.reset(), true;
        // The limit follows the field's type. For a 16-bit field it is 65535, so a Uint token of
        // 429 is stored at once, while 70000 drops to the slower path below, which is given the
        // same limit.
        constexpr std::uint64_t max = std::numeric_limits<U>::max();
        if (t.kind == TapeTok::Uint && t.unsigned_integer <= max) {
            out = static_cast<U>(t.unsigned_integer);
            return true;
        }
        // Containers are refused before the general path, because that path works on a scalar
        // value and a container is not one. What remains, such as a signed or floating number or a
        // string, is judged by read_unsigned, which also words the error.
        if (t.kind == TapeTok::Object || t.kind == TapeTok::Array) return fail_type(i, json::integer_name<U>());
        auto r = json::read_unsigned(scalar(i), max, json::integer_name<U>());
        if (!r) return fail(std::move(r.error()));
        out = static_cast<U>(*r);
        return true;
    }
    bool opt_f64(std::size_t i, std::optional<double>& out) {
        TapeToken const& t = at(i);
        // Whole numbers are accepted for a floating field and widened. Beyond 2^53 the result is
        // the nearest double, so 9007199254740993 becomes 9007199254740992.
        switch (t.kind) {
        case TapeTok::Null: out.reset(); return true;
        case TapeTok::Int: out = static_cast<double>(t.integer); return true;
        case TapeTok::Uint: out = static_cast<double>(t.unsigned_integer); return true;
        case TapeTok::Float: out = t.floating; return true;
        default: return fail_type(i, "f64");
        }
    }
    bool opt_bool(std::size_t i, std::optional<bool>& out) {
        if (is_null(i)) return out.reset(), true;
        if (at(i).kind != TapeTok::Bool) return fail_type(i, "a boolean");
        out = at(i).boolean;
        return true;
    }
    // Has no result because any JSON value is acceptable. Callers that must report success pair it
    // with `true`.
    void opt_json(std::size_t i, std::optional<Json>& out) {
        if (is_null(i)) {
            out.reset();
        } else {
            out = json(i);
        }
    }
    bool opt_json_list(std::size_t i, std::optional<std::vector<Json>>& out) {
        if (is_null(i)) return out.reset(), true;
        if (at(i).kind != TapeTok::Array) return fail_type(i, "a sequence");
        // The items are gathered in a local list and assigned at the end. An empty array therefore
        // gives an empty list, which stays distinct from the absent value that null gives.
        std::vector<Json> items;
        for (std::size_t j = i + 1; j < at(i).next; j = t_.after(j)) items.push_back(json(j));
        out = std::move(items);
        return true;
    }

    // The index of the "type" member's value of the object at obj (npos when
    // there is none); its text, when it is a string, in tag.
    std::size_t find_tag(std::size_t obj, std::string_view& tag) {
        std::size_t v = find(obj, "type");
        // The tag is a view into the token's text, not a copy, so it is good only while that text
        // stays in place. A value of another kind leaves the tag untouched, and callers must check
        // the kind before they rely on it.
        if (v != std::string::npos && at(v).kind == TapeTok::String) tag = at(v).text;
        return v;
    }

    // ---- records of the usage, rate-limit and denial family ----

    bool server_tool_use(std::size_t i, ServerToolUse& out) {
        if (!is_object(i)) return fail_type(i, "struct ServerToolUse");
        // Keys not named here are passed over without being looked at, so neither an unfamiliar
        // member nor its type can make the record fail.
        return members(i, [&](std::string const& key, std::size_t v) {
            if (key == "web_search_requests"sv) return opt_uint(v, out.web_search_requests);
            if (key == "web_fetch_requests"sv) return opt_uint(v, out.web_fetch_requests);
            return true;
        });
    }

    // Here "type" is an ordinary optional string, not a tag that selects a variant, so it may be
    // missing or null.
    bool usage_iteration(std::size_t i, UsageIteration& out) {
        if (!is_object(i)) return fail_type(i, "struct UsageIteration");
        return members(i, [&](std::string const& key, std::size_t v) {
            if (key == "input_tokens"sv) return opt_uint(v, out.input_tokens);
            if (key == "output_tokens"sv) return opt_uint(v, out.output_tokens);
            if (key == "cache_read_input_tokens"sv) return opt_uint(v, out.cache_read_input_tokens);
            if (key == "cache_creation_input_tokens"sv) return opt_uint(v, out.cache_creation_input_tokens);
            if (key == "type"sv) return opt_text(v, out.iteration_type);
            return true;
        });
    }

    // No member is required, so an empty object reads as a record with every field absent. Unnamed
    // keys are dropped, since this reader has no `extra` to put them in.
    bool usage(std::size_t i, UsageInfo& out) {
        if (!is_object(i)) return fail_type(i, "struct UsageInfo");
        return members(i, [&](std::string const& key, std::size_t v) {
            if (key == "input_tokens"sv) return opt_uint(v, out.input_tokens);
            if (key == "output_tokens"sv) return opt_uint(v, out.output_tokens);
            if (key == "cache_creation_input_tokens"sv) return opt_uint(v, out.cache_creation_input_tokens);
            if (key == "cache_read_input_tokens"sv) return opt_uint(v, out.cache_read_input_tokens);
            if (key == "service_tier"sv) return opt_text(v, out.service_tier);
            if (key == "server_tool_use"sv) {
                if (is_null(v)) return out.server_tool_use.reset(), true;
                // The record is created in place and then filled, so a failure can leave it half
                // read. That does no harm because the error goes up to an entry point, which drops
                // the whole result, or to line_value, which replaces it with Unknown.
                return server_tool_use(v, out.server_tool_use.emplace());
            }
            if (key == "iterations"sv) {
                if (is_null(v)) return out.iterations.reset(), true;
                if (at(v).kind != TapeTok::Array) return fail_type(v, "a sequence");
                // An empty array still creates the list, so "[]" and null remain different
                // results. A null inside the array is an error, because usage_iteration accepts
                // nothing but objects.
                auto& list = out.iterations.emplace();
                for (std::size_t j = v + 1; j < at(v).next; j = t_.after(j)) {
                    if (!usage_iteration(j, list.emplace_back())) return false;
                }
                return true;
            }
            return true;
        });
    }
    bool opt_usage(std::size_t i, std::optional<UsageInfo>& out) {
        if (is_null(i)) return out.reset(), true;
        return usage(i, out.emplace());
    }

    bool rate_limit_info(std::size_t i, RateLimitInfo& out) {
        if (!is_object(i)) return fail_type(i, "struct RateLimitInfo");
        // The key is taken by non-const reference, unlike in the usage readers, because unnamed
        // members are kept and append moves their key out of the tape.
        return members(i, [&](std::string& key, std::size_t v) {
            if (key == "status"sv) return opt_text(v, out.status);
            if (key == "resetsAt"sv) return opt_f64(v, out.resets_at);
            if (key == "utilization"sv) return opt_f64(v, out.utilization);
            if (key == "rateLimitType"sv) return opt_text(v, out.rate_limit_type);
            if (key == "overageStatus"sv) return opt_text(v, out.overage_status);
            if (key == "overageDisabledReason"sv) return opt_text(v, out.overage_disabled_reason);
            if (key == "isUsingOverage"sv) return opt_bool(v, out.is_using_overage);
            append(out.extra, key, v);
            return true;
        });
    }

    bool permission_denial(std::size_t i, PermissionDenial& out) {
        if (!is_object(i)) return fail_type(i, "struct PermissionDenial");
        // Presence is tracked apart from the values, since an empty string or a JSON null would
        // otherwise look the same as a missing key.
        bool name = false, id = false, input = false;
        bool ok = members(i, [&](std::string const& key, std::size_t v) {
            if (key == "tool_name"sv) return name = true, text(v, out.tool_name);
            if (key == "tool_use_id"sv) return id = true, text(v, out.tool_use_id);
            // The input may be any JSON, null included: {"tool_input":null} satisfies the presence
            // check, while a null tool_name fails as a wrong type.
            if (key == "tool_input"sv) return input = true, out.tool_input = json(v), true;
            return true;
        });
        if (!ok) return false;
        // Presence is checked after the walk because members may come in any order. With several
        // missing, the first in this fixed order is the one reported.
        if (!name) return fail(json::missing_field("tool_name"));
        if (!id) return fail(json::missing_field("tool_use_id"));
        if (!input) return fail(json::missing_field("tool_input"));
        return true;
    }

    // ---- messages, content blocks and deltas ----

    bool content_block(std::size_t i, ContentBlock& out) {
        // The tag is looked up before any other member is read, so "type" may stand anywhere in
        // the object. Each branch then puts its own variant into `out` and fills it through a
        // reference, which holds as long as `out` is not given another variant.
        if (!is_object(i)) return fail_type(i, "internally tagged enum ContentBlock");
        std::string_view tag;
        std::size_t tag_at = find_tag(i, tag);
        if (tag_at == std::string::npos) return fail(json::missing_field("type"));
        if (at(tag_at).kind != TapeTok::String) return fail_type(tag_at, "a string");
        if (tag == "text"sv) {
            auto& b = out.emplace<block::Text>();
            bool seen = false;
            if (!members(i, [&](std::string const& key, std::size_t v) {
                    // The tag is recognised by its index rather than by comparing the key again.
                    // Other members of a text block are ignored.
                    if (v == tag_at || key != "text"sv) return true;
                    seen = true;
                    return text(v, b.text);
                }))
                return false;
            return seen || fail(json::missing_field("text"));
        }
        if (tag == "tool_use"sv) {
            auto& b = out.emplace<block::ToolUse>();
            bool id = false, name = false, input = false;
            if (!members(i, [&](std::string const& key, std::size_t v) {
                    if (v == tag_at) return true;
                    if (key == "id"sv) return id = true, text(v, b.id);
                    if (key == "name"sv) return name = true, text(v, b.name);
                    if (key == "input"sv) return input = true, b.input = json(v), true;
                    return true;
                }))
                return false;
            if (!id) return fail(json::missing_field("id"));
            if (!name) return fail(json::missing_field("name"));
            if (!input) return fail(json::missing_field("input"));
            return true;
        }
        if (tag == "tool_result"sv) {
            auto& b = out.emplace<block::ToolResult>();
            bool id = false;
            if (!members(i, [&](std::string const& key, std::size_t v) {
                    if (v == tag_at) return true;
                    if (key == "tool_use_id"sv) return id = true, text(v, b.tool_use_id);
                    // Null content becomes an absent value, whereas null "input" on a tool_use
                    // block is kept as a JSON null.
                    if (key == "content"sv) return opt_json(v, b.content), true;
                    if (key == "is_error"sv) return opt_bool(v, b.is_error);
                    return true;
                }))
                return false;
            return id || fail(json::missing_field("tool_use_id"));
        }
        if (tag == "thinking"sv) {
            auto& b = out.emplace<block::Thinking>();
            // The "thinking" key may be missing, which leaves an empty string, but if present it
            // must be a string: null is refused.
            return members(i, [&](std::string const& key, std::size_t v) {
                if (v == tag_at || key != "thinking"sv) return true;
                return text(v, b.thinking);
            });
        }
        // The remaining members are not examined, so a block with an unfamiliar tag reads
        // successfully whatever it contains, and the rest of the message is kept.
        out.emplace<block::Unknown>();
        return true;
    }

    bool stream_delta(std::size_t i, StreamDelta& out) {
        if (!is_object(i)) return fail_type(i, "internally tagged enum StreamDelta");
        std::string_view tag;
        std::size_t tag_at = find_tag(i, tag);
        if (tag_at == std::string::npos) return fail(json::missing_field("type"));
        if (at(tag_at).kind != TapeTok::String) return fail_type(tag_at, "a string");
        // The three variants each hold one text field.
        std::string_view field;
        if (tag == "text_delta"sv) {
            field = "text";
        } else if (tag == "input_json_delta"sv) {
            field = "partial_json";
        } else if (tag == "thinking_delta"sv) {
            field = "thinking";
        } else {
            out.emplace<delta::Unknown>();
            return true;
        }
        // The text is collected here first and the variant is made afterwards, so one loop serves
        // all three kinds.
        std::optional<std::string> value;
        if (!members(i, [&](std::string const& key, std::size_t v) {
                if (v == tag_at || key != field) return true;
                // This field tolerates null and absence, and both end as an empty optional. The
                // other two fields go through text(), so null is a type error there and absence is
                // reported after the loop.
                if (field == "partial_json"sv) return opt_text(v, value);
                std::string s;
                if (!text(v, s)) return false;
                value = std::move(s);
                return true;
            }))
            return false;
        if (field == "partial_json"sv) {
            out.emplace<delta::InputJsonDelta>(std::move(value));
            return true;
        }
        if (!value) return fail(json::missing_field(field));
        if (field == "text"sv) {
            out.emplace<delta::TextDelta>(std::move(*value));
        } else {
            out.emplace<delta::ThinkingDelta>(std::move(*value));
        }
        return true;
    }

    // No member is required, so an empty object is a valid message. Members not named here are
    // dropped, not kept as they are at the envelope level.
    bool message(std::size_t i, AssistantMessage& out) {
        if (!is_object(i)) return fail_type(i, "struct AssistantMessage");
        return members(i, [&](std::string const& key, std::size_t v) {
            if (key == "role"sv) return opt_text(v, out.role);
            if (key == "model"sv) return opt_text(v, out.model);
            if (key == "stop_reason"sv) return opt_text(v, out.stop_reason);
            if (key == "usage"sv) return opt_usage(v, out.usage);
            if (key == "content"sv) {
                if (is_null(v)) return out.content.reset(), true;
                if (at(v).kind != TapeTok::Array) return fail_type(v, "a sequence");
                auto& list = out.content.emplace();
                for (std::size_t j = v + 1; j < at(v).next; j = t_.after(j)) {
                    // One bad block fails the message and with it the whole event. An unfamiliar
                    // block type is not a bad one, as it reads as Unknown.
                    if (!content_block(j, list.emplace_back())) return false;
                }
                return true;
            }
            return true;
        });
    }

    // ---- the envelope ----

    // Reads the members of the object at obj other than its tag with f
    // (key, value index) -> true when it took the key; the rest go to extra.
    template <class F>
    bool body(std::size_t obj, std::size_t tag_at, Json& extra, F&& f) {
        return members(obj, [&](std::string& key, std::size_t v) {
            // Keeps "type" out of `extra`, since the chosen variant already expresses it.
            if (v == tag_at) return true;
            bool ok = true;
            // Two answers come back from f: its result says whether the key was taken, and `ok`
            // says whether reading it worked. For "subtype":5 the callback returns true with `ok`
            // false, so the walk stops with the error. For an unnamed key it returns false and the
            // member goes to `extra`.
            if (f(key, v, ok)) return ok;
            append(extra, key, v);
            return true;
        });
    }

    // Compares the tag with the known names in turn; each comparison is done before members are
    // read, while the tag's text is still in place. It does not unwrap envelopes: an object tagged
    // "stream_event" matches no branch and becomes Unknown.
    bool event(std::size_t i, RawStreamEvent& out) {
        if (!is_object(i)) return fail_type(i, "internally tagged enum RawStreamEvent");
        std::string_view tag;
        std::size_t tag_at = find_tag(i, tag);
        if (tag_at == std::string::npos) return fail(json::missing_field("type"));
        if (at(tag_at).kind != TapeTok::String) return fail_type(tag_at, "a string");

        if (tag == "system"sv) {
            auto& e = out.emplace<stream::System>();
            return body(i, tag_at, e.extra, [&](std::string const& key, std::size_t v, bool& ok) {
                // The assignment binds tighter than the comma, so this stores the outcome in `ok`
                // and then returns true for "key taken". Returning the outcome itself would send a
                // failed field on to `extra` instead of reporting it.
                if (key == "subtype"sv) return ok = opt_text(v, e.subtype), true;
                if (key == "session_id"sv) return ok = opt_text(v, e.session_id), true;
                if (key == "model"sv) return ok = opt_text(v, e.model), true;
                if (key == "tools"sv) return ok = opt_json_list(v, e.tools), true;
                if (key == "mcp_servers"sv) return ok = opt_json_list(v, e.mcp_servers), true;
                return false;
            });
        }
        if (tag == "assistant"sv) {
            auto& e = out.emplace<stream::Assistant>();
            bool has_message = false;
            if (!body(i, tag_at, e.extra, [&](std::string const& key, std::size_t v, bool& ok) {
                    // Null is not accepted in place of the message here, since message() requires
                    // an object. A "user" line differs: its message is optional and null leaves it
                    // absent.
                    if (key == "message"sv) return has_message = true, ok = message(v, e.message), true;
                    if (key == "session_id"sv) return ok = opt_text(v, e.session_id), true;
                    return false;
                }))
                return false;
            return has_message || fail(json::missing_field("message"));
        }
        if (tag == "content_block_start"sv) {
            auto& e = out.emplace<stream::ContentBlockStart>();
            return body(i, tag_at, e.extra, [&](std::string const& key, std::size_t v, bool& ok) {
                if (key == "index"sv) return ok = opt_uint(v, e.index), true;
                if (key == "content_block"sv) {
                    // Returning without touching `ok` is enough, because body sets it to true
                    // before each call.
                    if (is_null(v)) return e.content_block.reset(), true;
                    return ok = content_block(v, e.content_block.emplace()), true;
                }
                return false;
            });
        }
        if (tag == "content_block_delta"sv) {
            auto& e = out.emplace<stream::ContentBlockDelta>();
            return body(i, tag_at, e.extra, [&](std::string const& key, std::size_t v, bool& ok) {
                if (key == "index"sv) return ok = opt_uint(v, e.index), true;
                if (key == "delta"sv) {
                    if (is_null(v)) return e.delta.reset(), true;
                    return ok = stream_delta(v, e.delta.emplace()), true;
                }
                return false;
            });
        }
        if (tag == "content_block_stop"sv) {
            auto& e = out.emplace<stream::ContentBlockStop>();
            return body(i, tag_at, e.extra, [&](std::string const& key, std::size_t v, bool& ok) {
                if (key == "index"sv) return ok = opt_uint(v, e.index), true;
                return false;
            });
        }
        if (tag == "result"sv) return result(i, tag_at, out.emplace<stream::Result>());
        if (tag == "message_start"sv) {
            auto& e = out.emplace<stream::MessageStart>();
            // Takes no key, so every member besides the tag ends up in `extra`.
            return body(i, tag_at, e.extra, [](std::string const&, std::size_t, bool&) { return false; });
        }
        if (tag == "message_delta"sv) {
            auto& e = out.emplace<stream::MessageDelta>();
            return body(i, tag_at, e.extra, [&](std::string const& key, std::size_t v, bool& ok) {
                // The "delta" of this event is kept as plain JSON and is not read as a
                // StreamDelta, so its shape cannot cause an error.
                if (key == "delta"sv) return opt_json(v, e.delta), true;
                if (key == "usage"sv) return ok = opt_usage(v, e.usage), true;
                return false;
            });
        }
        if (tag == "message_stop"sv) {
            auto& e = out.emplace<stream::MessageStop>();
            return body(i, tag_at, e.extra, [](std::string const&, std::size_t, bool&) { return false; });
        }
        if (tag == "rate_limit_event"sv) {
            auto& e = out.emplace<stream::RateLimitEvent>();
            return body(i, tag_at, e.extra, [&](std::string const& key, std::size_t v, bool& ok) {
                if (key != "rate_limit_info"sv) return false;
                if (is_null(v)) return e.rate_limit_info.reset(), true;
                return ok = rate_limit_info(v, e.rate_limit_info.emplace()), true;
            });
        }
        if (tag == "tool_progress"sv) {
            auto& e = out.emplace<stream::ToolProgress>();
            return body(i, tag_at, e.extra, [&](std::string const& key, std::size_t v, bool& ok) {
                if (key == "tool_use_id"sv) return ok = opt_text(v, e.tool_use_id), true;
                if (key == "tool_name"sv) return ok = opt_text(v, e.tool_name), true;
                if (key == "elapsed_time_seconds"sv) return ok = opt_f64(v, e.elapsed_time_seconds), true;
                return false;
            });
        }
        if (tag == "user"sv) {
            auto& e = out.emplace<stream::User>();
            return body(i, tag_at, e.extra, [&](std::string const& key, std::size_t v, bool& ok) {
                if (key != "message"sv) return false;
                if (is_null(v)) return e.message.reset(), true;
                return ok = message(v, e.message.emplace()), true;
            });
        }
        if (tag == "control_response"sv) {
            auto& e = out.emplace<stream::ControlResponse>();
            return body(i, tag_at, e.extra, [&](std::string const& key, std::size_t v, bool&) {
                if (key != "response"sv) return false;
                // Any JSON is accepted for the response, so `ok` is not needed and keeps its
                // initial true.
                opt_json(v, e.response);
                return true;
            });
        }
        // Reached for unfamiliar tags. The members are neither read nor kept, so such a line
        // succeeds with an empty record.
        out.emplace<stream::Unknown>();
        return true;
    }

    bool result(std::size_t i, std::size_t tag_at, stream::Result& e) {
        // Counts sightings and not values: "cost_usd":null followed by "total_cost_usd":0.5 is
        // still refused. The same spelling given twice does not get this far on a line, as
        // repeated keys have been collapsed by then.
        bool cost_seen = false;
        return body(i, tag_at, e.extra, [&](std::string const& key, std::size_t v, bool& ok) {
            if (key == "subtype"sv) return ok = opt_text(v, e.subtype), true;
            if (key == "duration_ms"sv) return ok = opt_uint(v, e.duration_ms), true;
            if (key == "session_id"sv) return ok = opt_text(v, e.session_id), true;
            if (key == "result"sv) return ok = opt_text(v, e.result), true;
            if (key == "cost_usd"sv || key == "total_cost_usd"sv) {
                // The two spellings fill one field; both on one line is refused.
                if (cost_seen) return ok = fail(json::duplicate_field("cost_usd")), true;
                cost_seen = true;
                return ok = opt_f64(v, e.cost_usd), true;
            }
            if (key == "is_error"sv) return ok = opt_bool(v, e.is_error), true;
            if (key == "usage"sv) return ok = opt_usage(v, e.usage), true;
            if (key == "num_turns"sv) return ok = opt_uint(v, e.num_turns), true;
            if (key == "duration_api_ms"sv) return ok = opt_uint(v, e.duration_api_ms), true;
            if (key == "stop_reason"sv) return ok = opt_text(v, e.stop_reason), true;
            if (key == "terminal_reason"sv) return ok = opt_text(v, e.terminal_reason), true;
            if (key == "api_error_status"sv) return ok = opt_uint(v, e.api_error_status), true;
            if (key == "modelUsage"sv) return opt_json(v, e.model_usage), true;
            if (key == "permission_denials"sv) {
                if (is_null(v)) return e.permission_denials.reset(), true;
                if (at(v).kind != TapeTok::Array) return ok = fail_type(v, "a sequence"), true;
                auto& list = e.permission_denials.emplace();
                for (std::size_t j = v + 1; j < at(v).next; j = t_.after(j)) {
                    // The key was taken but its reading failed, hence `ok` false with a result of
                    // true. The message is the one permission_denial has already set.
                    if (!permission_denial(j, list.emplace_back())) return ok = false, true;
                }
                return true;
            }
            return false;
        });
    }

    // A top-level line value: a "stream_event" envelope gives its inner event
    // when that reads, and Unknown otherwise (the envelope's own tag is not a
    // tag of the stream); anything else is read as an event.
    bool line_value(RawStreamEvent& out) {
        // Token 0 is the root value. A root that is not an object skips the envelope check and
        // gets its type error from event().
        if (is_object(0)) {
            std::string_view tag;
            std::size_t tag_at = find_tag(0, tag);
            if (tag_at != std::string::npos && at(tag_at).kind == TapeTok::String && tag == "stream_event"sv) {
                std::size_t inner = find(0, "event");
                // Replaces whatever a failed inner read left in `out`, so no half-filled event
                // gets through.
                if (inner == std::string::npos || !event(inner, out)) out.emplace<stream::Unknown>();
                // The failure has been absorbed into Unknown and the line counts as read, so its
                // message must not linger.
                error.clear();
                return true;
            }
        }
        return event(0, out);
    }

private:
    json::TokenTape& t_;
};

// Shared by the readers that start from a parsed value. The strings are moved out of a private
// tape, so the caller's value is left unchanged.
template <class T, class F>
json::ReadResult<T> read_from_value(Json const& value, F&& read) {
    json::TokenTape tape;
    load_json(tape, value);
    TapeReader reader(tape);
    T out{};
    if (!read(reader, out)) return std::unexpected(std::move(reader.error));
    return out;
}

}  // namespace

StreamLineReader::StreamLineReader() : tape_(std::make_unique<json::TokenTape>()) {}
// Defined here, where TokenTape is a complete type. The header only declares that class, and
// destroying the unique_ptr needs its full definition.
StreamLineReader::~StreamLineReader() = default;

std::expected<RawStreamEvent, StreamLineError> StreamLineReader::read(std::string_view line) {
    // The tape keeps its slots (and their string buffers) for the next line,
    // but not those of a long line: what it holds stays below this size.
    struct TrimLongLine {
        // A reference to the member pointer, so that the destructor can swap in a fresh tape on
        // each way out, errors included. Being declared first, it is destroyed after the locals
        // that refer to the old tape. A line of exactly 65536 bytes keeps its buffers; one byte
        // more discards them.
        std::unique_ptr<json::TokenTape>& tape;
        bool long_line;
        ~TrimLongLine() {
            if (long_line) tape = std::make_unique<json::TokenTape>();
        }
    } trim_long_line{tape_, line.size() > kRetainedLineBytes};

    json::TokenTape& tape = *tape_;
    std::string syntax_error;
    if (!tokenize_json_line(tape, line, syntax_error, json::LoneSurrogates::Replace)) {
        return std::unexpected(StreamLineError{StreamLineError::Kind::NotJson, std::move(syntax_error)});
    }
    // Without this step find would return the first of two equal keys, members would visit both,
    // and append would store both in `extra`. For {"type":"a","x":1,"type":"b"} the tape is
    // rebuilt as "type":"b" followed by "x":1.
    if (tape.repeated_keys) {
        // Rare: read the value as parsing it whole would leave it.
        Json collapsed = collapsed_value(tape, 0);
        load_json(tape, collapsed);
    }
    TapeReader reader(tape);
    RawStreamEvent event;
    if (!reader.line_value(event)) {
        return std::unexpected(StreamLineError{StreamLineError::Kind::NotEvent, std::move(reader.error)});
    }
    return event;
}

std::expected<RawStreamEvent, StreamLineError> read_stream_line(std::string_view line) {
    // Starts with a new tape on each call, so no buffers carry over. For a run of lines, one
    // StreamLineReader kept across them saves those allocations.
    StreamLineReader reader;
    return reader.read(line);
}

json::ReadResult<RawStreamEvent> read_raw_stream_event(Json const& value) {
    // Calls event directly and not line_value, so an unreadable event comes back as an error here,
    // even if the caller took it from an envelope.
    return read_from_value<RawStreamEvent>(value, [](TapeReader& r, RawStreamEvent& out) { return r.event(0, out); });
}

json::ReadResult<UsageInfo> read_usage_info(Json const& value) {
    // Null is refused here, because usage() requires an object. The null-as-absent rule is applied
    // by opt_usage, which this path does not use.
    return read_from_value<UsageInfo>(value, [](TapeReader& r, UsageInfo& out) { return r.usage(0, out); });
}

json::ReadResult<RateLimitInfo> read_rate_limit_info(Json const& value) {
    // As with usage, the value must itself be an object. Members without a field of their own are
    // kept in `extra`.
    return read_from_value<RateLimitInfo>(value,
                                          [](TapeReader& r, RateLimitInfo& out) { return r.rate_limit_info(0, out); });
}

}  // namespace ravel::agents::claude_code
