/*
 * Reduces the file listing of a project folder to a short text for comparing two states of it.
 * collect_signature_files walks the tree into a sorted list, and workspace_build_signature writes
 * the file count, then each file's path, size and time into one byte stream and hashes that. The
 * bytes and their order are the signature's format: changing either gives a different result for
 * an unchanged project.
 */
#include "run_modes/build_signature.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include <fmt/format.h>

#include "core/siphash.h"

namespace ravel::run_modes {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 9> kSkippedFolders{".git",     "node_modules", "target", "dist", "build",
                                                          ".next",    "coverage",     ".venv",  "venv"};

// Folds only A to Z, so "Build" and "DIST" are excluded too; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Ill-formed bytes never match an (ASCII) excluded name, whatever they decode to.
bool skipped_folder(std::string_view name) {
    return std::any_of(kSkippedFolders.begin(), kSkippedFolders.end(),
                       [&](std::string_view skip) { return ascii_iequal(name, skip); });
}

// Writes the lowest byte first on every machine, so the stream does not depend on the native byte
// order.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

void collect_signature_files(fs::path const& root, fs::path const& dir, std::vector<fs::path>& files) {
    if (files.size() >= kSignatureFileLimit) return;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    struct Entry {
        std::string name;
        unsigned char type;
    };
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // Following these two would recurse into the same folder or climb out of it.
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), e->d_type});
    }
    ::closedir(d);
    // readdir promises no order; without the sort an unchanged folder could yield another
    // signature.
    std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.name < b.name; });

    for (auto const& e : entries) {
        if (files.size() >= kSignatureFileLimit) return;
        fs::path full = dir / e.name;
        unsigned char type = e.type;
        // Some file systems leave the type unknown. lstat then fills it in without following
        // links, so a link is skipped just as it is when its type is known.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat(full.c_str(), &st) != 0) continue;
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type == DT_REG) {
            files.push_back(std::move(full));
        } else if (type == DT_DIR) {
            if (skipped_folder(e.name)) continue;
            collect_signature_files(root, full, files);
        }
    }
}

std::string workspace_build_signature(std::string_view project_path) {
    std::error_code ec;
    fs::path const root = fs::canonical(fs::path(std::string(project_path)), ec);
    if (ec || !fs::is_directory(root, ec)) return {};

    // The walk lists each folder in byte order of names and enters a folder
    // before the next name, which is already the order of the paths compared
    // component by component (a/b before a.txt).
    std::vector<fs::path> files;
    collect_signature_files(root, root, files);

    std::string stream;
    stream.reserve(files.size() * 64 + 8);
    put_u64(stream, files.size());
    std::string const& root_text = root.native();
    for (auto const& file : files) {
        // Every collected path lies under the root.
        std::string_view rel(file.native());
        // "/p/src/a.txt" under the root "/p" becomes "src/a.txt", so the place of the project does
        // not enter the stream.
        if (rel.starts_with(root_text) && rel.size() > root_text.size()) {
            rel.remove_prefix(root_text.size());
            if (rel.front() == '/') rel.remove_prefix(1);
        }
        std::uint64_t count = 0;
        for (std::size_t pos = 0; pos <= rel.size();) {
            std::size_t slash = rel.find('/', pos);
            if (slash == std::string_view::npos) slash = rel.size();
            std::string_view component = rel.substr(pos, slash - pos);
            if (!component.empty()) {
                stream.append(component);
                // Components are appended without separators, and count keeps their boundaries:
                // "ab/c" ends at 0x6000000000000000 and "a/bc" at 0x9000000000000000, though both
                // append "abc".
                count = std::rotr(count + component.size(), 2);
            }
            pos = slash + 1;
        }
        put_u64(stream, count);

        struct stat st {};
        // A file that stat no longer reaches still counts with its path; one dated before 1970
        // also keeps its size but adds no time.
        if (::stat(file.c_str(), &st) != 0) continue;
        put_u64(stream, static_cast<std::uint64_t>(st.st_size));
        if (st.st_mtim.tv_sec < 0) continue;
        unsigned __int128 nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                                  static_cast<unsigned>(st.st_mtim.tv_nsec);
        put_u64(stream, static_cast<std::uint64_t>(nanos));
        put_u64(stream, static_cast<std::uint64_t>(nanos >> 64));
    }
    return fmt::format("fs:{:016x}", siphash(stream, 0, 0, 1, 3));
}

}  // namespace ravel::run_modes
