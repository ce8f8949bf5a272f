// The names of the application's own temporary files and folders. Whatever
// the application writes whole is first written under such a name beside its
// destination and renamed into place, so a crash at any moment leaves the old
// file or the new one, and at most a temporary that names the process that
// made it (core/process_marks: its pid, its start and what both are counted
// in). A sweep removes the temporaries of its own whose maker is proven gone
// and never touches a name of any other form.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dir_handle.h"
#include "core/process_marks.h"

namespace ravel {

/// The maker recorded in a temporary name: its pid, its start time in clock
/// ticks since boot (field 22 of /proc/<pid>/stat) and what both are counted
/// in (none in a name of the earlier form, ".{name}.{pid}-{start}.{random}.rvtmp").
struct TemporaryMaker {
    pid_t pid = 0;
    unsigned long long start_ticks = 0;
    std::optional<PidOrigin> origin;

    bool operator==(TemporaryMaker const&) const = default;
    /// The maker as core/process_marks judges it.
    ProcessMark mark() const;
};

/// A fresh temporary name for an entry to be placed at name in the same
/// folder: ".{name}.{pid}-{start}-{origin}.{random}.rvtmp" (the origin as
/// PidOrigin::text writes it), the name part shortened (whole UTF-8
/// characters) so the whole stays within 255 bytes.
std::string temporary_name_for(std::string_view name);

/// The maker of a temporary name of that form; none for any other name.
std::optional<TemporaryMaker> temporary_maker(std::string_view entry);

/// The name a temporary of that form was made for (as temporary_name_for
/// kept it, so shortened where it was long); none for any other name.
std::optional<std::string> temporary_subject(std::string_view entry);

/// Whether the maker of a temporary is proven to run no more
/// (judge_process: its pid is gone, or runs a process that started at
/// another time, by a proof that holds wherever it ran); view serves a
/// batch of judgements.
bool maker_gone(TemporaryMaker const& maker, ProcessView* view = nullptr);

/// The judgements of the makers of one sweep's temporaries: made after its
/// names were listed, through one ProcessView, with the makers whose end
/// cannot be proven counted by why, for one line of the log.
class MakerJudge {
public:
    /// Whether maker is proven gone (maker_gone).
    bool gone(TemporaryMaker const& maker);
    /// Logs, where any maker could not be proven gone, one line saying how
    /// many temporaries in folder stay and why.
    void tell(std::filesystem::path const& folder) const;

private:
    ProcessView view_;
    std::vector<std::pair<std::string, std::size_t>> unproven_;  ///< why, how many
};

/// Removes the temporaries in dir whose maker is proven gone that are the
/// application's own (core/own_sweeps): files of the user's with one name,
/// and folders of the user's with everything below them (never through a
/// link). Anything else at such a name (a link, a second name of a file,
/// another user's entry) stays and is named in the log, and entries of any
/// other name stay. The temporaries whose maker's end cannot be proven here
/// stay too, told in one line of the log with why. Answers how many went.
FsResult<std::size_t> sweep_stranded_temporaries(DirHandle const& dir);

/// A private folder (made with mode 0700) at a path the caller chose, usually
/// a temporary_name_for one, that goes with everything below it (never
/// through a link) when dropped; a removal that fails is logged. What a crash
/// leaves is swept with its folder's other temporaries, or removed by the
/// recovery that recorded its path.
class TemporaryFolder {
public:
    /// Makes the folder at path, where nothing may stand yet.
    static FsResult<TemporaryFolder> make(std::filesystem::path path);
    /// Makes the folder name in parent, where nothing may stand yet, through
    /// the folder held, and holds it (dir()); it goes through that folder
    /// too, never by its path.
    static FsResult<TemporaryFolder> make_in(DirHandle const& parent, std::string const& name);
    /// Removes the folder at path with everything below it (nothing there is
    /// fine), logging a failure.
    static void remove(std::filesystem::path const& path);

    TemporaryFolder(TemporaryFolder&& other) noexcept;
    TemporaryFolder& operator=(TemporaryFolder&&) = delete;
    TemporaryFolder(TemporaryFolder const&) = delete;
    ~TemporaryFolder();

    std::filesystem::path const& path() const { return path_; }
    /// The folder as it was made, held, when it was made through a folder
    /// held (make_in): what its owner writes in it goes through this, never
    /// through its path. None for one made at a path.
    DirHandle const* dir() const { return dir_ ? &*dir_ : nullptr; }

private:
    explicit TemporaryFolder(std::filesystem::path path) : path_(std::move(path)) {}
    TemporaryFolder(DirHandle parent, DirHandle dir, std::filesystem::path path)
        : path_(std::move(path)), parent_(std::move(parent)), dir_(std::move(dir)) {}
    std::filesystem::path path_;
    std::optional<DirHandle> parent_;  ///< the folder it was made in, when it was made through it
    std::optional<DirHandle> dir_;     ///< the folder itself, so made
};

}  // namespace ravel
