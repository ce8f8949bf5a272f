// Raster images for the native splash: a panel with curved corners, an image
// composited over a colour with curved corners, and an 8-bit PNG codec.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::paint {

/// A bitmap in memory: rows top to bottom, 4 bytes per pixel (red, green,
/// blue, alpha), no gap between rows; pixels.size() == width * height * 4.
struct RgbaImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// A 24-bit colour: the lowest byte is red, then green, then blue
/// (0x241813 is #131824).
using Colour = std::uint32_t;

/// A width x height panel of one colour whose corners are rounded with the
/// given radius (clamped to 0 .. half the shorter side) by alpha coverage.
RgbaImage rounded_panel(std::uint32_t width, std::uint32_t height, Colour colour, float radius);

/// source composited over background with rounded corners: the radius is the
/// shorter side times corner_factor (clamped to 0 .. 0.5). Fully opaque.
RgbaImage composite_over_bg(RgbaImage const& source, Colour background, float corner_factor);

/// Decodes an 8-bit RGB or RGBA PNG; any other depth or colour type, and any
/// decoding failure, is an error text.
std::expected<RgbaImage, std::string> decode_png(std::string_view bytes);

/// Encodes an image as an 8-bit RGBA, non-interlaced PNG.
std::expected<std::string, std::string> encode_png(RgbaImage const& image);

}  // namespace ravel::paint
