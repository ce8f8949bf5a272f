/*
 * Compares the front-end files compiled into the program with their sources on disk, and checks
 * how assets are looked up by path and how content types are chosen. A failed lookup gives a null
 * pointer.
 */
#include "assets/embedded_assets.h"

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

TEST(EmbeddedAssets, TheFrontEndIsCompiledInByteForByte) {
    for (char const* name : {"index.html", "app.js", "app.css", "logo.png"}) {
        SCOPED_TRACE(name);
        EmbeddedAsset const* asset = find_embedded_asset(name);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->bytes, test::read_text(test::source_root() / "frontend" / name));
    }
    EXPECT_EQ(find_embedded_asset("index.html")->mime, "text/html");
    EXPECT_EQ(find_embedded_asset("logo.png")->mime, "image/png");
    EXPECT_EQ(find_embedded_asset("CMakeLists.txt"), nullptr);
    // Paths are relative to the front-end directory and matched exactly, so a leading slash finds
    // nothing.
    EXPECT_EQ(find_embedded_asset("/index.html"), nullptr);
    EXPECT_EQ(find_embedded_asset("missing.js"), nullptr);
    EXPECT_TRUE(std::is_sorted(embedded_assets().begin(), embedded_assets().end(),
                               [](auto const& a, auto const& b) { return a.path < b.path; }));
}

TEST(EmbeddedAssets, ContentTypesByExtension) {
    EXPECT_EQ(mime_type_for("a/b/app.js"), "text/javascript");
    EXPECT_EQ(mime_type_for("style.css"), "text/css");
    EXPECT_EQ(mime_type_for("font.woff2"), "font/woff2");
    EXPECT_EQ(mime_type_for("icon.svg"), "image/svg+xml");
    EXPECT_EQ(mime_type_for("README"), "application/octet-stream");
    // The last extension decides, and an unknown one gets the same generic type as a name without
    // one.
    EXPECT_EQ(mime_type_for("archive.tar.gz"), "application/octet-stream");
}

}  // namespace
}  // namespace ravel
