#include "shell/command_registry.h"

#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "runtime/panic.h"
#include "runtime/task_pool.h"

namespace ravel {

void CommandRegistry::add(CommandEntry entry) {
    std::string name = entry.name;
    auto [it, inserted] = entries_.emplace(name, std::move(entry));
    if (!inserted) {
        spdlog::critical("[dispatcher] command {} registered twice", name);
        std::abort();
    }
}

CommandEntry const* CommandRegistry::find(std::string_view name) const {
    // Every command name is 9 to 56 bytes long; anything else never matches.
    if (name.size() < 9 || name.size() > 56) return nullptr;
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (auto const& [name, _] : entries_) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

std::string command_not_found_message(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatcher::Dispatcher(CommandRegistry const& registry, Shell& shell, TaskPool& pool, PanicSink panic_sink)
    : registry_(registry), shell_(shell), pool_(pool), panic_sink_(std::move(panic_sink)) {}

template <class Body>
void Dispatcher::run_guarded(std::string const& name, Invocation& invocation, Body& body) {
    CommandContext ctx{shell_, pool_};
    try {
        body(invocation, ctx);
    } catch (...) {
        // A failing body never takes the dispatcher down: it is recorded like
        // a panic, with its text, and the call is answered with a plain
        // error; what the exception says of the program's insides stays in
        // the log.
        PanicInfo info{current_thread_name(), "command " + name, current_exception_text()};
        spdlog::error("[dispatcher] command {} failed: {}", name, info.message);
        if (panic_sink_) panic_sink_(info);
        invocation.reply.reject(fmt::format("command {} failed unexpectedly; the details are in the log", name));
    }
}

bool Dispatcher::dispatch(Invocation& invocation) {
    CommandEntry const* entry = registry_.find(invocation.command);
    if (!entry) return false;
    if (entry->mode == CommandMode::Sync) {
        run_guarded(entry->name, invocation, entry->handler);
        return true;
    }
    if (entry->lane_step) {
        CommandContinuation rest;
        auto step = [&](Invocation& inv, CommandContext& ctx) { rest = entry->lane_step(inv, ctx); };
        run_guarded(entry->name, invocation, step);
        if (!rest || invocation.reply.answered()) return true;
        pool_.spawn([entry, rest = std::move(rest), inv = std::move(invocation), this]() mutable {
            run_guarded(entry->name, inv, rest);
        });
        return true;
    }
    pool_.spawn([entry, inv = std::move(invocation), this]() mutable { run_guarded(entry->name, inv, entry->handler); });
    return true;
}

void Dispatcher::dispatch_or_refuse(Invocation invocation) {
    if (!dispatch(invocation)) invocation.reply.reject(command_not_found_message(invocation.command));
}

}  // namespace ravel
