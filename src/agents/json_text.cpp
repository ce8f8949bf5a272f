// Parsing JSON text for the agent value readers: an object's repeated key is
// kept as a second member, so the readers see the text as written.
#include <vector>

#include "agents/agent_types.h"

namespace ravel::agents {

namespace {

class RepeatKeepingSax {
public:
    explicit RepeatKeepingSax(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, std::string const&) { return put(Json(v)); }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        stack_.push_back(place(Json::object()));
        return true;
    }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        stack_.push_back(place(Json::array()));
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& ex) {
        error_ = ex.what();
        return false;
    }

    std::string const& error() const { return error_; }

private:
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    Json* place(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        // The ordered map is a vector of members; appending to the vector
        // keeps a repeated key instead of replacing the first member.
        auto& members = static_cast<std::vector<std::pair<std::string const, Json>>&>(
            parent.get_ref<Json::object_t&>());
        members.emplace_back(std::move(key_), std::move(v));
        return &members.back().second;
    }

    Json& root_;
    std::vector<Json*> stack_;
    std::string key_;
    std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_json_keeping_repeats(std::string_view text) {
    Json root;
    RepeatKeepingSax sax(root);
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok) return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    return root;
}

}  // namespace ravel::agents
