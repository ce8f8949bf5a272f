// CommandRegistry: the table of IPC commands and the dispatcher over it.
//
// Modules register the commands they own (see command.h for the declarative
// form); the dispatcher matches a call's name exactly and runs the entry's
// handler inline (synchronous commands) or as a pool task (asynchronous).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/invocation.h"
#include "runtime/panic.h"

namespace ravel {

class Shell;
class TaskPool;

/// Synchronous commands answer on the dispatcher lane before the next call is
/// taken; asynchronous ones answer from their own task.
enum class CommandMode { Sync, Async };

/// What a handler may reach besides its invocation.
struct CommandContext {
    Shell& shell;
    TaskPool& pool;
};

/// Decodes the arguments, runs the body and answers the invocation.
using CommandHandler = std::function<void(Invocation&, CommandContext&)>;

/// What is left of an asynchronous command after its lane step: runs as the
/// command's task.
using CommandContinuation = std::move_only_function<void(Invocation&, CommandContext&)>;

/// The part of an asynchronous command that runs on the dispatcher lane, in
/// the order the calls arrived, before its task is started (for example
/// taking a place in a per-session queue). Returns the rest of the command,
/// or nothing when it has answered the call itself.
using LaneStep = std::function<CommandContinuation(Invocation&, CommandContext&)>;

/// One entry of the table.
struct CommandEntry {
    std::string name;
    CommandMode mode = CommandMode::Sync;
    CommandHandler handler;
    /// Asynchronous commands only: when set, the dispatcher runs it on the
    /// lane and what it returns as the task (the handler still runs the
    /// whole command at once).
    LaneStep lane_step;
};

/// The fixed table of commands, built at start-up before any call arrives.
class CommandRegistry {
public:
    /// Adds an entry; a duplicate name is a programming error and stops the program.
    void add(CommandEntry entry);

    /// The entry with exactly this name (no trimming, case-sensitive), or null.
    CommandEntry const* find(std::string_view name) const;

    /// Every registered name, sorted.
    std::vector<std::string> names() const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, CommandEntry, Hash, std::equal_to<>> entries_;
};

/// Hands calls to the registry's entries. Returns false when the name is not
/// in the table (the invocation is left unanswered for the shell).
class Dispatcher {
public:
    Dispatcher(CommandRegistry const& registry, Shell& shell, TaskPool& pool, PanicSink panic_sink = {});

    /// Runs a synchronous command inline, or starts an asynchronous one's task
    /// (after its lane step, when it has one).
    bool dispatch(Invocation& invocation);

    /// dispatch(), answering an unknown name with "Command {} not found".
    void dispatch_or_refuse(Invocation invocation);

private:
    template <class Body>
    void run_guarded(std::string const& name, Invocation& invocation, Body& body);
    /// Runs an asynchronous command's body as a pool task; a task the pool
    /// cannot start answers the call with the reason.
    void start_task(CommandEntry const& entry, Invocation invocation, CommandContinuation body);

    CommandRegistry const& registry_;
    Shell& shell_;
    TaskPool& pool_;
    PanicSink panic_sink_;
};

/// "Command {} not found".
std::string command_not_found_message(std::string_view name);

}  // namespace ravel
