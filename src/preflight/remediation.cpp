#include "preflight/remediation.h"

namespace ravel::preflight {

namespace {

using yaml::Read;
using yaml::YamlNode;

Read<std::uint32_t> minutes_of(YamlNode const* node) {
    if (!node) return 3u;
    return yaml::unsigned_32(*node);
}

Read<StepAction> read_action(YamlNode const& node) {
    auto value = yaml::tagged(node, "StepAction");
    if (!value) return std::unexpected(value.error());
    if (value->kind == "open_url") {
        auto fields = variant_fields(*value, {{"url", true}, {"label", false}}, "struct variant StepAction::OpenUrl");
        if (!fields) return std::unexpected(fields.error());
        auto url = yaml::text(*(*fields)[0]);
        if (!url) return std::unexpected(url.error());
        auto label = yaml::optional_text((*fields)[1]);
        if (!label) return std::unexpected(label.error());
        return OpenUrlAction{std::move(*url), std::move(*label)};
    }
    if (value->kind == "manual_confirm") {
        auto fields = variant_fields(*value, {{"label", false}}, "struct variant StepAction::ManualConfirm");
        if (!fields) return std::unexpected(fields.error());
        auto label = yaml::optional_text((*fields)[0]);
        if (!label) return std::unexpected(label.error());
        return ManualConfirmAction{std::move(*label)};
    }
    if (value->kind == "paste_and_verify") return PasteAndVerifyAction{};
    if (value->kind == "confirm_install") return ConfirmInstallAction{};
    return UnsupportedAction{};
}

Read<RemediationStep> read_step(YamlNode const& node) {
    auto fields = yaml::record_fields(
        node, {{"id", true}, {"title", true}, {"body", false}, {"action", false}, {"screenshot", false}},
        "struct RemediationStep");
    if (!fields) return std::unexpected(fields.error());
    auto const& f = *fields;
    RemediationStep out;
    auto id = yaml::text(*f[0]);
    if (!id) return std::unexpected(id.error());
    out.id = std::move(*id);
    auto title = yaml::text(*f[1]);
    if (!title) return std::unexpected(title.error());
    out.title = std::move(*title);
    auto body = yaml::optional_text(f[2]);
    if (!body) return std::unexpected(body.error());
    out.body = std::move(*body);
    if (f[3] && !yaml::is_null(*f[3])) {
        auto action = read_action(*f[3]);
        if (!action) return std::unexpected(action.error());
        out.action = std::move(*action);
    }
    auto screenshot = yaml::optional_text(f[4]);
    if (!screenshot) return std::unexpected(screenshot.error());
    out.screenshot = std::move(*screenshot);
    return out;
}

Read<Remediation> read_automated(yaml::Tagged const& value) {
    auto fields = variant_fields(
        value, {{"estimated_minutes", false}, {"command", true}, {"args", false}, {"success_message", false}},
        "struct variant Remediation::Automated");
    if (!fields) return std::unexpected(fields.error());
    auto const& f = *fields;
    AutomatedRemediation out;
    auto minutes = minutes_of(f[0]);
    if (!minutes) return std::unexpected(minutes.error());
    out.estimated_minutes = *minutes;
    auto command = yaml::text(*f[1]);
    if (!command) return std::unexpected(command.error());
    out.command = std::move(*command);
    if (f[2]) {
        auto args = yaml::text_list(*f[2]);
        if (!args) return std::unexpected(args.error());
        out.args = std::move(*args);
    }
    auto message = yaml::optional_text(f[3]);
    if (!message) return std::unexpected(message.error());
    out.success_message = std::move(*message);
    return Remediation{std::move(out)};
}

Read<Remediation> read_guided(yaml::Tagged const& value) {
    auto fields = variant_fields(value, {{"estimated_minutes", false}, {"steps", true}},
                                 "struct variant Remediation::GuidedSteps");
    if (!fields) return std::unexpected(fields.error());
    GuidedStepsRemediation out;
    auto minutes = minutes_of((*fields)[0]);
    if (!minutes) return std::unexpected(minutes.error());
    out.estimated_minutes = *minutes;
    YamlNode const& steps = *(*fields)[1];
    if (!yaml::is_empty_value(steps)) {
        if (steps.kind != YamlNode::Kind::Sequence) return std::unexpected(yaml::invalid_type(steps, "a sequence"));
        for (auto const& item : steps.items) {
            auto step = read_step(item);
            if (!step) return std::unexpected(step.error());
            out.steps.push_back(std::move(*step));
        }
    }
    return Remediation{std::move(out)};
}

Read<Remediation> read_external(yaml::Tagged const& value) {
    auto fields = variant_fields(value, {{"info", false}}, "struct variant Remediation::ExternalOnly");
    if (!fields) return std::unexpected(fields.error());
    auto info = yaml::optional_text((*fields)[0]);
    if (!info) return std::unexpected(info.error());
    return Remediation{ExternalOnlyRemediation{std::move(*info)}};
}

}  // namespace

Read<Remediation> read_remediation(YamlNode const& node) {
    auto value = yaml::tagged(node, "Remediation");
    if (!value) return std::unexpected(value.error());
    if (value->kind == "automated") return read_automated(*value);
    if (value->kind == "guided_steps") return read_guided(*value);
    if (value->kind == "external_only") return read_external(*value);
    return Remediation{UnsupportedRemediation{}};
}

}  // namespace ravel::preflight
