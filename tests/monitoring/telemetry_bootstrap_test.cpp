/*
 * Checks how a project directory is turned into telemetry settings and how those are written under
 * .ravelthorn. setup_for derives the settings, write_bootstrap puts them on disk, and
 * monitor_telemetry_setup_impl checks its input and leaves both files behind. The expected file
 * texts are compared byte for byte, so a change in spacing, key order or the final newline breaks
 * the test.
 */
#include "monitoring/telemetry_bootstrap.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ravel::monitoring {
namespace {

namespace fs = std::filesystem;

TEST(TelemetryBootstrap, EcosystemFromTheFirstMarker) {
    struct Case {
        std::vector<char const*> files;
        char const* want;
    } const cases[] = {
        {{"package.json", "Cargo.toml"}, "node"},
        {{"build.gradle.kts"}, "java"},
        {{"App.csproj"}, "dotnet"},
        {{"App.CSPROJ"}, "opentelemetry"},
        {{"requirements.txt"}, "python"},
    };
    // A new directory for each case keeps one case's markers from deciding the next. The files are
    // empty, so the name alone decides, and App.CSPROJ shows that upper and lower case matter.
    for (auto const& c : cases) {
        test::TempDir dir;
        for (auto f : c.files) test::write_text(dir / f, "");
        EXPECT_EQ(setup_for(dir.path().string(), "dev", std::nullopt).ecosystem, c.want) << c.files[0];
    }
}

TEST(TelemetryBootstrap, ResourceAttributesAreEncodedAlike) {
    // The slash stays as it is, while é becomes its two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(encode_resource_attribute("/a b/c,d;e%f\"g\\h/é"), "/a%20b/c%2Cd%3Be%25f%22g%5Ch/%C3%A9");
    test::TempDir dir;
    // The space shows the difference between the service name, written plainly, and the path,
    // which is percent-encoded.
    fs::path const project = dir / "my app";
    fs::create_directories(project);
    auto setup = monitor_telemetry_setup_impl(project.string(), std::nullopt, true, 4400);
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_TRUE(setup->enabled);
    EXPECT_TRUE(setup->receiver_online);
    std::string const encoded_path = encode_resource_attribute(project.string());
    EXPECT_EQ(test::read_text(project / ".ravelthorn/telemetry.env"),
              "OTEL_SERVICE_NAME=my app\nOTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:4400\n"
              "OTEL_EXPORTER_OTLP_PROTOCOL=http/protobuf\nOTEL_RESOURCE_ATTRIBUTES=ravelthorn.project.path=" +
                  encoded_path + ",deployment.environment.name=dev\n");
    EXPECT_EQ(test::read_text(project / ".ravelthorn/telemetry.json"),
              "{\n  \"version\": 1,\n  \"provider\": \"opentelemetry\",\n  \"protocol\": \"otlp/http\",\n"
              "  \"endpoint\": \"http://127.0.0.1:4400\",\n  \"environment\": \"dev\",\n"
              "  \"ecosystem\": \"opentelemetry\",\n  \"resourceAttributes\": \"ravelthorn.project.path=" +
                  encoded_path + ",deployment.environment.name=dev\"\n}");
    // Without overwrite the existing files stay, whatever the port now is.
    ASSERT_TRUE(write_bootstrap(setup_for(project.string(), "dev", std::nullopt), false));
    // The settings just passed carry no port and so name 4318; finding 4400 proves that the first
    // file was kept.
    EXPECT_NE(test::read_text(project / ".ravelthorn/telemetry.env").find("4400"), std::string::npos);

    EXPECT_EQ(monitor_telemetry_setup_impl(project.string(), "production", false, std::nullopt).error(),
              "environment must be dev, staging or prod");
    EXPECT_EQ(monitor_telemetry_setup_impl((dir / "none").string(), std::nullopt, false, std::nullopt).error(),
              "Project directory does not exist: " + (dir / "none").string());
    auto offline = setup_for(project.string(), "dev", std::nullopt);
    EXPECT_EQ(offline.endpoint, "http://127.0.0.1:4318");
    EXPECT_FALSE(offline.receiver_online);
}

}  // namespace
}  // namespace ravel::monitoring
