#include "agents/grok/grok_model_catalog.h"

#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "json/json.h"

namespace ravel::agents::acp {

namespace {

// The member of an object, or null when value is no object or lacks it.
Json const* catalog_member(Json const& value, char const* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The text of a string member that is not blank after trimming.
std::optional<std::string> catalog_nonblank(Json const* value) {
    if (!value || !value->is_string()) return std::nullopt;
    std::string const& text = value->get_ref<std::string const&>();
    if (trim(text).empty()) return std::nullopt;
    return text;
}

// An effort entry's level name: "value" when the entry has it, else "id";
// trimmed, and only when not blank.
std::optional<std::string> catalog_effort_name(Json const& entry) {
    Json const* chosen = catalog_member(entry, "value");
    if (!chosen) chosen = catalog_member(entry, "id");
    auto name = catalog_nonblank(chosen);
    if (!name) return std::nullopt;
    return std::string(trim(*name));
}

}  // namespace

Json grok_catalog_as_cli_model_infos(Json const& initialize_result) {
    Json out = Json::array();
    Json const* model_state = catalog_member(initialize_result, "_meta");
    model_state = model_state ? catalog_member(*model_state, "modelState") : nullptr;
    if (!model_state) return out;
    std::optional<std::string> const current = catalog_nonblank(catalog_member(*model_state, "currentModelId"));
    Json const* models = catalog_member(*model_state, "availableModels");
    if (!models || !models->is_array()) return out;

    std::size_t position = 0;
    for (Json const& model : *models) {
        std::size_t const index = position++;
        auto raw_id = catalog_nonblank(catalog_member(model, "modelId"));
        if (!raw_id) continue;
        std::string const id(trim(*raw_id));

        static Json const no_meta = Json::object();
        Json const* meta = catalog_member(model, "_meta");
        if (!meta || !meta->is_object()) meta = &no_meta;

        std::vector<std::string> levels;
        std::optional<std::string> default_effort;
        if (Json const* efforts = catalog_member(*meta, "reasoningEfforts"); efforts && efforts->is_array()) {
            for (Json const& entry : *efforts) {
                auto name = catalog_effort_name(entry);
                if (!name) continue;
                levels.push_back(*name);
                Json const* marked = catalog_member(entry, "default");
                if (!default_effort && marked && marked->is_boolean() && marked->get<bool>()) default_effort = *name;
            }
        }
        Json const* supports = catalog_member(*meta, "supportsReasoningEffort");
        bool const effort = supports && supports->is_boolean() && supports->get<bool>() && !levels.empty();

        Json info = Json::object();
        info["value"] = id;
        auto name = catalog_nonblank(catalog_member(model, "name"));
        info["displayName"] = name ? *name : id;
        Json const* description = catalog_member(model, "description");
        info["description"] = description && description->is_string() ? *description : Json("");
        info["isDefault"] = current ? id == *current : index == 0;
        if (effort) {
            info["supportsEffort"] = true;
            info["supportedEffortLevels"] = levels;
            if (default_effort) info["defaultEffort"] = *default_effort;
        }
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace ravel::agents::acp
