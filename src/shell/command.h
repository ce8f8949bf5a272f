// The declarative form of a command: its arguments in declaration order and
// its body. Include this only in the .cpp files that register commands.
//
//   add_command(registry, "get_git_diff", CommandMode::Sync,
//       args(arg<std::string>("projectPath"), arg<std::optional<std::uint64_t>>("maxBytes")),
//       [](std::string const& path, std::optional<std::uint64_t> max) -> Result<GitDiff, std::string> {...});
//
// Argument kinds: arg<T>(key) reads a JSON member (std::optional<T> makes it
// optional; null then means absent); a std::filesystem::path is read from a
// text, which is refused when it holds a NUL byte whatever its key;
// arg<T>(key, nul_answer(text)) answers a NUL byte in the argument with the
// command's own text instead (a "{}" there is the argument as sent);
// state<T>(key) injects a managed state as
// T&; app(key) injects the Shell; app_context(key) injects the CommandContext
// (shell and pool); calling_window(key) injects the calling Window.
// The first argument that cannot be decoded is answered with
// "invalid args `{key}` for command `{name}`: {text}" and the body never runs.
//
// A body returns void, a value, or std::expected<value, error>. Values are
// written with json::Writer; an error is answered as its JSON form: a string
// as itself, an AppError as its message, a described record as its object.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "core/app_error.h"
#include "json/record.h"
#include "platform/shell.h"
#include "shell/command_registry.h"

namespace ravel {

/// Naming options of one command's messages.
struct CommandOptions {
    /// Writes the command name between double quotes in argument errors.
    bool quote_name = false;
};

namespace command_detail {

/// What decoding needs besides the argument itself.
struct DecodeContext {
    Invocation& invocation;
    CommandContext& command;
    std::string_view name;  ///< the command name as messages print it
    /// No later argument of the command reads the member this one reads, so
    /// a text may be moved out of the call instead of copied.
    bool last_reader = false;
};

std::string wrap_arg_error(std::string_view key, std::string_view name, std::string_view text);
std::string missing_key(std::string_view name, std::string_view key);
std::string bytes_payload(std::string_view name, std::string_view key);
std::string state_not_managed(std::string_view key, std::string_view name);
/// The text of a string argument as sent, its JSON form for anything else.
std::string json_text(Json const& value);
/// The refusal of an argument that names a path, a file, a branch, a tag, a
/// remote, a ref or another name (by its key, or by the key of a member
/// inside it; always when names_a_path) and holds a NUL byte: the operating
/// system and git would read it cut short at the NUL. None otherwise.
std::optional<std::string> nul_in_path_or_name(std::string_view key, Json const& value, bool names_a_path = false);

/// Whether a decoded argument type is a path (std::filesystem::path, optional or not).
template <class T>
struct IsPathArg : std::false_type {};
template <>
struct IsPathArg<std::filesystem::path> : std::true_type {};
template <>
struct IsPathArg<std::optional<std::filesystem::path>> : std::true_type {};

/// Reads an argument's value: a path from its text, anything else by its reader.
template <class T>
std::expected<T, std::string> read_arg(Json const& value) {
    if constexpr (std::is_same_v<T, std::filesystem::path>) {
        auto text = json::Reader<std::string>::read(value);
        if (!text) return std::unexpected(std::move(text.error()));
        return std::filesystem::path(std::move(*text));
    } else if constexpr (std::is_same_v<T, std::optional<std::filesystem::path>>) {
        auto text = json::Reader<std::optional<std::string>>::read(value);
        if (!text) return std::unexpected(std::move(text.error()));
        if (!*text) return T{};
        return T{std::filesystem::path(std::move(**text))};
    } else {
        return json::Reader<T>::read(value);
    }
}

template <class D>
struct IsStateArg : std::false_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace command_detail

/// The command's own answer to a NUL byte in one argument.
struct NulAnswer {
    std::string_view text;
};
constexpr NulAnswer nul_answer(std::string_view text) { return {text}; }

/// A JSON argument.
template <class T>
struct JsonArg {
    using Value = T;
    std::string_view key;
    std::string_view nul_text = {};  ///< the command's own answer to a NUL byte; empty: the frame's

    std::expected<T, std::string> decode(command_detail::DecodeContext& ctx) const {
        using namespace command_detail;
        if (ctx.invocation.raw_payload)
            return std::unexpected(wrap_arg_error(key, ctx.name, bytes_payload(ctx.name, key)));
        Json const& payload = ctx.invocation.payload;
        Json::const_iterator member = payload.is_object() ? payload.find(key) : payload.end();
        if (member == payload.end()) {
            if constexpr (IsOptional<T>::value) {
                return T{};
            } else {
                return std::unexpected(wrap_arg_error(key, ctx.name, missing_key(ctx.name, key)));
            }
        }
        if (auto refused = nul_in_path_or_name(key, *member, IsPathArg<T>::value || !nul_text.empty())) {
            if (!nul_text.empty()) return std::unexpected(fmt::format(fmt::runtime(nul_text), json_text(*member)));
            return std::unexpected(wrap_arg_error(key, ctx.name, *refused));
        }
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
            // A large text (a file's content) is taken, not copied, by its last reader.
            if (ctx.last_reader && member->is_string())
                return T(std::move(const_cast<Json&>(*member).get_ref<std::string&>()));
        }
        auto value = read_arg<T>(*member);
        if (!value) return std::unexpected(wrap_arg_error(key, ctx.name, value.error()));
        return std::move(*value);
    }
};

/// A managed state, injected as a reference.
template <class S>
struct StateArg {
    using Value = std::shared_ptr<S>;
    std::string_view key;

    std::expected<Value, std::string> decode(command_detail::DecodeContext& ctx) const {
        auto s = ctx.command.shell.state<S>();
        if (!s) return std::unexpected(command_detail::state_not_managed(key, ctx.name));
        return s;
    }
};

/// The application handle (the shell).
struct AppArg {
    using Value = Shell*;
    std::string_view key;
    std::expected<Value, std::string> decode(command_detail::DecodeContext& ctx) const {
        return &ctx.command.shell;
    }
};

/// The application handle with the task pool, for bodies that start tasks of
/// their own.
struct AppContextArg {
    using Value = CommandContext;
    std::string_view key;
    std::expected<Value, std::string> decode(command_detail::DecodeContext& ctx) const { return ctx.command; }
};

/// The window that hosts the calling web view.
struct WindowArg {
    using Value = std::shared_ptr<Window>;
    std::string_view key;
    std::expected<Value, std::string> decode(command_detail::DecodeContext& ctx) const {
        auto w = ctx.invocation.window_label.empty() ? nullptr
                                                     : ctx.command.shell.window(ctx.invocation.window_label);
        if (!w) return std::unexpected(std::string("current webview is not a WebviewWindow"));
        return w;
    }
};

namespace command_detail {
template <class S>
struct IsStateArg<StateArg<S>> : std::true_type {};
}  // namespace command_detail

template <class T>
constexpr JsonArg<T> arg(std::string_view key) {
    return {key};
}
template <class T>
constexpr JsonArg<T> arg(std::string_view key, NulAnswer answer) {
    return {key, answer.text};
}
template <class S>
constexpr StateArg<S> state(std::string_view key) {
    return {key};
}
constexpr AppArg app(std::string_view key) { return {key}; }
constexpr AppContextArg app_context(std::string_view key) { return {key}; }
constexpr WindowArg calling_window(std::string_view key) { return {key}; }

template <class... A>
constexpr std::tuple<A...> args(A... a) {
    return {a...};
}

namespace command_detail {

// Passes decoded values to the body: states as references, the rest as values.
template <class D, class V>
decltype(auto) pass(V& v) {
    if constexpr (std::is_same_v<D, AppArg>) {
        return static_cast<Shell&>(*v);
    } else if constexpr (std::is_same_v<D, WindowArg>) {
        return static_cast<Window&>(*v);
    } else if constexpr (IsStateArg<D>::value) {
        return static_cast<typename D::Value::element_type&>(*v);
    } else {
        return (v);
    }
}

template <class E>
Json error_json(E const& e) {
    if constexpr (std::is_same_v<E, std::string>) {
        return Json(e);
    } else if constexpr (std::is_same_v<E, AppError>) {
        return Json(e.message());
    } else {
        return json::Writer<E>::write(e);
    }
}

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <class R>
void answer(ReplyHandle& reply, R&& result) {
    using T = std::remove_cvref_t<R>;
    if constexpr (IsExpected<T>::value) {
        if (!result) {
            reply.reject(error_json(result.error()));
        } else if constexpr (std::is_void_v<typename T::value_type>) {
            reply.resolve(Json(nullptr));
        } else if constexpr (std::is_same_v<typename T::value_type, std::string> && !std::is_lvalue_reference_v<R>) {
            // A text answer (a file's content, say) is moved, not copied.
            reply.resolve(Json(std::move(*result)));
        } else {
            reply.resolve(json::Writer<typename T::value_type>::write(*result));
        }
    } else {
        reply.resolve(json::Writer<T>::write(result));
    }
}

// The decoded values of a command's arguments, in declaration order.
template <class Tuple, class Seq>
struct DecodedValues;
template <class Tuple, std::size_t... I>
struct DecodedValues<Tuple, std::index_sequence<I...>> {
    using type = std::tuple<std::optional<typename std::tuple_element_t<I, Tuple>::Value>...>;
};

// For each argument, whether no later one reads the same member.
template <class Tuple, std::size_t... I>
std::array<bool, sizeof...(I)> last_readers(Tuple const& descriptors, std::index_sequence<I...>) {
    std::array<std::string_view, sizeof...(I)> const keys{std::get<I>(descriptors).key...};
    std::array<bool, sizeof...(I)> last{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        last[i] = true;
        for (std::size_t j = i + 1; j < keys.size(); ++j)
            if (keys[j] == keys[i]) last[i] = false;
    }
    return last;
}

// Decodes in declaration order; the first failure answers the call and stops
// the rest.
template <class Tuple, std::size_t... I>
std::optional<typename DecodedValues<Tuple, std::index_sequence<I...>>::type> decode_all(
    Invocation& inv, CommandContext& cctx, std::string_view name, Tuple const& descriptors,
    std::array<bool, sizeof...(I)> const& last, std::index_sequence<I...>) {
    [[maybe_unused]] DecodeContext ctx{inv, cctx, name};  // unused by commands without arguments
    typename DecodedValues<Tuple, std::index_sequence<I...>>::type values;
    std::string error;
    bool ok = ([&] {
        ctx.last_reader = last[I];
        auto v = std::get<I>(descriptors).decode(ctx);
        if (!v) {
            error = std::move(v.error());
            return false;
        }
        std::get<I>(values).emplace(std::move(*v));
        return true;
    }() && ...);
    if (!ok) {
        inv.reply.reject(error);
        return std::nullopt;
    }
    return values;
}

// Runs the body with decoded values and answers the call.
template <class Tuple, class Body, class Values, std::size_t... I>
void invoke(Invocation& inv, Body& body, Values& values, std::index_sequence<I...>) {
    using Result = decltype(body(pass<std::tuple_element_t<I, Tuple>>(*std::get<I>(values))...));
    if constexpr (std::is_void_v<Result>) {
        body(pass<std::tuple_element_t<I, Tuple>>(*std::get<I>(values))...);
        inv.reply.resolve(Json(nullptr));
    } else {
        answer(inv.reply, body(pass<std::tuple_element_t<I, Tuple>>(*std::get<I>(values))...));
    }
}

template <class Tuple, class Body, std::size_t... I>
void run(Invocation& inv, CommandContext& cctx, std::string_view name, Tuple const& descriptors,
         std::array<bool, sizeof...(I)> const& last, Body& body, std::index_sequence<I...> seq) {
    auto values = decode_all(inv, cctx, name, descriptors, last, seq);
    if (values) invoke<Tuple>(inv, body, *values, seq);
}

// Whether a descriptor must be decoded on the dispatcher lane (it declares
// `static constexpr bool on_lane = true`).
template <class D>
concept LaneDescriptor = requires { requires D::on_lane; };

}  // namespace command_detail

/// Registers one command. An asynchronous command with an argument that
/// declares `static constexpr bool on_lane = true` decodes all its arguments
/// on the dispatcher lane, in the order the calls arrived (so such an
/// argument may take a place in a queue), and runs only its body as a task.
template <class... D, class Body>
void add_command(CommandRegistry& registry, std::string_view name, CommandMode mode, std::tuple<D...> descriptors,
                 Body body, CommandOptions options = {}) {
    std::string shown = options.quote_name ? fmt::format("\"{}\"", name) : std::string(name);
    auto const last = command_detail::last_readers(descriptors, std::index_sequence_for<D...>{});
    if constexpr ((command_detail::LaneDescriptor<D> || ...)) {
        using Tuple = std::tuple<D...>;
        if (mode == CommandMode::Async) {
            LaneStep lane_step = [descriptors, last, body, shown](Invocation& inv,
                                                                  CommandContext& cctx) -> CommandContinuation {
                auto values =
                    command_detail::decode_all(inv, cctx, shown, descriptors, last, std::index_sequence_for<D...>{});
                if (!values) return {};
                return [body, values = std::move(*values)](Invocation& task_inv, CommandContext&) mutable {
                    command_detail::invoke<Tuple>(task_inv, body, values, std::index_sequence_for<D...>{});
                };
            };
            // The whole command at once, for callers that run an entry themselves.
            CommandHandler whole = [lane_step](Invocation& inv, CommandContext& cctx) {
                if (CommandContinuation rest = lane_step(inv, cctx)) rest(inv, cctx);
            };
            registry.add(CommandEntry{std::string(name), mode, std::move(whole), std::move(lane_step)});
            return;
        }
    }
    registry.add(CommandEntry{
        std::string(name), mode,
        [descriptors, last, body = std::move(body), shown](Invocation& inv, CommandContext& cctx) mutable {
            command_detail::run(inv, cctx, shown, descriptors, last, body, std::index_sequence_for<D...>{});
        }});
}

}  // namespace ravel
