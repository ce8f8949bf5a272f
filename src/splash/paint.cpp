/*
 * Draws and converts the splash's bitmaps in memory, with libpng as the codec. Both drawing
 * functions share one corner formula: the panel turns its coverage into alpha, while the
 * compositor uses it to blend towards the background. The codec's public functions prepare a state
 * object, run a helper that contains the setjmp, and turn a false result into the error text held
 * in that state. Pixels pass between all of them as tightly packed RGBA rows.
 */
#include "splash/paint.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

namespace ravel::paint {

namespace {

// Round half away from zero, then clamp to a byte.
std::uint8_t to_byte(float v) {
    float r = std::round(v);
    // Written as a negated comparison so that NaN also gives 0; a plain r <= 0 test would let it
    // reach the cast, which is undefined for NaN.
    if (!(r > 0.0f)) return 0;
    if (r > 255.0f) return 255;
    return static_cast<std::uint8_t>(r);
}

// How much of the pixel at (i, j) lies inside a rectangle of width x height
// whose corners are rounded with radius r (> 0). Only pixels inside a corner
// square take a square root.
float corner_coverage(std::uint32_t i, std::uint32_t j, std::uint32_t width, std::uint32_t height, float r) {
    // Distances are measured from the pixel's centre, hence the half.
    float const px = static_cast<float>(i) + 0.5f;
    float const py = static_cast<float>(j) + 0.5f;
    float const w = static_cast<float>(width);
    float const h = static_cast<float>(height);
    float cx, cy;
    // A pixel outside the corner columns or the corner rows is fully covered. With width 840 and
    // radius 32, columns 0 to 31 use centre 32 and columns 808 to 839 use centre 808.
    if (px < r) cx = r;
    else if (px > w - r) cx = w - r;
    else return 1.0f;
    if (py < r) cy = r;
    else if (py > h - r) cy = h - r;
    else return 1.0f;
    float const dx = px - cx;
    float const dy = py - cy;
    float const d = std::sqrt(dx * dx + dy * dy);
    // Coverage falls from 1 to 0 across one pixel around the arc and is 0.5 exactly on it. With
    // radius 32, pixel (9, 9) is 31.82 from the centre, giving 0.68 and alpha 173; pixel (0, 0) is
    // 44.55 away and gives 0.
    return std::clamp(r + 0.5f - d, 0.0f, 1.0f);
}

std::uint8_t red(Colour c) { return static_cast<std::uint8_t>(c & 0xff); }
std::uint8_t green(Colour c) { return static_cast<std::uint8_t>((c >> 8) & 0xff); }
std::uint8_t blue(Colour c) { return static_cast<std::uint8_t>((c >> 16) & 0xff); }

// libpng reports failures through a long jump; the message is kept here.
struct PngError {
    char text[256] = {};
};

// Must not return, because libpng cannot go on after an error. The message is copied, cut to 255
// characters, before the jump abandons the frames below.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    auto* err = static_cast<PngError*>(png_get_error_ptr(png));
    if (err) std::snprintf(err->text, sizeof err->text, "%s", message ? message : "PNG error");
    png_longjmp(png, 1);
}

// Warnings are dropped; with a null handler libpng would print them to stderr.
void on_png_warning(png_structp, png_const_charp) {}

struct ReadSource {
    std::string_view bytes;
    std::size_t offset = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* src = static_cast<ReadSource*>(png_get_io_ptr(png));
    // The offset never passes the size, so the subtraction cannot wrap, whereas offset + length
    // might. libpng expects exactly length bytes, so a short source has to end in an error.
    if (length > src->bytes.size() - src->offset) png_error(png, "unexpected end of PNG data");
    std::memcpy(out, src->bytes.data() + src->offset, length);
    src->offset += length;
}

std::string depth_name(int depth) { return std::to_string(depth); }

std::string colour_type_name(int type) {
    switch (type) {
    case PNG_COLOR_TYPE_GRAY: return "grayscale";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "grayscale with alpha";
    case PNG_COLOR_TYPE_PALETTE: return "palette";
    case PNG_COLOR_TYPE_RGB: return "RGB";
    case PNG_COLOR_TYPE_RGB_ALPHA: return "RGBA";
    default: return std::to_string(type);
    }
}

// Everything that outlives a long jump lives in here, outside the frame that
// calls setjmp, so no destructor is skipped.
struct DecodeState {
    ReadSource source;
    PngError error;
    std::string refusal;  // set for an unsupported depth or colour type
    std::vector<std::uint8_t> rows;
    std::vector<png_bytep> row_pointers;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int colour_type = 0;
};

bool decode_into(DecodeState& st) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st.error, on_png_error, on_png_warning);
    if (!png) {
        std::snprintf(st.error.text, sizeof st.error.text, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(st.error.text, sizeof st.error.text, "out of memory");
        return false;
    }
    // Every later libpng error lands here with a non-zero result. Both pointers are set before
    // this call and not changed until they are destroyed, so they are still valid to free after
    // the jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &st.source, read_from_memory);
    png_read_info(png, info);
    int depth = 0, interlace = 0;
    png_get_IHDR(png, info, &st.width, &st.height, &depth, &st.colour_type, &interlace, nullptr, nullptr);
    // Refusals return directly instead of jumping, so they free the libpng structures themselves.
    if (depth != 8) {
        st.refusal = "unsupported bit depth " + depth_name(depth);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Past this check a pixel is 3 or 4 bytes, which the expansion in decode_png relies on.
    if (st.colour_type != PNG_COLOR_TYPE_RGB && st.colour_type != PNG_COLOR_TYPE_RGB_ALPHA) {
        st.refusal = "unsupported color type " + colour_type_name(st.colour_type);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Has to be requested before png_read_update_info; png_read_image then makes the passes needed
    // to fill whole rows.
    if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    std::size_t const row_bytes = png_get_rowbytes(png, info);
    // Caught here because an exception leaving this function would skip the destroy call and leak
    // the libpng structures.
    try {
        st.rows.resize(row_bytes * st.height);
        st.row_pointers.resize(st.height);
    } catch (std::bad_alloc const&) {
        std::snprintf(st.error.text, sizeof st.error.text, "image too large");
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // The pointers are taken after the resize, since growing the buffer would move it.
    for (png_uint_32 y = 0; y < st.height; ++y) st.row_pointers[y] = st.rows.data() + y * row_bytes;
    png_read_image(png, st.row_pointers.data());
    // Reads on to the end chunk, so data cut off after the last pixel row still counts as a
    // failure.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

struct EncodeState {
    PngError error;
    std::string out;
    std::vector<png_const_bytep> row_pointers;
};

void write_to_memory(png_structp png, png_bytep data, png_size_t length) {
    auto* st = static_cast<EncodeState*>(png_get_io_ptr(png));
    st->out.append(reinterpret_cast<char const*>(data), length);
}

// Output goes straight to the string, so there is nothing to flush. It is still passed, because
// for a null function libpng would use its default, which treats the io pointer as a FILE.
void flush_memory(png_structp) {}

bool encode_into(EncodeState& st, RgbaImage const& image) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st.error, on_png_error, on_png_warning);
    if (!png) {
        std::snprintf(st.error.text, sizeof st.error.text, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(st.error.text, sizeof st.error.text, "out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &st, write_to_memory, flush_memory);
    // The bytes only travel to the platform's image decoder: speed over size.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The rows point into the caller's image and are only read; the cast is there because libpng's
    // parameter is not const.
    png_write_rows(png, const_cast<png_bytepp>(st.row_pointers.data()), image.height);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

RgbaImage rounded_panel(std::uint32_t width, std::uint32_t height, Colour colour, float radius) {
    RgbaImage img;
    img.width = width;
    img.height = height;
    // Widening the first factor makes the whole product std::size_t, so it does not wrap at 32
    // bits.
    img.pixels.resize(std::size_t{width} * height * 4);
    float r = std::max(radius, 0.0f);
    // Limiting the radius to half the shorter side keeps the corner squares from overlapping. For
    // 840 x 560 the limit is 280, so 32 stays.
    r = std::min(r, static_cast<float>(std::min(width, height)) / 2.0f);
    std::uint8_t* p = img.pixels.data();
    for (std::uint32_t j = 0; j < height; ++j) {
        for (std::uint32_t i = 0; i < width; ++i, p += 4) {
            p[0] = red(colour);
            p[1] = green(colour);
            p[2] = blue(colour);
            // Only alpha carries the rounding; the colour bytes stay unmultiplied even where the
            // pixel is transparent. A zero radius skips corner_coverage, which needs a positive
            // one.
            p[3] = r > 0.0f ? to_byte(corner_coverage(i, j, width, height, r) * 255.0f) : 255;
        }
    }
    return img;
}

RgbaImage composite_over_bg(RgbaImage const& source, Colour background, float corner_factor) {
    RgbaImage out;
    out.width = source.width;
    out.height = source.height;
    out.pixels.resize(source.pixels.size());
    float const factor = std::clamp(corner_factor, 0.0f, 0.5f);
    float const r = static_cast<float>(std::min(source.width, source.height)) * factor;
    float const bg[3] = {static_cast<float>(red(background)), static_cast<float>(green(background)),
                         static_cast<float>(blue(background))};
    std::uint8_t const* s = source.pixels.data();
    std::uint8_t* d = out.pixels.data();
    for (std::uint32_t j = 0; j < source.height; ++j) {
        for (std::uint32_t i = 0; i < source.width; ++i, s += 4, d += 4) {
            float const l = r > 0.0f ? corner_coverage(i, j, source.width, source.height, r) : 1.0f;
            // Corner coverage and the source's own alpha multiply into one weight. A white pixel
            // of alpha 128 over red 0x13 (19) gives 236 * 0.502 + 19, stored as 137.
            float const a = l * static_cast<float>(s[3]) / 255.0f;
            for (int c = 0; c < 3; ++c) d[c] = to_byte((static_cast<float>(s[c]) - bg[c]) * a + bg[c]);
            d[3] = 255;
        }
    }
    return out;
}

std::expected<RgbaImage, std::string> decode_png(std::string_view bytes) {
    DecodeState st;
    st.source.bytes = bytes;
    if (!decode_into(st)) {
        // The refusal is looked at first because that path leaves the libpng error text empty.
        if (!st.refusal.empty()) return std::unexpected(std::move(st.refusal));
        return std::unexpected(std::string(st.error.text));
    }
    RgbaImage img;
    img.width = st.width;
    img.height = st.height;
    if (st.colour_type == PNG_COLOR_TYPE_RGB_ALPHA) {
        img.pixels = std::move(st.rows);
        return img;
    }
    // RGB rows are widened from 3 to 4 bytes per pixel with opaque alpha; RGBA rows already have
    // the layout and were moved out above.
    img.pixels.resize(std::size_t{st.width} * st.height * 4);
    std::uint8_t const* s = st.rows.data();
    std::uint8_t* d = img.pixels.data();
    for (std::size_t n = std::size_t{st.width} * st.height; n > 0; --n, s += 3, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
    }
    return img;
}

std::expected<std::string, std::string> encode_png(RgbaImage const& image) {
    EncodeState st;
    // The row pointers below are computed from the dimensions alone, so a shorter buffer would be
    // read past its end. A 0 x 0 image passes and is then rejected by libpng.
    if (image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return std::unexpected(std::string("pixel buffer does not match the image size"));
    st.row_pointers.resize(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        st.row_pointers[y] = image.pixels.data() + std::size_t{y} * image.width * 4;
    if (!encode_into(st, image)) return std::unexpected(std::string(st.error.text));
    // A member is not moved implicitly on return, so without std::move the whole PNG would be
    // copied.
    return std::move(st.out);
}

}  // namespace ravel::paint
