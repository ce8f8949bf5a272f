/*
 * Checks the order in which detection::scan looks for values that already exist: first the
 * project's stored secrets, then the environment variables a capability hints at. The fixture
 * points the application data directory at a temporary folder before each test, so the secret
 * store starts empty. Hits are compared as JSON text, which fixes their order and wording too.
 */
#include "preflight/detection.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "json/json.h"
#include "preflight/secrets.h"
#include "support/temp_dir.h"

namespace ravel::preflight {
namespace {

struct DetectionTest : ::testing::Test {
    test::TempDir dir;
    void SetUp() override {
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        ::setenv("DETECT_TEST_SET", "value", 1);
        ::setenv("DETECT_TEST_OTHER", "other", 1);
        ::setenv("DETECT_TEST_EMPTY", "", 1);
        ::unsetenv("DETECT_TEST_UNSET");
    }
    void TearDown() override { ::unsetenv("RAVELTHORN_APP_DATA_DIR"); }

    // Stored secrets are looked up by the id; the reference, name and verification are the same
    // filler for each capability.
    static Capability capability(std::string id, Category category, std::vector<std::string> hints) {
        Capability c;
        c.id = std::move(id);
        c.catalog_ref = "r";
        c.name = "N";
        c.category = category;
        c.verification = Verification{Verification::SecretPresent{"k"}};
        c.detection_hints.env_vars = std::move(hints);
        return c;
    }
};

TEST_F(DetectionTest, StoredSecretsComeFirstThenTheFirstSetHintedVariable) {
    Manifest m;
    // An unset and an empty variable are both passed over, so second reaches its third hint. The
    // guided capability has a secret and a set variable but gives no hit, because of its category.
    m.capabilities = {
        capability("stored", Category::PreExistingDetection, {"DETECT_TEST_SET"}),
        capability("second", Category::PreExistingDetection, {"DETECT_TEST_UNSET", "DETECT_TEST_EMPTY", "DETECT_TEST_OTHER"}),
        capability("both", Category::PreExistingDetection, {"DETECT_TEST_SET", "DETECT_TEST_OTHER"}),
        capability("guided", Category::GuidedHuman, {"DETECT_TEST_SET"}),
        capability("nothing", Category::PreExistingDetection, {}),
    };
    ASSERT_TRUE(write("/a/b", "stored", "v"));
    ASSERT_TRUE(write("/a/b", "guided", "v"));
    auto hits = detection::scan(m, "/a/b");
    Json all = Json::array();
    for (auto const& h : hits) all.push_back(json::write(h));
    EXPECT_EQ(dump_json(all),
              R"([{"capabilityId":"stored","source":"secret_store","confidence":1.0,"suggestion":"Already saved for this project"},)"
              R"({"capabilityId":"second","source":"env_var","confidence":0.85,"suggestion":"$DETECT_TEST_OTHER is set on your system"},)"
              R"({"capabilityId":"both","source":"env_var","confidence":0.85,"suggestion":"$DETECT_TEST_SET is set on your system"}])");

    // Project paths are compared as plain text, so the trailing slash finds no secret and stored
    // falls back to its variable.
    auto other_path = detection::scan(m, "/a/b/");
    ASSERT_EQ(other_path.size(), 3u);
    EXPECT_EQ(other_path[0].source, "env_var") << "the secret was stored under another path text";

    // A store that cannot be parsed counts as holding no secrets, and the scan goes on to the
    // variables.
    test::write_text(dir / "data" / "preflight_secrets.json", "{broken");
    auto damaged = detection::scan(m, "/a/b");
    ASSERT_EQ(damaged.size(), 3u);
    EXPECT_EQ(damaged[0].source, "env_var");
}

}  // namespace
}  // namespace ravel::preflight
