/*
 * Holds the long prompt texts as string literals built into the program and hands them out through
 * three functions without parameters or shared state. Each call builds a new string or map, so a
 * caller may change what it receives without affecting the next one. The two documentation maps
 * use the same five category keys, which lets a caller set an earlier text beside its present
 * counterpart by looking up one key in both. A category added to or renamed in one map therefore
 * needs a look at the other.
 */
#include "settings/default_texts.h"

namespace ravel {

// The prompt also sets the format of the model's answer: one JSON object with five members, each
// of them a string. That is why technical_details is asked for as one string with line feeds
// between its bullets and not as an array. The category list stands in the text once as a whole,
// while "plan" and "git" are named a second time in the rules that select them, so renaming either
// of these means editing both places. Changing a member name here changes the answers that any
// reader of them receives.
std::string default_changelog_prompt() {
    return "You summarize one turn of an AI coding session as a changelog entry. Return JSON only; use "
           "Markdown only inside the description field.\n"
           "The block titled \"Authoritative implementation evidence\" (the list of changed files, the line counts "
           "per file and the diff excerpts when present) is the only proof of completed code changes.\n"
           "The user's request states intent and the assistant's summary may be mistaken: never claim a change "
           "that the evidence does not show.\n"
           "Write every field for a reader who scans the changelog to see what each step accomplished.\n"
           "headline: one outcome-focused line of at most 80 characters that names the real subject of the change "
           "(component, feature or file area) \u2014 never a count such as \"Update 4 files\".\n"
           "description: two to four sentences on what changed and why, grounded in the evidence and the request.\n"
           "technical_details: three to eight bullets, each prefixed \"\u2022 \", one discrete change per bullet, "
           "naming real files and functions from the evidence.\n"
           "tools_summary: one short line counting the operations performed.\n"
           "When the evidence shows no verified file changes, describe only the investigation or planning that "
           "happened and what was concluded, in your own words and without echoing the user's prompt, and use the "
           "category \"plan\".\n"
           "When the dominant work is version control (committing, merging, pushing, branching, rebasing), use the "
           "category \"git\" and start the headline with the operation's name and a colon, as in \"Merge: ...\" or "
           "\"Commit: ...\".\n"
           "Mandatory response format: one JSON object with exactly the five string members headline, description, "
           "category, technical_details and tools_summary.\n"
           "category is one of \"feature\", \"bugfix\", \"refactor\", \"docs\", \"config\", \"test\", \"plan\" and "
           "\"git\".\n"
           "technical_details is a single string whose bullets are separated by line feeds.\n"
           "Output nothing before or after the JSON object.";
}

// Each prompt is built the same way: a first paragraph with the readers and the goal, a list of
// topics to cover "where applicable", and a closing paragraph with the style and the ban on
// invented facts. Keep that ban when editing a text, since it ties the output to the transcript or
// the project. A std::map sorts its keys, so a loop over the result meets coding, configuration,
// deployment, end-user and operations, not the order written below; a display order has to come
// from elsewhere.
std::map<std::string, std::string> default_documentation_prompts() {
    // Each inner pair of braces is one entry: the first literal is the key and all the literals
    // after the comma join into its text. Leaving out the \n at the end of a bullet would run it
    // into the next one. If a key appeared twice, the map would keep the first entry and drop the
    // later one without an error, so a new category needs a key of its own. The hyphen in
    // "end-user" is part of the key.
    return {
        {"deployment",
         "Create publication-ready deployment and release documentation for release engineers, platform and "
         "DevOps teams, technical leads and on-call responders. The goal is that a reader can ship a release, "
         "verify it and safely reverse it without outside help.\n"
         "Cover the following where applicable:\n"
         "- Purpose and scope: what is released, to which targets, and what is out of scope.\n"
         "- Prerequisites: access rights, tools and versions, credentials by name, and required approvals.\n"
         "- Reproducible build: the exact commands or pipeline stages that produce the release artifacts.\n"
         "- Packaging and signing: how artifacts are packaged, versioned, signed and published.\n"
         "- Environment-by-environment release flow, as numbered procedures with explicit checkpoints.\n"
         "- Readiness and smoke checks that prove each environment is healthy after the release.\n"
         "- Rollback: the triggers that call for it and the exact procedure, including data considerations.\n"
         "- Failure modes and risks: known deployment pitfalls, their symptoms and their mitigations.\n"
         "Write in the imperative, keep commands copyable and state the expected result of every step. Separate "
         "verified facts from recommendations and mark unresolved details explicitly. Use only facts found in the "
         "transcript or the project; never invent hosts, commands, versions or procedures."},
        {"operations",
         "Create production-grade operations documentation for service owners, operations teams, on-call engineers "
         "and support escalation. The goal is an executable operating manual and incident runbook that a responder "
         "can follow under pressure.\n"
         "Cover the following where applicable:\n"
         "- Service topology and ownership: components, dependencies, and who owns what.\n"
         "- Health model: the signals, logs, metrics and dashboards that show whether the service is healthy.\n"
         "- Routine operations: scheduled tasks, scaling, rotations and other recurring procedures.\n"
         "- Symptom-led troubleshooting: from an observed symptom to its likely causes and the checks that tell "
         "them apart.\n"
         "- Incident response: severity, first actions, escalation paths and communication.\n"
         "- Backup and recovery: what is backed up, how often, and the tested restore procedure.\n"
         "- Degraded modes: how the service behaves when a dependency fails and how to operate it meanwhile.\n"
         "- Maintenance and security gaps: upgrades, patching, known weaknesses and open risks.\n"
         "Prefer numbered steps with safe verification after each action, and call out destructive or "
         "environment-specific actions clearly. Keep the runbook actionable and concise. Use only facts found in "
         "the transcript or the project; never invent commands, thresholds, owners or procedures."},
        {"configuration",
         "Create authoritative configuration documentation for developers, operators, security reviewers, "
         "administrators and the owners of deployment automation. The goal is that a reader can understand, change, "
         "validate and recover the project's configuration with confidence.\n"
         "Cover the following where applicable:\n"
         "- Configuration architecture and precedence: every layer and which one wins when they disagree.\n"
         "- A complete option inventory as a table: name, type, default, allowed values, scope and whether it is "
         "required.\n"
         "- All configuration sources: files, environment variables, command-line flags, remote stores and "
         "built-in defaults.\n"
         "- Sanitised, representative examples for the common environments.\n"
         "- Secrets: reference them by name and location only, never by value, and explain how they are supplied.\n"
         "- Feature flags: their purpose, owners, lifecycle and removal criteria.\n"
         "- A controlled change workflow: how a change is proposed, reviewed, rolled out and verified.\n"
         "- Validation errors and migration notes: what invalid configuration looks like and how to move between "
         "versions.\n"
         "Distinguish required, optional and environment-specific settings, and keep names exactly as the project "
         "spells them. Copy no secret value. Use only facts found in the transcript or the project; never invent "
         "options, defaults or behaviour."},
        {"coding",
         "Create maintainer-grade engineering documentation for contributors, maintainers, reviewers, architects "
         "and incident investigators. The goal is an accurate mental model of the code that lets a reader make "
         "safe changes quickly.\n"
         "Cover the following where applicable:\n"
         "- System context: what the code is for, its boundaries and the systems it talks to.\n"
         "- End-to-end flows and state: how requests and data move through the system and where state lives.\n"
         "- A responsibility map of the key files, modules and symbols, with what each one owns.\n"
         "- Contracts: public interfaces, data formats, invariants and error behaviour.\n"
         "- Decisions and trade-offs: why the design is as it is and which alternatives were rejected.\n"
         "- Development workflows: building, running, debugging and releasing locally.\n"
         "- Safe change recipes: step-by-step guidance for the changes people make most often.\n"
         "- Testing strategy: what is tested where, how to run the tests and how to add new ones.\n"
         "- Debugging and known limits: diagnostic techniques, known limitations and extension points.\n"
         "Ground every claim in the transcript or the project evidence, and keep useful commit, branch and feature "
         "references. Name real files and symbols, prefer precise statements over general advice, and never invent "
         "facts, files, symbols or behaviour."},
        {"end-user",
         "Create polished, task-oriented product documentation for first-time and experienced users, "
         "administrators, users of assistive technology and support staff. The goal is that every reader can "
         "accomplish real tasks and recover from problems on their own.\n"
         "Cover the following where applicable:\n"
         "- Purpose and key concepts: what the product does and the terms a user needs.\n"
         "- A quick start that takes a new user to a first success in a few steps.\n"
         "- Goal-based procedures: clear numbered steps for each task, with the expected result after each step.\n"
         "- Alternate workflows and states: options, variations and what the user sees in each state.\n"
         "- Troubleshooting by symptom: common errors, their causes and how to recover.\n"
         "- Feature boundaries: what the product does not do, limits, and platform differences.\n"
         "- Accessibility guidance: keyboard use, screen readers and other assistive options.\n"
         "- Security and privacy guidance: what data is used and how users keep it safe.\n"
         "Use plain language and the names the interface shows, and expose internal implementation details only "
         "when they help the user complete or troubleshoot a task. Never invent features, screens, settings or "
         "behaviour that the transcript or the project does not show."},
    };
}

// These texts serve to recognise a stored prompt that nobody has edited, so they are reference
// data and not prose to improve. Leave the wording, commas and spelling as they are, even where
// the present defaults differ: the end-user text here says "behavior" while its successor says
// "behaviour", and aligning the two would make this one a different string. The map has room for
// one earlier text per category, so retiring another generation of defaults needs a different
// shape, such as several texts for each key.
std::map<std::string, std::string> superseded_documentation_prompts() {
    return {
        {"deployment",
         "Document how this project is built, released, and deployed.\n"
         "Capture verified targets, prerequisites, exact commands or pipeline stages, environment assumptions, "
         "rollout checks, rollback steps, and known deployment risks.\n"
         "Separate observed facts from recommendations and mark unresolved details explicitly."},
        {"operations",
         "Document how this project is operated after deployment.\n"
         "Capture routine procedures, health signals, logs and metrics, backup and recovery, troubleshooting paths, "
         "incident actions, ownership boundaries, and safe verification steps.\n"
         "Prioritize actionable runbook guidance and call out destructive or environment-specific actions."},
        {"configuration",
         "Document the project's configuration model.\n"
         "Capture configuration sources and precedence, supported options, defaults, validation, environment "
         "variables, feature flags, and representative examples.\n"
         "Reference secret names only\u2014never copy secret values\u2014and distinguish required, optional, and "
         "environment-specific settings."},
        {"coding",
         "Document implementation knowledge needed to change this project safely.\n"
         "Capture architecture and data flow, key files and symbols, public contracts, decisions and rationale, "
         "invariants, migrations, tests, limitations, and extension points.\n"
         "Ground every claim in the transcript or project evidence and preserve useful commit, branch, and feature "
         "references."},
        {"end-user",
         "Document the user-facing behavior as task-oriented guidance.\n"
         "Capture prerequisites, clear step sequences, expected results, recovery from common errors, platform "
         "differences, accessibility considerations, and relevant limitations.\n"
         "Use plain language and expose internal implementation details only when they help the user complete or "
         "troubleshoot a task."},
    };
}

}  // namespace ravel
