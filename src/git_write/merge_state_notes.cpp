/*
 * Keeps, for a journal record, notes of the state of git's index and merge files, and later judges
 * from them what changed since. merge_state_now takes a state from disk, write_merge_notes and
 * read_merge_notes carry it to and from a text file, and judge_merge_state compares a noted state
 * with a found one. Reads, writes and removals all reach the file through notes_folder, which
 * opens and checks the folder anew, and then work by plain name from its descriptor. notes_text
 * and parse_notes share one line layout and have to be changed together. Notes go when their
 * MergeNotesFile is destroyed, or in the sweep once the journal holds no record of that id.
 */
#include "git_write/merge_state_notes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/dir_handle.h"
#include "core/fd_lines.h"
#include "core/fs.h"
#include "core/sha256_text.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "git/merge_notes_format.h"
#include "git/output_text.h"
#include "git/write_intent.h"
#include "git_write/merge_recovery.h"

namespace ravel::git_write {

namespace fs = std::filesystem;
namespace format = git::merge_notes_format;

namespace {

// The folder of the notes, beside the journal's: "{app data}/git-merge-notes".
constexpr std::string_view kNotesFolder = "git-merge-notes";
// A record id and this suffix make up the whole file name. notes_owner takes the same suffix off
// again to get back to the id.
constexpr std::string_view kNotesSuffix = ".merge-notes";
// Where the hook program writes the next notes before it renames them.
constexpr std::string_view kHookTemporarySuffix = ".new";

// Only builds the path: nothing is created or checked here. Code that touches the folder goes
// through notes_folder instead.
std::optional<fs::path> notes_dir() {
    auto const data = app_data_dir();
    if (!data) return std::nullopt;
    return *data / std::string(kNotesFolder);
}

// Why what stands in the notes' place is not what the application made
// there; none where it is.
std::optional<std::string> not_own(struct stat const& st, bool folder) {
    auto const why = format::not_made_here(st, folder);
    if (why.empty()) return std::nullopt;
    return std::string(why);
}

// The notes' folder, reached from the data folder without following a link
// and proven the application's own; with make, created 0700 where it is
// missing. None (without make) where there is none.
std::expected<std::optional<DirHandle>, std::string> notes_folder(bool make) {
    auto const data = app_data_dir();
    // A reader takes a missing data folder as "no notes"; a writer needs the folder, so for it the
    // same case is an error.
    if (!data) {
        if (!make) return std::optional<DirHandle>();
        return std::unexpected(std::string("the application has no data folder for the merge's notes"));
    }
    fs::path const path = *data / std::string(kNotesFolder);
    if (make) {
        if (auto made = create_private_directory(*data); !made)
            return std::unexpected(fmt::format("couldn't create {}: {}", path_text(*data), made.error().message()));
    }
    // The data folder is the one the application was given; below it nothing
    // is followed.
    auto top = DirHandle::open(*data);
    if (!top) {
        if (!make && top.error().is(ENOENT)) return std::optional<DirHandle>();
        return std::unexpected(fmt::format("couldn't open {}: {}", path_text(*data), top.error().text()));
    }
    // EEXIST is fine: the folder may be left from an earlier merge or made by another process a
    // moment ago. What stands there is opened and checked below in either case.
    if (make && ::mkdirat(top->fd(), std::string(kNotesFolder).c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("couldn't create {}: {}", path_text(path), os_error_text(errno)));
    auto folder = top->folder(kNotesFolder);
    if (!folder) {
        if (!make && folder.error().is(ENOENT)) return std::optional<DirHandle>();
        if (folder.error().kind == FsError::Kind::Link) return std::unexpected(folder.error().text());
        return std::unexpected(fmt::format("couldn't open {}: {}", path_text(path), folder.error().text()));
    }
    // The check is made on the open descriptor, not on the path, so the folder that was checked is
    // the very one handed back, even if the path is replaced in between.
    struct stat st {};
    if (::fstat(folder->fd(), &st) != 0)
        return std::unexpected(fmt::format("couldn't inspect {}: {}", path_text(path), os_error_text(errno)));
    if (auto why = not_own(st, true)) return std::unexpected(fmt::format("{} {}", path_text(path), *why));
    return std::optional<DirHandle>(std::move(*folder));
}

// What stands at name in the folder, a link not followed: none where nothing
// does, else why it is not the application's own file (empty: it is).
std::expected<std::optional<std::string>, std::string> entry_not_own(DirHandle const& folder, std::string const& name) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(
            fmt::format("couldn't inspect {}: {}", path_text(folder.path() / name), os_error_text(errno)));
    }
    // None already means that nothing stands there, so "the application's own" is told by an empty
    // string. Callers have to test both levels: first whether there is a value, then whether its
    // text is empty.
    return std::optional<std::string>(not_own(st, false).value_or(std::string()));
}

// Removes name from the notes' folder where it is the application's own
// file; anything else there is left and logged.
void remove_own(DirHandle const& folder, std::string const& name) {
    auto const why = entry_not_own(folder, name);
    if (why && !*why) return;
    // From here something stands there or the inspection failed. The nothing-there case has
    // returned above, so the inner optional holds a value wherever why does.
    if (!why || !(*why)->empty()) {
        spdlog::warn("[git] {} is left as it is: {}", path_text(folder.path() / name),
                     why ? **why : why.error());
        return;
    }
    // ENOENT means the file went between the check and the removal, which is the wanted end, so it
    // is not logged.
    if (auto removed = folder.remove_file(name); !removed && !removed.error().is(ENOENT))
        spdlog::warn("[git] couldn't remove {}: {}", path_text(folder.path() / name), removed.error().text());
}

// An id as the journal makes them (a UUID), so a notes file named for it
// stays in the journal's folder.
bool journal_id(std::string_view id) {
    // The form is 8-4-4-4-12 with lowercase digits, 36 characters with dashes at 8, 13, 18 and 23.
    // As no slash or dot can pass, the id cannot lead out of the folder when it becomes part of a
    // file name. Uppercase digits are refused.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char const c = id[i];
        bool const dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The loop variable is unsigned so that a byte such as 0xe3 gives "e3" and not a negative number.
// Two digits per byte turn a 20-byte checksum into 40 characters and a 32-byte one into 64, the
// two lengths parse_notes takes for the index.
std::string hex_of(std::string_view bytes) {
    std::string out;
    for (unsigned char const c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// Uppercase is refused, in step with the lowercase digits hex_of writes, and so is empty text,
// which all_of alone would let through.
bool hex_digits(std::string_view text) {
    auto const digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return !text.empty() && std::all_of(text.begin(), text.end(), digit);
}

NotedFile other() { return NotedFile{.kind = NotedFile::Kind::Other}; }

// The values are given by position, so their order has to follow the order of the fields in
// NotedFile.
NotedFile regular(struct stat const& st, std::string digest) {
    return NotedFile{NotedFile::Kind::File,
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                     static_cast<std::int64_t>(st.st_ctim.tv_sec),
                     static_cast<std::int64_t>(st.st_ctim.tv_nsec),
                     std::move(digest)};
}

// A regular file opened without following a link, with its stat data; none
// (the state to note) otherwise.
std::expected<UniqueFd, NotedFile> open_regular(fs::path const& path, struct stat& st) {
    // O_NONBLOCK keeps the open from waiting for a writer where a FIFO stands at the path; the
    // S_ISREG test then turns it away. O_NOFOLLOW guards the last part of the path, not the
    // folders above it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Only ENOENT counts as absent. A link, a refused permission or another failure becomes Other,
    // which same_as matches with nothing, so a file that could not be read is not taken for an
    // unchanged one.
    if (!fd) return std::unexpected(errno == ENOENT ? NotedFile{} : other());
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(other());
    return fd;
}

// Notes a merge file by its stat data and a digest of its whole content. The stat data is taken
// before the content is read, which is why the size is compared again at the end.
NotedFile merge_file_now(fs::path const& path) {
    struct stat st {};
    auto fd = open_regular(path, st);
    if (!fd) return fd.error();
    // Checked before reading, so an oversized file costs no read; the loop checks again because
    // the file may grow while it is read.
    if (static_cast<std::uint64_t>(st.st_size) > format::kMaxDigestedBytes) return other();
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t const n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return other();
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > format::kMaxDigestedBytes) return other();
    }
    // A different length means the file changed during the read. The digest and the stat data
    // would then describe two different states, so neither is noted.
    if (bytes.size() != static_cast<std::uint64_t>(st.st_size)) return other();
    return regular(st, sha256_text_hex(bytes));
}

// Reads only the end of the index: git closes that file with a checksum over its content, so the
// last bytes stand for the whole. With checksum_bytes 20 and a file of 1000 bytes, 20 bytes are
// read at offset 980.
NotedFile index_now(fs::path const& path, std::size_t checksum_bytes) {
    struct stat st {};
    auto fd = open_regular(path, st);
    if (!fd) return fd.error();
    std::string checksum(checksum_bytes, '\0');
    // The size test comes before the pread so that its offset cannot be negative. A short read
    // counts as a failure too, as part of a checksum would name no state.
    if (checksum_bytes == 0 || st.st_size < static_cast<off_t>(checksum_bytes) ||
        ::pread(fd->get(), checksum.data(), checksum_bytes, st.st_size - static_cast<off_t>(checksum_bytes)) !=
            static_cast<ssize_t>(checksum_bytes))
        return other();
    return regular(st, hex_of(checksum));
}

// Absent and Other are a single word. A file takes nine words split by single spaces, the number
// parse_state asks for; a field added here has to be added there as well.
std::string state_text(NotedFile const& f) {
    switch (f.kind) {
        case NotedFile::Kind::Absent: return std::string(format::kAbsent);
        case NotedFile::Kind::Other: return std::string(format::kOther);
        case NotedFile::Kind::File: break;
    }
    return fmt::format("{} {} {} {} {} {} {} {} {}", format::kFile, f.size, f.dev, f.ino, f.mtime_s, f.mtime_ns,
                       f.ctime_s, f.ctime_ns, f.digest);
}

// The number has to fill the whole text: "12x" stops at the x and fails, and so does a value too
// large for the type. A minus sign passes only for the signed types, which the times need for
// dates before 1970.
template <typename Number>
bool parse_number(std::string_view text, Number& out) {
    if (text.empty() || text.front() == '+') return false;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// A state as written: none for any other text. digest_sizes are the
// lengths its digest may have.
std::optional<NotedFile> parse_state(std::string_view text, std::initializer_list<std::size_t> digest_sizes) {
    if (text == format::kAbsent) return NotedFile{};
    if (text == format::kOther) return other();
    std::vector<std::string_view> words;
    // Splits at each single space and keeps empty words, so a doubled space or one at the end
    // gives more than nine words or an empty one, and the state is refused.
    for (std::string_view rest = text;;) {
        auto const space = rest.find(' ');
        words.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    if (words.size() != 9 || words[0] != format::kFile) return std::nullopt;
    NotedFile f{.kind = NotedFile::Kind::File};
    if (!parse_number(words[1], f.size) || !parse_number(words[2], f.dev) || !parse_number(words[3], f.ino) ||
        !parse_number(words[4], f.mtime_s) || !parse_number(words[5], f.mtime_ns) ||
        !parse_number(words[6], f.ctime_s) || !parse_number(words[7], f.ctime_ns))
        return std::nullopt;
    if (!hex_digits(words[8]) ||
        std::find(digest_sizes.begin(), digest_sizes.end(), words[8].size()) == digest_sizes.end())
        return std::nullopt;
    f.digest = std::string(words[8]);
    return f;
}

// Reads what notes_text writes: header, point, index, one line per noted file, then for the
// settling point its own lines, then the end line. Any departure gives none for the whole text; no
// partly read note is returned.
std::optional<MergeStateNote> parse_notes(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // every line ends
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    // The 4 are the header, point, index and end lines.
    std::size_t const noted_lines = 4 + format::kNotedFiles.size();
    if (lines.size() < 2 || lines.front() != format::kHeader || lines.back() != format::kEnd) return std::nullopt;
    // Asks for the word, a space, and takes the rest as the value, which may be empty. The length
    // test comes before line[word.size()] is read, so a line holding the bare word gives none.
    auto value_of = [](std::string_view line, std::string_view word) -> std::optional<std::string_view> {
        if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') return std::nullopt;
        return line.substr(word.size() + 1);
    };
    MergeStateNote note;
    auto const point = value_of(lines[1], format::kPoint);
    bool const settling = point == format::kSettlingPoint;
    if (!point || (!settling && std::find(format::kNotingHooks.begin(), format::kNotingHooks.end(), *point) ==
                                    format::kNotingHooks.end()))
        return std::nullopt;
    // The settling point's lines of its own come before the end: two, and
    // the placing of the index where the notes tell it.
    bool const placing = settling && lines.size() == noted_lines + 3;
    // The exact count is what makes the fixed line positions below valid. Were five files noted,
    // noted_lines would be 9: files at 3 to 7, "from" at 8, "remove" at 9, the placing at 10 and
    // the end at 11, twelve lines or 9 + 3.
    if (lines.size() != noted_lines + (settling ? (placing ? 3 : 2) : 0)) return std::nullopt;
    note.point = std::string(*point);
    if (settling) {
        auto const from = value_of(lines[noted_lines - 1], format::kFrom);
        if (!from || !hex_digits(*from) || (from->size() != 40 && from->size() != 64)) return std::nullopt;
        note.from = std::string(*from);
        std::string_view const removes = lines[noted_lines];
        // The bare word means that nothing is to be removed. Otherwise each name has to be a noted
        // file and may come once.
        if (removes != format::kRemove) {
            auto names = value_of(removes, format::kRemove);
            if (!names) return std::nullopt;
            for (auto const name : git::split_fields(*names, ' ')) {
                bool const noted = std::ranges::find(format::kNotedFiles, name) != format::kNotedFiles.end();
                if (!noted || std::ranges::find(note.removes, name) != note.removes.end()) return std::nullopt;
                note.removes.emplace_back(name);
            }
        }
        if (placing) {
            auto const told = value_of(lines[noted_lines + 1], format::kPlacing);
            if (!told) return std::nullopt;
            // Set wherever the line stands, even when it says "-", so a caller can tell notes that
            // name no placing from notes that do not speak of it.
            note.placing_told = true;
            if (*told != "-") {
                auto const words = git::split_fields(*told, ' ');
                auto const digest = [](std::string_view d) { return hex_digits(d) && (d.size() == 40 || d.size() == 64); };
                // A name git's index folder holds beside the index.
                bool const name = words.size() == 3 && !words[0].empty() && words[0].find('/') == std::string_view::npos &&
                                  words[0] != "." && words[0] != "..";
                // The third word may be "-" in place of a digest. It is then kept as it stands,
                // and notes_text writes it back the same.
                if (!name || !digest(words[1]) || (words[2] != "-" && !digest(words[2]))) return std::nullopt;
                note.placing_name = std::string(words[0]);
                note.placing_digest = std::string(words[1]);
                note.replaced_digest = std::string(words[2]);
            }
        }
    }
    // The index may carry a digest of 40 or 64 digits, after the repository's hash; the merge
    // files are digested with SHA-256 here, so only 64 is taken for them.
    auto const index_text = value_of(lines[2], format::kIndex);
    auto index = index_text ? parse_state(*index_text, {40, 64}) : std::nullopt;
    if (!index) return std::nullopt;
    note.index = std::move(*index);
    for (std::size_t i = 0; i < format::kNotedFiles.size(); ++i) {
        auto const state_text = value_of(lines[3 + i], format::kNotedFiles[i]);
        auto state = state_text ? parse_state(*state_text, {64}) : std::nullopt;
        if (!state) return std::nullopt;
        note.files.emplace(std::string(format::kNotedFiles[i]), std::move(*state));
    }
    return note;
}

// Writes the noted files in the order of kNotedFiles, not of the map, as parse_notes looks for
// each name at its fixed line. A name missing from the map is written as absent.
std::string notes_text(MergeStateNote const& note) {
    std::string text = fmt::format("{}\n{} {}\n{} {}\n", format::kHeader, format::kPoint, note.point, format::kIndex,
                                   state_text(note.index));
    for (auto const name : format::kNotedFiles) {
        auto const found = note.files.find(name);
        text += fmt::format("{} {}\n", name, state_text(found == note.files.end() ? NotedFile{} : found->second));
    }
    if (note.point == format::kSettlingPoint) {
        text += fmt::format("{} {}\n{}", format::kFrom, note.from, format::kRemove);
        for (auto const& name : note.removes) text += " " + name;
        text += "\n";
        // The placing line is written either way, so notes from here read back with placing_told
        // set.
        if (note.placing_name.empty())
            text += fmt::format("{} -\n", format::kPlacing);
        else
            text += fmt::format("{} {} {} {}\n", format::kPlacing, note.placing_name, note.placing_digest,
                                note.replaced_digest);
    }
    // The end line comes last so that text cut short anywhere is refused by parse_notes.
    return text + std::string(format::kEnd) + "\n";
}

// Gives a reference into the note, or to a shared absent state where the name is missing, so the
// note has to outlive the result.
NotedFile const& file_of(MergeStateNote const& note, std::string_view name) {
    static NotedFile const absent;
    auto const found = note.files.find(name);
    return found == note.files.end() ? absent : found->second;
}

// How a noted file was changed since.
std::string_view change_of(NotedFile const& was, NotedFile const& now) {
    if (was.kind == NotedFile::Kind::Other) return "not noted whole";
    if (was.kind == NotedFile::Kind::Absent) return "written";
    if (now.kind == NotedFile::Kind::Absent) return "removed";
    return "written again";
}

// The files git writes after its first noted point, before its next.
bool written_after_first_point(std::string_view name) {
    return name == "MERGE_HEAD" || name == "MERGE_MODE" || name == "MERGE_MSG";
}

// The record id a notes file (or a temporary the hook program or the
// recovery left beside it) belongs to; none for any other name.
std::optional<std::string> notes_owner(std::string_view name) {
    std::string_view subject = name;
    std::optional<std::string> made_for;
    if (auto temporary = temporary_subject(name)) {
        auto const maker = temporary_maker(name);
        if (!maker || !maker_gone(*maker)) return std::nullopt;  // a write that may still run
        // subject is only a view, so the text it looks at is moved to made_for, which outlives
        // this block.
        made_for = std::move(*temporary);
        subject = *made_for;
    }
    // The suffixes come off from the outside in: "{id}.merge-notes.new" becomes "{id}.merge-notes"
    // and then the id.
    if (subject.ends_with(kHookTemporarySuffix)) subject.remove_suffix(kHookTemporarySuffix.size());
    if (!subject.ends_with(kNotesSuffix)) return std::nullopt;
    subject.remove_suffix(kNotesSuffix.size());
    if (!journal_id(subject)) return std::nullopt;
    return std::string(subject);
}

}  // namespace

// Other equals nothing, not even another Other, so doubt reads as a change. For files every field
// counts: a replacement by rename shows in the inode, and a rewrite whose mtime was set back still
// shows in the ctime.
bool NotedFile::same_as(NotedFile const& o) const {
    if (kind == Kind::Other || o.kind == Kind::Other || kind != o.kind) return false;
    return kind == Kind::Absent || (size == o.size && dev == o.dev && ino == o.ino && mtime_s == o.mtime_s &&
                                    mtime_ns == o.mtime_ns && ctime_s == o.ctime_s && ctime_ns == o.ctime_ns &&
                                    digest == o.digest);
}

// None both for an id that is not in the journal's form and where there is no data folder. Each
// path built from a record id comes from here, so the form is checked before the id is used in a
// name.
std::optional<fs::path> merge_notes_file(std::string_view record_id) {
    if (!journal_id(record_id)) return std::nullopt;
    auto const dir = notes_dir();
    if (!dir) return std::nullopt;
    return *dir / (std::string(record_id) + std::string(kNotesSuffix));
}

// Makes and checks the folder, not the file: until notes are written at the returned path,
// read_merge_notes finds none.
std::expected<fs::path, std::string> make_merge_notes_file(std::string_view record_id) {
    auto const file = merge_notes_file(record_id);
    if (!file) return std::unexpected(std::string("the application has no data folder for the merge's notes"));
    auto folder = notes_folder(true);
    if (!folder) return std::unexpected(folder.error());
    return *file;
}

// None means there are no notes; an error means that something is there, or may be, that could not
// be read as whole notes. Callers should keep the two apart, as only the first says that nothing
// was noted.
std::expected<std::optional<MergeStateNote>, std::string> read_merge_notes(std::string_view record_id) {
    auto const file = merge_notes_file(record_id);
    if (!file) return std::optional<MergeStateNote>();
    auto folder = notes_folder(false);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return std::optional<MergeStateNote>();
    std::string const name = file->filename().string();
    // As in open_regular, O_NONBLOCK keeps a FIFO at this name from holding up the open; the check
    // on the descriptor below comes before anything is read.
    auto fd = (*folder)->open_file(name, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        if (fd.error().is(ENOENT)) return std::optional<MergeStateNote>();
        if (fd.error().kind == FsError::Kind::Link) return std::unexpected(fd.error().text());
        return std::unexpected(fmt::format("couldn't open {}: {}", path_text(*file), fd.error().text()));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return std::unexpected(fmt::format("couldn't inspect {}: {}", path_text(*file), os_error_text(errno)));
    if (auto why = not_own(st, false)) return std::unexpected(fmt::format("{} {}", path_text(*file), *why));
    std::string text;
    char buffer[1024];
    for (;;) {
        ssize_t const n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fmt::format("couldn't read {}: {}", path_text(*file), os_error_text(errno)));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so the text held can pass the limit by no more than one
        // buffer.
        if (text.size() > format::kMaxNotesBytes)
            return std::unexpected(fmt::format("{} is too large to be notes", path_text(*file)));
    }
    auto note = parse_notes(text);
    if (!note) return std::unexpected(fmt::format("{} does not hold whole notes", path_text(*file)));
    return std::optional<MergeStateNote>(std::move(*note));
}

// Replaces the notes in one step: a reader finds the old ones or the new ones, not a mix. A
// failure up to the rename leaves the old notes standing and removes the temporary file.
std::expected<void, std::string> write_merge_notes(std::string_view record_id, MergeStateNote const& note) {
    auto const file = merge_notes_file(record_id);
    if (!file) return std::unexpected(std::string("the application has no data folder for the merge's notes"));
    auto made = notes_folder(true);
    if (!made) return std::unexpected(made.error());
    DirHandle const& folder = **made;
    std::string const name = file->filename().string();
    // Only notes of the application's own are replaced.
    auto const standing = entry_not_own(folder, name);
    if (!standing) return std::unexpected(standing.error());
    if (*standing && !(*standing)->empty())
        return std::unexpected(fmt::format("{} {}", path_text(*file), **standing));
    // Written whole under a temporary name of this process's, flushed, and
    // renamed over the notes.
    std::string const temp = temporary_name_for(name);
    // O_EXCL makes the creation fail if the name is already taken, so the bytes go into a new file
    // and not into one that stood there.
    auto fd = folder.open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return std::unexpected(fmt::format("couldn't create {}: {}", path_text(folder.path() / temp),
                                                fd.error().text()));
    int error = 0;
    if (!write_all_bytes(fd->get(), notes_text(note)))
        error = errno != 0 ? errno : EIO;
    else if (::fsync(fd->get()) != 0)
        error = errno;
    // release gives up the descriptor first, so that fd does not close it a second time. An error
    // from close counts too, but does not cover an earlier one, which is nearer to the cause.
    if (::close(fd->release()) != 0 && error == 0) error = errno;
    if (error != 0) {
        (void)folder.remove_file(temp);
        return std::unexpected(
            fmt::format("couldn't write {}: {}", path_text(folder.path() / temp), os_error_text(error)));
    }
    // This has to follow the fsync: renamed earlier, the name could point to incomplete content
    // after a crash.
    if (auto renamed = folder.rename(temp, folder, name); !renamed) {
        (void)folder.remove_file(temp);
        return std::unexpected(fmt::format("couldn't place {}: {}", path_text(*file), renamed.error().text()));
    }
    // Makes the rename itself last through a crash. If this fails an error is returned although
    // the new notes are already in place.
    if (::fsync(folder.fd()) != 0)
        return std::unexpected(fmt::format("couldn't flush {}: {}", path_text(folder.path()), os_error_text(errno)));
    return {};
}

// Leaves point as constructed. It has to be set before the note is written, since parse_notes
// takes only the settling point and the noting hooks.
MergeStateNote merge_state_now(fs::path const& git_dir, fs::path const& index, std::size_t checksum_bytes) {
    MergeStateNote note;
    note.index = index_now(index, checksum_bytes);
    for (auto const name : format::kNotedFiles) note.files.emplace(std::string(name), merge_file_now(git_dir / name));
    return note;
}

// Sorts the noted files into gits, those still put down to git, and changes, messages about the
// rest. Notes of the settling point are judged against their own list of removals; notes of a hook
// also allow for files git writes after its first noted point.
MergeStateJudgement judge_merge_state(MergeStateNote const& noted, MergeStateNote const& found,
                                      std::string const& source_sha) {
    MergeStateJudgement j;
    // An index that is Other on either side also counts as written, because same_as fails for it.
    j.index_written = !found.index.same_as(noted.index);
    if (noted.point == format::kSettlingPoint) {
        // The recovery's own notes: what it removes is git's while it is as
        // noted; one gone may be its own removal or the user's, one written
        // since is the user's; every other file stands as noted.
        for (auto const name : format::kNotedFiles) {
            auto const& was = file_of(noted, name);
            auto const& now = file_of(found, name);
            bool const removes = std::ranges::find(noted.removes, name) != noted.removes.end();
            bool const removable = removes && was.kind == NotedFile::Kind::File;
            if (removable && now.same_as(was)) {
                j.gits.emplace_back(name);
                continue;
            }
            // Unchanged and not to be removed: it goes into no list, not even gits.
            if (!removes && now.same_as(was)) continue;
            // Such a file is listed twice, by name and as a message: one noted for removal and now
            // absent lands in gone and also gives "was removed" in changes.
            if (removable) (now.kind == NotedFile::Kind::Absent ? j.gone : j.rewritten).emplace_back(name);
            j.changes.push_back(fmt::format("{} was {}", name, change_of(was, now)));
        }
        return j;
    }
    // Set aside until every file has been compared, because whether they can be git's depends on
    // there being no other change.
    std::vector<std::string_view> written;  // present now, absent in the notes
    for (auto const name : format::kNotedFiles) {
        auto const& was = file_of(noted, name);
        auto const& now = file_of(found, name);
        if (was.kind == NotedFile::Kind::File && now.same_as(was))
            j.gits.emplace_back(name);
        else if (was.kind == NotedFile::Kind::Absent && now.kind != NotedFile::Kind::Absent)
            written.push_back(name);
        else if (was.kind != NotedFile::Kind::Absent)
            j.changes.push_back(fmt::format("{} was {}", name, change_of(was, now)));
    }
    // What git writes after its first noted point is git's, while the
    // index and every noted file are as noted.
    std::string const own_merge_head = sha256_text_hex(source_sha + "\n");
    // Settled once, before the loop below adds to changes. A MERGE_HEAD with another digest is
    // thus reported, while a MERGE_MSG next to it can still count as git's.
    bool const git_went_on = noted.point == format::kFirstNotingHook && j.changes.empty() && !j.index_written;
    for (auto const name : written) {
        auto const& now = file_of(found, name);
        bool const gits = git_went_on && written_after_first_point(name) && now.kind == NotedFile::Kind::File &&
                          (name != "MERGE_HEAD" || now.digest == own_merge_head);
        if (gits)
            j.gits.emplace_back(name);
        else
            j.changes.push_back(fmt::format("{} was written", name));
    }
    // In the notes' order, whichever way each was found.
    std::ranges::sort(j.gits, {}, [](std::string const& name) {
        return std::ranges::find(format::kNotedFiles, name) - format::kNotedFiles.begin();
    });
    return j;
}

// Removes the notes whose record is no longer in the journal. Any doubt keeps them: a folder or
// journal that cannot be read ends the sweep before anything is removed.
void sweep_orphan_merge_notes() {
    auto folder = notes_folder(false);
    if (!folder) {
        spdlog::warn("[git] the merge notes are left as they are: {}", folder.error());
        return;
    }
    if (!*folder) return;
    // The folder is listed before the journal is read, so notes made after this listing are not
    // looked at, and a record added in between still protects its notes.
    auto names = (*folder)->names();
    if (!names) return;
    // A notes file goes only where no record of its merge stands, readable
    // or not: a journal that cannot be listed keeps every notes file.
    auto const ids = git::write_intent_ids();
    if (!ids) {
        spdlog::warn("[git] the merge notes are kept: {}", ids.error());
        return;
    }
    std::set<std::string> const live(ids->begin(), ids->end());
    for (auto const& name : *names) {
        auto const owner = notes_owner(name);
        // A name with no owner is not in the form of notes, or is a temporary whose maker may
        // still run; both are left.
        if (!owner || live.contains(*owner)) continue;
        remove_own(**folder, name);
    }
}

// An empty path means there is nothing to remove. A destructor has no way to return an error, so
// failures are logged and the files stay.
MergeNotesFile::~MergeNotesFile() {
    if (path_.empty()) return;
    auto folder = notes_folder(false);
    if (!folder) {
        spdlog::warn("[git] the notes {} are left as they are: {}", path_text(path_), folder.error());
        return;
    }
    if (!*folder) return;
    std::string const name = path_.filename().string();
    // Only the file's name is taken from path_; the folder is the one just opened and checked. The
    // hook program's temporary goes as well, since a hook stopped before its rename leaves it
    // behind.
    for (std::string const& file : {name, name + std::string(kHookTemporarySuffix)}) remove_own(**folder, file);
}

}  // namespace ravel::git_write
