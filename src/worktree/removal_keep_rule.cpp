#include "worktree/removal_keep_rule.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string_view>

#include <openssl/evp.h>

#include <spdlog/spdlog.h>

#include "core/file_stamps.h"
#include "git/git_read.h"
#include "git/output_text.h"
#include "worktree/repository_identity.h"
#include "worktree/shared_provisioning.h"

namespace ravel::worktree {

namespace {

// Above this a file named ".git" is no link file of git's.
constexpr std::size_t kMaxGitLinkFileBytes = 4096;

timespec moment_from_ns(std::int64_t ns) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (t.tv_nsec < 0) {
        t.tv_sec -= 1;
        t.tv_nsec += 1'000'000'000;
    }
    return t;
}

bool same_time_stamp(timespec const& a, timespec const& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool is_hex_object_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
    return true;
}

// git's object id of a blob ("blob {size}\0" and the bytes) in the hash the
// id's length names, over what read() hands out; none when reading fails or
// yields another size than announced.
template <class Read>
std::optional<std::string> blob_object_id(std::size_t oid_hex_length, std::uint64_t size, Read&& read) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) return std::nullopt;
    EVP_MD const* md = oid_hex_length == 64 ? EVP_sha256() : EVP_sha1();
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
    std::string const header = "blob " + std::to_string(size) + std::string(1, '\0');
    EVP_DigestUpdate(ctx.get(), header.data(), header.size());
    std::uint64_t total = 0;
    std::array<char, 65536> buffer{};
    for (;;) {
        ssize_t const n = read(buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > size) return std::nullopt;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    if (total != size) return std::nullopt;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

// The target of the link `name` in dir_fd, whole; none when it cannot be read.
std::optional<std::string> link_target(int dir_fd, std::string const& name, struct stat const& st) {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t const n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) != static_cast<std::size_t>(st.st_size)) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The regular file `name` in dir_fd opened for reading, when it is still the
// entry st describes.
int open_same_file(int dir_fd, std::string const& name, struct stat const& st) {
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// The coarsest time step a file system keeps (FAT's two seconds): no newer
// stamp is waited for longer.
constexpr std::int64_t kLongestStep = 2 * kNsPerSecond;

std::int64_t stamp_ns(timespec const& t) { return static_cast<std::int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }

std::int64_t coarse_clock_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return stamp_ns(ts);
}

// The first tick of the clock that stamps change times after this call
// began. The kernel stamps them from its coarse clock (or a finer one, never
// behind it), so an entry changed before the call has an older change time,
// and one changed after it returned none older.
std::int64_t change_clock_after_now() {
    auto const start = coarse_clock_now();
    for (int i = 0; i < 100000; ++i) {
        auto const now = coarse_clock_now();
        if (now > start) return now;
        timespec pause{0, 100'000};
        ::nanosleep(&pause, nullptr);
    }
    return coarse_clock_now();
}

// The end of the time step of the newest change time below folder (links not
// followed; what cannot be read counts for nothing), or 0.
std::int64_t newest_stamp_end(std::filesystem::path const& folder) {
    auto end_of = [](struct stat const& st) { return stamp_ns(st.st_ctim) + stamp_step_ns(st.st_ctim); };
    std::int64_t newest = 0;
    std::error_code ec;
    auto const options = std::filesystem::directory_options::skip_permission_denied;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, options, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) newest = std::max(newest, end_of(st));
    }
    return newest;
}

}  // namespace

std::int64_t removal_start_moment(std::filesystem::path const& checkout) {
    std::int64_t const next_tick = change_clock_after_now();
    struct stat st {};
    // Times finer than a second: every entry changed before now is stamped
    // before the next tick.
    if (::lstat(checkout.c_str(), &st) != 0 || stamp_step_ns(st.st_ctim) < kNsPerSecond) return next_tick;
    // Coarse times: an entry changed within the last step is stamped no
    // differently from one changed after now. Wait for that step to pass.
    std::int64_t const moment = std::min(std::max(next_tick, newest_stamp_end(checkout)), next_tick + kLongestStep);
    while (coarse_clock_now() < moment) {
        std::int64_t const left = moment - coarse_clock_now();
        timespec pause{static_cast<time_t>(left / kNsPerSecond), static_cast<long>(left % kNsPerSecond)};
        if (left > 0) ::nanosleep(&pause, nullptr);
    }
    return moment;
}

RemovalKeepRule::RemovalKeepRule(std::filesystem::path repo, QuarantinedCheckout const& q, std::filesystem::path doomed,
                                 DeletionStart start)
    : repo_(std::move(repo)),
      doomed_(std::move(doomed)),
      head_sha_(q.before.head_sha),
      since_(moment_from_ns(q.changed_since_ns)),
      start_(start) {}

bool RemovalKeepRule::changed_before(struct stat const& st) const { return stamped_before(st.st_ctim, since_); }

bool RemovalKeepRule::keeps_entry(int dir_fd, std::string const& name, std::string const& relative,
                                  struct stat const& st) {
    if (changed_before(st)) return false;
    // Another name of a file whose first name went earlier in this deletion:
    // that moved its change time. Unwritten since then, it is the file the
    // removal found changed before it began.
    if (auto it = unlinked_.find({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
        it != unlinked_.end() && same_time_stamp(it->second.modified, st.st_mtim) && it->second.size == st.st_size)
        return false;
    return !confirmed_by_bytes(dir_fd, name, relative, st);
}

bool RemovalKeepRule::keeps_empty_folder(struct stat const& first_sight) const {
    // A deletion that had begun before moved the times of the folders it
    // emptied: an empty one is no sign of the user's.
    if (start_ == DeletionStart::Resumed) return false;
    return !changed_before(first_sight);
}

void RemovalKeepRule::deleting(struct stat const& st) {
    if (S_ISDIR(st.st_mode) || st.st_nlink < 2 || !changed_before(st)) return;
    unlinked_[{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}] =
        Unlinked{st.st_mtim, st.st_size};
}

bool RemovalKeepRule::confirmed_by_bytes(int dir_fd, std::string const& name, std::string const& relative,
                                         struct stat const& st) {
    if (relative == ".git" && S_ISREG(st.st_mode) && is_git_link_file(dir_fd, name)) return true;
    if (S_ISLNK(st.st_mode) && is_managed_link(dir_fd, name, relative)) return true;
    return is_reviewed_blob(dir_fd, name, relative, st);
}

// A ".git" file at the top that holds only "gitdir: {folder}" for a folder
// of the repository's "worktrees": git's link to the registration the
// removal prunes, written again when git moves a checkout.
bool RemovalKeepRule::is_git_link_file(int dir_fd, std::string const& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxGitLinkFileBytes)
        return false;
    int fd = open_same_file(dir_fd, name, st);
    if (fd < 0) return false;
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t const n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n < 0 || n > st.st_size) return false;
    text.resize(static_cast<std::size_t>(n));
    constexpr std::string_view kPrefix = "gitdir: ";
    if (!text.starts_with(kPrefix)) return false;
    std::string_view named = std::string_view(text).substr(kPrefix.size());
    if (named.ends_with('\n')) named.remove_suffix(1);
    if (named.ends_with('\r')) named.remove_suffix(1);
    if (named.empty() || named.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
    std::filesystem::path folder(named);
    if (folder.is_relative()) folder = doomed_ / folder;
    folder = folder.lexically_normal();
    if (folder.filename().empty()) folder = folder.parent_path();

    if (!worktrees_folder_) {
        auto common = canonical_git_common_dir(repo_);
        worktrees_folder_ = common ? std::optional(*common / "worktrees") : std::nullopt;
    }
    if (!*worktrees_folder_) return false;
    auto const& worktrees = **worktrees_folder_;
    if (same_path_components(folder.parent_path(), worktrees)) return true;
    std::error_code ec;
    auto resolved = std::filesystem::canonical(folder.parent_path(), ec);
    return !ec && same_path_components(resolved, worktrees);
}

// The project's node_modules link or one of its environment-file links, in
// the project's place in the checkout: a link to the same file as the
// project's entry of that name.
bool RemovalKeepRule::is_managed_link(int dir_fd, std::string const& name, std::string const& relative) {
    if (!prefix_) {
        auto prefix = git_relative_prefix(repo_);
        prefix_ = prefix ? std::optional(*prefix) : std::nullopt;
    }
    if (!*prefix_) return false;
    std::filesystem::path const rel(relative);
    std::filesystem::path const project_place(**prefix_);
    if (!project_place.empty() && !has_path_prefix(rel, project_place)) return false;
    auto const inside = project_place.empty() ? rel : rel.lexically_relative(project_place);
    if (inside.empty() || inside == ".") return false;
    bool const dependencies = inside == "node_modules";
    if (!dependencies && !is_env_file_name(inside.filename().string())) return false;
    struct stat linked {}, projects {};
    if (::fstatat(dir_fd, name.c_str(), &linked, 0) != 0 || ::stat((repo_ / inside).c_str(), &projects) != 0)
        return false;
    if (dependencies != S_ISDIR(projects.st_mode)) return false;
    return linked.st_dev == projects.st_dev && linked.st_ino == projects.st_ino;
}

void RemovalKeepRule::load_reviewed_tree() {
    tree_loaded_ = true;
    if (!head_sha_ || !is_hex_object_id(*head_sha_)) return;
    // Without git's answer to either read no entry is confirmed by its bytes:
    // what changed meanwhile stays.
    auto listed = git::read_git_output(repo_, {"ls-tree", "-r", "-z", "--full-tree", *head_sha_}, {.leave_untouched = true});
    if (!listed) {
        spdlog::warn("[worktree-sweep] the removal keeps every entry changed meanwhile: {}", listed.error().message());
        return;
    }
    // A core.fileMode that is not set is git's default: the bit counts.
    auto mode = git::read_git_lookup(repo_, {"config", "--type=bool", "core.filemode"}, git::GitExitAnswer{1, {}});
    if (!mode) {
        spdlog::warn("[worktree-sweep] the removal keeps every entry changed meanwhile: {}", mode.error().message());
        return;
    }
    file_mode_ = !*mode || **mode != "false";
    // "{mode} {type} {oid}\t{path}", NUL-separated, paths verbatim.
    for (std::string_view record : git::split_nul(*listed)) {
        auto const tab = record.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string_view const info = record.substr(0, tab);
        auto const first = info.find(' ');
        auto const last = info.rfind(' ');
        if (first == std::string_view::npos || last == first) continue;
        std::string_view const oid = info.substr(last + 1);
        if (!is_hex_object_id(oid)) continue;
        reviewed_tree_.emplace(std::string(record.substr(tab + 1)), Blob{std::string(info.substr(0, first)), std::string(oid)});
    }
}

// The entry is the reviewed commit's blob at its path: the same kind, the
// same executable bit (where git counts it) and the same bytes.
bool RemovalKeepRule::is_reviewed_blob(int dir_fd, std::string const& name, std::string const& relative,
                                       struct stat const& st) {
    if (!tree_loaded_) load_reviewed_tree();
    auto it = reviewed_tree_.find(relative);
    if (it == reviewed_tree_.end()) return false;
    auto const& [mode, oid] = it->second;
    std::optional<std::string> bytes_id;
    if (mode == "120000") {
        if (!S_ISLNK(st.st_mode)) return false;
        auto target = link_target(dir_fd, name, st);
        if (!target) return false;
        std::size_t offset = 0;
        bytes_id = blob_object_id(oid.size(), target->size(), [&](char* out, std::size_t room) -> ssize_t {
            std::size_t const n = std::min(room, target->size() - offset);
            std::copy_n(target->data() + offset, n, out);
            offset += n;
            return static_cast<ssize_t>(n);
        });
    } else if (mode == "100644" || mode == "100755") {
        if (!S_ISREG(st.st_mode)) return false;
        if (file_mode_ && (mode == "100755") != ((st.st_mode & S_IXUSR) != 0)) return false;
        int fd = open_same_file(dir_fd, name, st);
        if (fd < 0) return false;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) {
            ::close(fd);
            return false;
        }
        bytes_id = blob_object_id(oid.size(), static_cast<std::uint64_t>(opened.st_size),
                                  [&](char* out, std::size_t room) { return ::read(fd, out, room); });
        ::close(fd);
    } else {
        return false;
    }
    return bytes_id && *bytes_id == oid;
}

}  // namespace ravel::worktree
