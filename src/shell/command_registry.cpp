#include "shell/command_registry.h"

#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "runtime/panic.h"
#include "runtime/task_pool.h"
#include "runtime/thread_start.h"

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
    // A failing body never takes the dispatcher down: it is recorded like a
    // panic, with its text, and the call is answered with a plain error;
    // what the exception says of the program's insides stays in the log.
    // Call inside a catch block.
    auto failed_unexpectedly = [&] {
        PanicInfo info{current_thread_name(), "command " + name, current_exception_text()};
        spdlog::error("[dispatcher] command {} failed: {}", name, info.message);
        if (panic_sink_) panic_sink_(info);
        invocation.reply.reject(fmt::format("command {} failed unexpectedly; the details are in the log", name));
    };
    try {
        body(invocation, ctx);
    } catch (std::system_error const& error) {
        // A thread the body needed could not be made (the user's process
        // limit reached): the call's own error, no fault of the program's.
        if (!is_thread_start_failure(error)) return failed_unexpectedly();
        spdlog::warn("[dispatcher] command {} could not start a thread: {}", name, error.code().message());
        invocation.reply.reject(fmt::format("command {} failed: {}", name, thread_start_failure(error)));
    } catch (...) {
        failed_unexpectedly();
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
        start_task(*entry, std::move(invocation), std::move(rest));
        return true;
    }
    start_task(*entry, std::move(invocation), [entry](Invocation& inv, CommandContext& ctx) { entry->handler(inv, ctx); });
    return true;
}

void Dispatcher::start_task(CommandEntry const& entry, Invocation invocation, CommandContinuation body) {
    // The call stays reachable here, so that a task the pool cannot start
    // is answered with the reason.
    auto call = std::make_shared<Invocation>(std::move(invocation));
    auto started = pool_.try_spawn([&entry, call, body = std::move(body), this]() mutable {
        run_guarded(entry.name, *call, body);
    });
    if (!started) {
        spdlog::warn("[dispatcher] command {} could not start: {}", entry.name, started.error());
        call->reply.reject(fmt::format("command {} failed: {}", entry.name, started.error()));
    }
}

void Dispatcher::dispatch_or_refuse(Invocation invocation) {
    if (!dispatch(invocation)) invocation.reply.reject(command_not_found_message(invocation.command));
}

}  // namespace ravel
