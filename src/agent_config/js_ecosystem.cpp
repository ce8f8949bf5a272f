// The libraries and services around a JavaScript project's framework, named
// from the manifest's dependency tables and a few files at the root.
#include <fmt/format.h>

#include "agent_config/project_analysis.h"
#include "json/json.h"

namespace ravel::agent_config {

namespace {

namespace fs = std::filesystem;

// True at the first name has_dep finds. Used where one tool is published under several package
// names.
bool declares_any(Json const& m, std::initializer_list<std::string_view> names) {
    for (auto name : names)
        if (has_dep(m, name)) return true;
    return false;
}

// An end-to-end runner beside the unit test framework, or alone.
void add_end_to_end(ProjectAnalysis& a, std::string_view runner) {
    // Reads what the unit test detection left behind: "Vitest" becomes "Vitest + Playwright
    // (E2E)". An unset or empty framework gives the runner's name alone, without the suffix.
    if (a.test_framework && !a.test_framework->empty()) a.test_framework = fmt::format("{} + {} (E2E)", *a.test_framework, runner);
    else a.test_framework = std::string(runner);
}

}  // namespace

// Sets a field where something matches and otherwise leaves it as it came in. In the else-if
// chains the first match wins, so their order ranks the candidates; the separate ifs build on or
// replace earlier results.
void detect_js_ecosystem(Json const& m, fs::path const& folder, ProjectAnalysis& a) {
    if (has_dep(m, "tailwindcss")) {
        auto v = pkg_dep_version(m, "tailwindcss");
        a.css_framework = v ? fmt::format("Tailwind CSS {}", *v) : std::string("Tailwind CSS");
    } else if (has_dep(m, "@chakra-ui/react")) {
        a.css_framework = "Chakra UI";
    } else if (has_dep(m, "@mui/material")) {
        a.css_framework = "Material UI";
    } else if (has_dep(m, "styled-components")) {
        a.css_framework = "styled-components";
    }

    // Either the client or the command line package counts as Prisma, but the database is named
    // just when the schema file is at its usual place.
    if (declares_any(m, {"@prisma/client", "prisma"})) {
        a.orm = "Prisma";
        if (path_exists(folder / "prisma/schema.prisma")) a.database = "Prisma ORM";
    }
    // Runs after Prisma and overwrites it: a project that declares both is reported as Drizzle.
    if (has_dep(m, "drizzle-orm")) {
        a.orm = "Drizzle";
        a.database = "Drizzle ORM";
    }
    // Hosted services are added to an ORM found above instead of replacing it, as in "Drizzle ORM
    // + Supabase". With Firebase declared too, that grows to "Drizzle ORM + Supabase + Firebase".
    if (has_dep(m, "@supabase/supabase-js")) a.database = a.database ? *a.database + " + Supabase" : "Supabase";
    if (declares_any(m, {"firebase", "firebase-admin"})) a.database = a.database ? *a.database + " + Firebase" : "Firebase";
    // Comes last and replaces both fields, including any combination put together above.
    if (has_dep(m, "mongoose")) {
        a.orm = "Mongoose";
        a.database = "MongoDB (Mongoose)";
    }

    if (declares_any(m, {"next-auth", "@auth/core"})) a.auth = "NextAuth.js / Auth.js";
    else if (declares_any(m, {"@clerk/nextjs", "@clerk/clerk-react"})) a.auth = "Clerk";
    else if (declares_any(m, {"lucia", "lucia-auth"})) a.auth = "Lucia Auth";
    else if (declares_any(m, {"@supabase/auth-helpers-nextjs", "@supabase/ssr"})) a.auth = "Supabase Auth";
    else if (has_dep(m, "passport")) a.auth = "Passport.js";

    if (has_dep(m, "vitest")) a.test_framework = "Vitest";
    else if (has_dep(m, "jest")) a.test_framework = "Jest";
    // Has to follow the unit test detection, whose result add_end_to_end extends. Cypress is not
    // looked at when Playwright is declared.
    if (declares_any(m, {"@playwright/test", "playwright"})) add_end_to_end(a, "Playwright");
    else if (has_dep(m, "cypress")) add_end_to_end(a, "Cypress");

    if (has_dep(m, "zustand")) a.state_management = "Zustand";
    else if (declares_any(m, {"@reduxjs/toolkit", "redux"})) a.state_management = "Redux Toolkit";
    else if (has_dep(m, "jotai")) a.state_management = "Jotai";
    else if (has_dep(m, "recoil")) a.state_management = "Recoil";
    else if (has_dep(m, "pinia")) a.state_management = "Pinia";
    else if (has_dep(m, "mobx")) a.state_management = "MobX";

    // A router already set in the analysis is more specific than a guess from dependencies, and is
    // kept.
    if (!a.router_type) {
        if (has_dep(m, "@tanstack/react-router")) {
            a.router_type = "TanStack Router (file-based)";
        } else if (declares_any(m, {"react-router-dom", "react-router"})) {
            // The version may be declared under either package, and react-router-dom is preferred.
            // It is shown when its text starts with 6 or 7: "6.22.0" gives "React Router 6.22.0",
            // while "5.3.4" gives plain "React Router".
            auto v = pkg_dep_version(m, "react-router-dom");
            if (!v) v = pkg_dep_version(m, "react-router");
            a.router_type = v && (v->front() == '6' || v->front() == '7') ? fmt::format("React Router {}", *v)
                                                                           : std::string("React Router");
        } else if (has_dep(m, "wouter")) {
            a.router_type = "Wouter";
        }
    }

    if (has_dep(m, "@tanstack/react-query")) a.architecture_notes.emplace_back("Data fetching: TanStack Query");
    // components.json is the mark of shadcn/ui, which copies components into the project and so
    // need not appear as a dependency. It is tested first because such projects often declare
    // Radix packages as well, and the chain below would name those.
    if (path_exists(folder / "components.json")) {
        a.ui_library = "shadcn/ui";
        // A plain string, not a format: "{name}" reaches the output as written.
        a.architecture_notes.emplace_back("UI: shadcn/ui — add components with `npx shadcn@latest add {name}`");
    }
    if (!a.ui_library) {
        if (declares_any(m, {"@radix-ui/react-dialog", "@radix-ui/themes"})) a.ui_library = "Radix UI";
        else if (has_dep(m, "antd")) a.ui_library = "Ant Design";
        else if (has_dep(m, "@headlessui/react")) a.ui_library = "Headless UI";
        else if (has_dep(m, "@mantine/core")) a.ui_library = "Mantine";
        else if (has_dep(m, "daisyui")) a.ui_library = "daisyUI";
        else if (has_dep(m, "@nextui-org/react")) a.ui_library = "NextUI";
        else if (declares_any(m, {"flowbite-react", "flowbite"})) a.ui_library = "Flowbite";
    }
    if (m.is_object() && m.contains("workspaces")) {
        a.has_monorepo = true;
        a.architecture_notes.emplace_back("Monorepo with npm/yarn/pnpm workspaces");
    }

    // Files of a particular host come before the Dockerfile, since several hosts also build from
    // one: fly.toml beside a Dockerfile gives "Fly.io".
    if (path_exists(folder / "vercel.json") || has_dep(m, "vercel")) a.deployment = "Vercel";
    else if (path_exists(folder / "netlify.toml")) a.deployment = "Netlify";
    else if (path_exists(folder / "fly.toml")) a.deployment = "Fly.io";
    else if (path_exists(folder / "render.yaml")) a.deployment = "Render";
    else if (path_exists(folder / "railway.json") || path_exists(folder / "railway.toml")) a.deployment = "Railway";
    else if (path_exists(folder / "Dockerfile")) a.deployment = "Docker";
}

}  // namespace ravel::agent_config
