/*
 * Checks the splash's pixel work on small images built in memory: rounded panels, compositing over
 * a background colour, and PNG encoding and decoding. Expected bytes are worked out from the
 * coverage and blending formulas, so a change in rounding shows up as a difference of one. Test
 * PNGs in other formats are written by libpng directly, which keeps the decoder's checks
 * independent of encode_png.
 */
#include "splash/paint.h"

#include <png.h>

#include <gtest/gtest.h>

#include "assets/embedded_assets.h"

namespace ravel::paint {
namespace {

// Red sits in the lowest byte: red 0x13, green 0x18, blue 0x24, the reverse of the notation in the
// trailing comment.
constexpr Colour kBackground = 0x241813;  // #131824

// Points at the four RGBA bytes of a pixel, with rows stored one after another without padding. In
// an 840 x 560 panel, (839, 559) is at (559 * 840 + 839) * 4 = 1881596, the last four bytes.
// Coordinates aren't checked, and the pointer is valid only while the image lives.
std::uint8_t const* at(RgbaImage const& img, std::uint32_t x, std::uint32_t y) {
    return img.pixels.data() + (std::size_t{y} * img.width + x) * 4;
}

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    RgbaImage img{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
        img.pixels[i] = r;
        img.pixels[i + 1] = g;
        img.pixels[i + 2] = b;
        img.pixels[i + 3] = a;
    }
    return img;
}

// A PNG in a format of libpng's simplified writer (8-bit RGB, 16-bit RGBA,
// palette), for the decoder's refusals.
std::string png_of(png_uint_32 format, std::uint32_t w, std::uint32_t h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = format;
    // Palette formats need an entry count; 256 entries of at most four bytes fit the colormap
    // buffer below.
    if (format & PNG_FORMAT_FLAG_COLORMAP) image.colormap_entries = 256;
    // The size depends on the format: 2 x 2 pixels take 12 bytes as 8-bit RGB and 32 as 16-bit
    // RGBA. The fill value 0x7f is also a valid index into 256 palette entries.
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image), 0x7f);
    std::vector<std::uint8_t> colormap(256 * 4, 0x40);
    png_alloc_size_t size = 0;
    // With no buffer this call only reports how much memory is needed; the second call writes the
    // image and sets size to the bytes used, to which the string is then cut.
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, colormap.data());
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, colormap.data()));
    out.resize(size);
    return out;
}

TEST(Paint, RoundedPanelCornersFollowTheCoverageRule) {
    RgbaImage panel = rounded_panel(840, 560, kBackground, 32.0f);
    ASSERT_EQ(panel.pixels.size(), 840u * 560 * 4);
    // The colour's lowest byte is red.
    EXPECT_EQ(at(panel, 400, 300)[0], 0x13);
    EXPECT_EQ(at(panel, 400, 300)[1], 0x18);
    EXPECT_EQ(at(panel, 400, 300)[2], 0x24);
    EXPECT_EQ(at(panel, 400, 300)[3], 255);
    // Column 0, row 0: 32.5 - sqrt(2 * 31.5^2) < 0.
    EXPECT_EQ(at(panel, 0, 0)[3], 0);
    EXPECT_EQ(at(panel, 839, 559)[3], 0);
    // Along an edge between the corners every pixel is covered.
    EXPECT_EQ(at(panel, 0, 280)[3], 255);
    EXPECT_EQ(at(panel, 420, 0)[3], 255);
    // On the arc the coverage is partial: pixel (9, 9) lies
    // d = sqrt(2) * (32 - 9.5) = 31.82 from the corner centre, coverage
    // 32.5 - d = 0.680, alpha round(173.4) = 173.
    EXPECT_EQ(at(panel, 9, 9)[3], 173);
}

TEST(Paint, RoundedPanelRadiusIsClamped) {
    // A zero or negative radius gives square corners, so each alpha byte is 255.
    for (float r : {0.0f, -5.0f}) {
        SCOPED_TRACE(r);
        RgbaImage square = rounded_panel(10, 6, kBackground, r);
        for (std::size_t i = 3; i < square.pixels.size(); i += 4) ASSERT_EQ(square.pixels[i], 255);
    }
    // The radius is limited to half the shorter side, here 6 / 2 = 3.
    EXPECT_EQ(rounded_panel(10, 6, kBackground, 100.0f).pixels, rounded_panel(10, 6, kBackground, 3.0f).pixels);
    // A zero width gives an image without pixels that still keeps both sizes.
    RgbaImage empty = rounded_panel(0, 7, kBackground, 4.0f);
    EXPECT_EQ(empty.width, 0u);
    EXPECT_EQ(empty.height, 7u);
    EXPECT_TRUE(empty.pixels.empty());
}

TEST(Paint, CompositeOverBackground) {
    RgbaImage opaque = solid(20, 20, 200, 100, 50, 255);
    RgbaImage round = composite_over_bg(opaque, kBackground, 0.25f);
    // The result is opaque even in the corners, where the background fills what the rounding cuts
    // off.
    for (std::size_t i = 3; i < round.pixels.size(); i += 4) ASSERT_EQ(round.pixels[i], 255);
    // Inside, an opaque pixel keeps its colour; the outermost corner pixel
    // is the background.
    EXPECT_EQ(std::vector<std::uint8_t>(at(round, 10, 10), at(round, 10, 10) + 3),
              (std::vector<std::uint8_t>{200, 100, 50}));
    EXPECT_EQ(std::vector<std::uint8_t>(at(round, 0, 0), at(round, 0, 0) + 3),
              (std::vector<std::uint8_t>{0x13, 0x18, 0x24}));

    // Factor 0: square corners. Above 0.5: the same as 0.5.
    RgbaImage square = composite_over_bg(opaque, kBackground, 0.0f);
    EXPECT_EQ(at(square, 0, 0)[0], 200);
    EXPECT_EQ(composite_over_bg(opaque, kBackground, 3.0f).pixels,
              composite_over_bg(opaque, kBackground, 0.5f).pixels);

    // A transparent pixel becomes the background; half alpha blends.
    RgbaImage clear = composite_over_bg(solid(4, 4, 255, 255, 255, 0), kBackground, 0.0f);
    EXPECT_EQ(std::vector<std::uint8_t>(at(clear, 2, 2), at(clear, 2, 2) + 4),
              (std::vector<std::uint8_t>{0x13, 0x18, 0x24, 255}));
    RgbaImage half = composite_over_bg(solid(4, 4, 255, 255, 255, 128), kBackground, 0.0f);
    // (255 - 19) * 128/255 + 19 = 137.46 -> 137.
    EXPECT_EQ(at(half, 1, 1)[0], 137);
}

TEST(Paint, PngRoundTripAndRefusals) {
    RgbaImage img = solid(3, 2, 1, 2, 3, 4);
    // Makes the second pixel differ from the others. Its green of 250 at an alpha of 4 would not
    // survive a premultiplied round trip: it would be stored as 4 and come back as 255.
    img.pixels[5] = 250;
    auto bytes = encode_png(img);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = decode_png(*bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, 3u);
    EXPECT_EQ(back->height, 2u);
    EXPECT_EQ(back->pixels, img.pixels);

    // RGB input has no alpha, so the decoder adds 255 to each pixel.
    auto rgb = decode_png(png_of(PNG_FORMAT_RGB, 2, 2));
    ASSERT_TRUE(rgb) << rgb.error();
    EXPECT_EQ(rgb->pixels, (std::vector<std::uint8_t>{127, 127, 127, 255, 127, 127, 127, 255, 127, 127, 127, 255,
                                                       127, 127, 127, 255}));

    auto palette = decode_png(png_of(PNG_FORMAT_RGB_COLORMAP, 2, 2));
    ASSERT_FALSE(palette);
    EXPECT_EQ(palette.error(), "unsupported color type palette");
    // The linear format is written with 16 bits per channel, which the decoder refuses instead of
    // reducing to 8.
    auto deep = decode_png(png_of(PNG_FORMAT_LINEAR_RGB_ALPHA, 2, 2));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "unsupported bit depth 16");

    // The last input is the first half of a valid PNG: its signature is good, so the failure has
    // to come from the missing data.
    for (std::string_view junk : {std::string_view(""), std::string_view("not a png"),
                                  std::string_view(bytes->data(), bytes->size() / 2)}) {
        auto r = decode_png(junk);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_FALSE(r.error().empty());
        }
    }
    EXPECT_FALSE(encode_png(RgbaImage{{}, 0, 5}));
    // One pixel needs four bytes and the buffer holds three.
    EXPECT_FALSE(encode_png(RgbaImage{{1, 2, 3}, 1, 1})) << "pixel buffer shorter than the size";
}

TEST(Paint, TheEmbeddedLogoDecodes) {
    EmbeddedAsset const* logo = find_embedded_asset("logo.png");
    ASSERT_NE(logo, nullptr);
    auto img = decode_png(logo->bytes);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, 256u);
    EXPECT_EQ(img->height, 256u);
}

}  // namespace
}  // namespace ravel::paint
