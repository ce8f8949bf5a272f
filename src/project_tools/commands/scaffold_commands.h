// The template and project-creation commands: the catalogue, prerequisite
// checks and installs, template verification, projects from a template or a
// generator, and cloning.
#pragma once

namespace ravel {

class CommandRegistry;

void register_scaffold_commands(CommandRegistry& registry);

}  // namespace ravel
