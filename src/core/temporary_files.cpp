/*
 * Writes names that record the process that made a temporary, and later reads them back to find
 * temporaries whose maker is gone. temporary_name_for writes the form that temporary_parts takes
 * apart, so the two must change together. A sweep lists a folder through a filter that parses the
 * name and asks MakerJudge, then removes what the listing returned. TemporaryFolder ties a folder
 * on disk to an object's life, and is removed through its parent's handle where it has one, else
 * by its path.
 */
#include "core/temporary_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/own_sweeps.h"
#include "core/random.h"
#include "core/text.h"

namespace ravel {

namespace {

constexpr std::string_view kSuffix = ".rvtmp";
constexpr std::size_t kNameMax = 255;

template <class T>
std::optional<T> number(std::string_view text) {
    // Twenty digits are enough for the largest 64-bit value, 18446744073709551615; a number too
    // large for T is refused by from_chars itself.
    if (text.empty() || text.size() > 20) return std::nullopt;
    T value{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, so "12x" is refused and not read as 12.
    if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

ProcessMark TemporaryMaker::mark() const {
    return ProcessMark{pid, start_ticks, origin.value_or(PidOrigin{})};
}

std::string temporary_name_for(std::string_view name) {
    ProcessMark const self = own_process_mark();
    std::string const tail =
        fmt::format(".{}-{}-{}.{}{}", self.pid, self.start_ticks, self.origin.text(), random_alnum(8), kSuffix);
    // The 1 is the leading dot: a tail of 60 bytes leaves 194 for the name. The subtraction is
    // unsigned, so the tail has to stay below 255 bytes.
    std::size_t const room = kNameMax - 1 - tail.size();
    std::string_view kept = name.size() <= room ? name : utf8_prefix(name, room);
    return fmt::format(".{}{}", kept, tail);
}

namespace {

// A temporary name taken apart: the name it was made for and its maker.
struct TemporaryParts {
    // A view into the entry that was parsed, valid only as long as that text; temporary_subject
    // copies it for this reason.
    std::string_view subject;
    TemporaryMaker maker;
};

// Works from the right, because the subject may hold dots and dashes itself:
// ".a.b.12-34.abcdefgh.rvtmp" gives subject "a.b", pid 12 and start 34.
std::optional<TemporaryParts> temporary_parts(std::string_view entry) {
    if (!entry.starts_with('.') || !entry.ends_with(kSuffix)) return std::nullopt;
    entry.remove_suffix(kSuffix.size());
    auto const random_dot = entry.rfind('.');
    if (random_dot == std::string_view::npos || entry.size() - random_dot - 1 != 8) return std::nullopt;
    for (char c : entry.substr(random_dot + 1))
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    entry = entry.substr(0, random_dot);
    auto const maker_dot = entry.rfind('.');
    // A maker dot at 0 is the leading dot itself, so ".12-34.abcdefgh.rvtmp" has no subject part
    // and is refused.
    if (maker_dot == std::string_view::npos || maker_dot == 0) return std::nullopt;
    // "{pid}-{start}-{origin}", or "{pid}-{start}" as earlier builds wrote it.
    std::string_view maker = entry.substr(maker_dot + 1);
    std::optional<PidOrigin> origin;
    // Two different dashes mean that an origin follows the last one. The origin's text must
    // therefore hold no dash, and no dot either, or the name would be split in the wrong place.
    if (auto const last = maker.rfind('-'); last != std::string_view::npos && maker.find('-') != last) {
        origin = PidOrigin::parse(maker.substr(last + 1));
        if (!origin) return std::nullopt;
        maker = maker.substr(0, last);
    }
    auto const dash = maker.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto pid = number<pid_t>(maker.substr(0, dash));
    auto ticks = number<unsigned long long>(maker.substr(dash + 1));
    if (!pid || *pid <= 0 || !ticks) return std::nullopt;
    return TemporaryParts{entry.substr(1, maker_dot - 1), TemporaryMaker{*pid, *ticks, std::move(origin)}};
}

}  // namespace

std::optional<TemporaryMaker> temporary_maker(std::string_view entry) {
    auto parts = temporary_parts(entry);
    if (!parts) return std::nullopt;
    return parts->maker;
}

std::optional<std::string> temporary_subject(std::string_view entry) {
    auto parts = temporary_parts(entry);
    if (!parts) return std::nullopt;
    return std::string(parts->subject);
}

bool maker_gone(TemporaryMaker const& maker, ProcessView* view) { return judge_process(maker.mark(), view).ended(); }

// Each call with an unproven maker adds to its reason's count, so a temporary should be judged
// once, and before tell.
bool MakerJudge::gone(TemporaryMaker const& maker) {
    auto const verdict = judge_process(maker.mark(), &view_);
    if (verdict.kind == ProcessVerdict::Kind::Unproven) {
        auto it = std::find_if(unproven_.begin(), unproven_.end(),
                               [&](auto const& counted) { return counted.first == verdict.why; });
        if (it == unproven_.end())
            unproven_.emplace_back(verdict.why, 1);
        else
            ++it->second;
    }
    return verdict.ended();
}

void MakerJudge::tell(std::filesystem::path const& folder) const {
    if (unproven_.empty()) return;
    std::size_t count = 0;
    std::vector<std::string> reasons;
    for (auto const& [why, n] : unproven_) {
        // Reasons counted 3 and 1 are told as 4 temporaries, with each reason's own count behind
        // it.
        count += n;
        reasons.push_back(fmt::format("{} ({})", why, n));
    }
    spdlog::info("{} temporaries in {} are left as they are: their makers cannot be proven gone here: {}", count,
                 path_text(folder), fmt::join(reasons, "; "));
}

FsResult<std::size_t> sweep_stranded_temporaries(DirHandle const& dir) {
    // The names are listed before any maker is judged, so the processes
    // looked at are the ones running once every name judged stood.
    MakerJudge judge;
    // A name of another form stops at the first test and never reaches the judge, so it is not
    // counted among the unproven.
    auto const listing = TRY(list_for_sweep(
        dir,
        [&](std::string_view entry) {
            auto maker = temporary_maker(entry);
            return maker && judge.gone(*maker);
        },
        OwnKinds::FilesAndFolders));
    for (auto const& left : listing.left)
        spdlog::warn("the stranded temporary {} is left as it is: it {}", path_text(dir.path() / left.name), left.why);
    judge.tell(dir.path());
    std::size_t removed = 0;
    for (auto const& entry : listing.own) removed += TRY(remove_own_entry(dir, entry)) ? 1 : 0;
    return removed;
}

FsResult<TemporaryFolder> TemporaryFolder::make(std::filesystem::path path) {
    char const* text = TRY(os_path(path));
    // mkdir fails with EEXIST where anything stands at the path, even a dangling link, so a folder
    // made here is a new one.
    if (::mkdir(text, 0700) != 0) return std::unexpected(FsError::system(errno, path));
    return TemporaryFolder(std::move(path));
}

FsResult<TemporaryFolder> TemporaryFolder::make_in(DirHandle const& parent, std::string const& name) {
    // A second handle on the parent, so the new object does not depend on the caller's. It is
    // taken before anything is made, so a failure here leaves nothing behind.
    auto held = TRY(parent.folder_at("."));
    // The name must be a single step below parent. The view is given its length so that the NUL is
    // searched for too; c_str() would end the name there.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return std::unexpected(FsError::system(EINVAL, parent.path() / name));
    if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0) return std::unexpected(FsError::system(errno, parent.path() / name));
    // Held from here on, never through a link: one that took its name
    // meanwhile is refused, and left as it is.
    auto made = parent.folder(name);
    if (!made) return std::unexpected(std::move(made.error()));
    return TemporaryFolder(std::move(held), std::move(*made), parent.path() / name);
}

void TemporaryFolder::remove(std::filesystem::path const& path) {
    // The path must end in the folder's name, since filename() is empty after a trailing slash.
    auto parent = DirHandle::open(path.parent_path());
    auto removed = parent ? parent->remove_tree(path.filename().native()) : std::unexpected(parent.error());
    if (!removed) spdlog::warn("couldn't remove {}: {}", path_text(path), removed.error().text());
}

TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept
    : path_(std::move(other.path_)), parent_(std::move(other.parent_)), dir_(std::move(other.dir_)) {
    // The destructor takes an empty path to mean that nothing is owned. A moved-from path has no
    // promised value and a moved-from optional stays engaged, so all three are cleared by hand.
    other.path_.clear();
    other.parent_.reset();
    other.dir_.reset();
}

TemporaryFolder::~TemporaryFolder() {
    if (path_.empty()) return;
    if (!parent_) {
        remove(path_);
        return;
    }
    if (auto removed = parent_->remove_tree(path_.filename().native()); !removed)
        spdlog::warn("couldn't remove {}: {}", path_text(path_), removed.error().text());
}

}  // namespace ravel
