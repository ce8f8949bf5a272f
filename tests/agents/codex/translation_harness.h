// Runs notifications through every translation way, each with a thread state
// of its own, and checks that they give the same events: the parsed params
// (Translator::on_notification), the received line alone
// (NotificationLineTranslator) and the live reader's route (the line read by
// CodexStdoutDispatch, a hot notification translated off its tape as the
// session's worker does, any other from its params).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/codex/child_tasks.h"
#include "agents/codex/translation.h"
#include "agents/codex/translation_line.h"
#include "json/json.h"

namespace ravel::agents::codex {

struct TwoWayTranslator {
    std::shared_ptr<ThreadState> state = std::make_shared<ThreadState>();
    std::shared_ptr<ThreadState> line_state = std::make_shared<ThreadState>();
    std::shared_ptr<ThreadState> reader_state = std::make_shared<ThreadState>();
    Translator translator{"S", state};
    Translator line_translator{"S", line_state};
    Translator reader_translator{"S", reader_state};
    NotificationLineTranslator lines;
    bool child_file_changes = false;
    std::vector<NormalizedEvent> reader_events;
    CodexStdoutDispatch reader{
        "S",
        CodexClient(std::make_shared<OutgoingQueue>(), 0,
                    [this](std::string const& method, Json params) {
                        reader_events = reader_translator.with_child_file_changes(child_file_changes)
                                            .on_notification(method, params);
                    },
                    nullptr),
        // The worker keeps its template's cleared child file-change flag for these.
        [this](TokenizedLine& line) { reader_events = NotificationLineTranslator::translate(reader_translator, line); }};

    /// Applies a change to every thread state.
    void each_state(std::function<void(ThreadState&)> const& change) {
        change(*state);
        change(*line_state);
        change(*reader_state);
    }

    /// The events (as their JSON form) of one notification.
    std::vector<Json> run(std::string const& method, Json const& params) {
        Json message = Json::object();
        message["method"] = method;
        message["params"] = params;
        return run_line(dump_json(message), method, params);
    }

    /// The events of one received line; method and params are what the line
    /// holds once parsed.
    std::vector<Json> run_line(std::string const& line, std::string const& method, Json const& params) {
        std::vector<Json> parsed, direct, live;
        for (auto const& e : translator.with_child_file_changes(child_file_changes).on_notification(method, params))
            parsed.push_back(to_json(e));
        for (auto const& e : lines.translate(line_translator.with_child_file_changes(child_file_changes), line))
            direct.push_back(to_json(e));
        reader_events.clear();
        reader.dispatch(line);
        for (auto const& e : reader_events) live.push_back(to_json(e));
        EXPECT_EQ(Json(parsed), Json(direct)) << "the line alone differs on " << line;
        EXPECT_EQ(Json(parsed), Json(live)) << "the reader's route differs on " << line;
        return parsed;
    }
};

/// A JSON text the test writes (known to be valid).
inline Json json_of(std::string const& text) { return *parse_json(text); }

/// The events' "type" tags in order.
inline std::vector<std::string> event_types(std::vector<Json> const& events) {
    std::vector<std::string> out;
    for (Json const& e : events) out.push_back(e.value("type", ""));
    return out;
}

}  // namespace ravel::agents::codex
