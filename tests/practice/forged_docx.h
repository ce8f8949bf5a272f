// Word packages that lie about their entries: a real package whose records
// claim another unpacked size for one entry, as a hostile template would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "practice/zip_package.h"

namespace ravel::test {

namespace forged_detail {

inline std::uint16_t u16_at(std::string const& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

inline void put_u32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace forged_detail

/// Writes the entries as a package, then sets the unpacked size that the
/// local header and the central directory record for the entry named name.
inline void write_forged_docx(std::filesystem::path const& path, std::vector<practice::ZipEntry> const& entries,
                              std::string_view name, std::uint32_t claimed_size) {
    using namespace forged_detail;
    ASSERT_TRUE(practice::write_docx(path, entries));
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    int patched = 0;
    // Local file header: signature, sizes at 18 and 22, name length at 26, name at 30.
    // Central directory header: signature, sizes at 20 and 24, name length at 28, name at 46.
    struct Header {
        std::string_view signature;
        std::size_t size_at, name_length_at, name_at;
    } const headers[] = {{"PK\x03\x04", 22, 26, 30}, {"PK\x01\x02", 24, 28, 46}};
    for (auto const& h : headers) {
        for (std::size_t at = bytes.find(h.signature); at != std::string::npos; at = bytes.find(h.signature, at + 4)) {
            if (at + h.name_at > bytes.size()) break;
            std::size_t const length = u16_at(bytes, at + h.name_length_at);
            if (bytes.compare(at + h.name_at, length, name) != 0 || length != name.size()) continue;
            put_u32(bytes, at + h.size_at, claimed_size);
            ++patched;
        }
    }
    ASSERT_EQ(patched, 2) << "entry " << name << " not found in both headers";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

/// A minimal template whose document part claims to unpack to nearly 4 GiB.
inline void write_size_bomb_template(std::filesystem::path const& path) {
    write_forged_docx(path,
                      {{"[Content_Types].xml", "<Types/>", false},
                       {"word/document.xml", "<w:document><w:body>{{client.name}}</w:body></w:document>", false}},
                      "word/document.xml", 0xF0000000u);
}

}  // namespace ravel::test
