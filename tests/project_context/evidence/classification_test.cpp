#include "project_context/evidence/classification.h"

#include <gtest/gtest.h>

namespace ravel::project_context::classification {
namespace {

TEST(ClassificationTest, RulesApplyInTheirOrder) {
    struct Case {
        std::string_view path;
        std::string_view expected;
    } const cases[] = {
        {"Cargo.lock", "lockfile"},
        {"sub/Cargo.lock", "lockfile"},
        {"deps.lock", "lockfile"},
        {"CLAUDE.md", "policy"},
        {"docs/AGENTS.md", "policy"},
        {"README.md", "docs"},
        {".github/workflows/build.yml", "ci"},
        {".github/foo.lock", "lockfile"},
        {"Jenkinsfile", "ci"},
        {"node_modules/pkg/package.json", "vendor"},
        {"package.json", "manifest"},
        {"web/app.min.js", "generated"},
        {"api/service.pb.go", "generated"},
        {"src/gen/x.rs", "generated"},
        {"src/gen.rs", "source"},
        {"tests/helpers.py", "test"},
        {"src/foo_test.go", "test"},
        {"test_utils.py", "test"},
        {"src/Button.spec.tsx", "test"},
        {"testing/x.py", "source"},
        {"docs/test_plan.md", "test"},
        {"requirements.txt", "manifest"},
        {"CMakeLists.txt", "manifest"},
        {"notes.txt", "docs"},
        {"logo.PNG", "binary"},
        {"archive.tar.gz", "binary"},
        {".env", "config"},
        {".gitignore", "config"},
        {".prettierrc", "config"},
        {"config/app.yml", "config"},
        {"Makefile", "manifest"},
        {"Dockerfile", "manifest"},
        {"LICENSE", "source"},
        {"README", "source"},
        {"name.", "source"},
        {"", "source"},
        {"///", "source"},
        {"src/héllo/Ünï.rs", "source"},
    };
    for (auto const& c : cases) EXPECT_EQ(classify(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace ravel::project_context::classification
