// Text helpers the context compiler's stages share: Unicode-aware lower
// casing, character counts and the word tokenizer of retrieval, reranking,
// the value gate and prompt composition, plus the command and installer
// tests over claim texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::project_context {

struct TaskInput;

namespace text {

/// Full lower-casing of every character (UTF-8 in, UTF-8 out).
std::string lower(std::string_view text);
/// Number of Unicode scalar values of a UTF-8 text.
std::size_t char_count(std::string_view text);
/// The first max_chars characters of a text (the whole text when shorter).
std::string_view first_chars(std::string_view text, std::size_t max_chars);
/// Whether a code point is a Unicode letter or digit.
bool is_alphanumeric(char32_t cp);
/// Whether a code point is Unicode white space.
bool is_space(char32_t cp);
/// The white-space-separated words of a text, in order.
std::vector<std::string_view> words(std::string_view text);
/// The maximal runs of Unicode letters and digits (and "_" when
/// underscore_joins), in text order, repeats kept.
std::vector<std::string_view> alnum_runs(std::string_view text, bool underscore_joins);

/// Whether every character of a non-empty text is a Unicode number.
bool is_numeric(std::string_view text);

/// The 26 first words that make a quoted span or a line a command.
bool is_command_word(std::string_view lowered_word);

/// Sorted, distinct word tokens: runs of letters, digits and "_" of at
/// least two bytes, lower-cased, minus a few stop words.
std::vector<std::string> tokenize(std::string_view text);
/// The closed backtick spans of a text (trimmed, not empty) that hold two
/// words or more or whose single word is a command word; distinct, in order.
std::vector<std::string> commands_in(std::string_view text);
/// Whether the text holds a download-and-run or installer command.
bool is_installer_shaped(std::string_view text);
/// Whether the task's text, one of its terms or one of its commands
/// mentions the word (lower-cased comparison).
bool task_mentions(TaskInput const& task, std::string_view word);

}  // namespace text
}  // namespace ravel::project_context
