// The long default texts of the settings: the changelog summarizer's prompt
// and the prompt of each documentation category.
#pragma once

#include <map>
#include <string>

namespace ravel {

/// The default system prompt of the changelog summarizer.
std::string default_changelog_prompt();

/// The default prompt of each documentation category ("deployment",
/// "operations", "configuration", "coding", "end-user").
std::map<std::string, std::string> default_documentation_prompts();

/// The category prompts of earlier releases that a settings read replaces with
/// the current defaults while the user has not edited them.
std::map<std::string, std::string> superseded_documentation_prompts();

}  // namespace ravel
