// Folders held open by descriptor: no operation passes a symbolic link below
// the folder, and no path holding a NUL byte reaches the system.
#include <fcntl.h>

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Every entry below root with its kind and content (a link by its target).
std::map<std::string, std::string> tree_of(stdfs::path const& root) {
    // Keys are paths relative to root and the map is sorted, so two snapshots compare equal
    // whatever order the file system lists entries in. The iterator does not descend into linked
    // folders by default, so a link counts as one entry and nothing behind it is listed.
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        std::string const rel = it->path().lexically_relative(root).string();
        // The link test must come first: is_directory follows links, so a link to a folder would
        // otherwise be recorded as a folder, and a dangling one would be read as a file.
        if (it->is_symlink()) out[rel] = "link " + stdfs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "folder";
        else out[rel] = "file " + read_text(it->path());
    }
    return out;
}

// Plants three links in base (to a folder, to a file, to nothing) and runs each operation against
// them. The refusals come first, because the later part removes two of those links.
TEST(DirHandle, NoOperationPassesALinkBelowTheFolder) {
    TempDir dir;
    write_text(dir / "outside" / "secret.txt", "canary");
    write_text(dir / "base" / "plain.txt", "mine");
    stdfs::create_directory_symlink(dir / "outside", dir / "base" / "in");
    stdfs::create_symlink(dir / "outside" / "secret.txt", dir / "base" / "f");
    stdfs::create_symlink(dir / "outside" / "gone.txt", dir / "base" / "dangling");
    // Taken before any step runs; the comparisons below show that nothing was written, made or
    // removed behind the links.
    auto const outside = tree_of(dir / "outside");

    auto base = DirHandle::open(dir / "base");
    ASSERT_TRUE(base) << base.error().text();
    DirHandle const& b = *base;
    using Step = std::function<FsResult<void>()>;
    // The operations return different value types. Dropping the value and keeping the error lets
    // them all fit one Step signature.
    auto as_void = [](auto result) -> FsResult<void> {
        if (!result) return std::unexpected(result.error());
        return {};
    };
    struct Case {
        char const* what;
        Step step;
        char const* refused_at;  // the link named by the refusal
    };
    // The steps are only stored here and run one by one in the loop below. Each must be refused
    // without changing base, so that the next one still meets the same links.
    Case const cases[] = {
        {"folder", [&] { return as_void(b.folder("in")); }, "in"},
        {"folder, creating", [&] { return as_void(b.folder("in", Missing::Create)); }, "in"},
        {"folder_at, creating", [&] { return as_void(b.folder_at("in/deeper", Missing::Create)); }, "in"},
        {"open_below, creating",
         [&] { return as_void(DirHandle::open_below(dir / "base", dir / "base" / "in" / "deeper", Missing::Create)); },
         "in"},
        {"open for writing", [&] { return as_void(b.open_file("f", O_WRONLY | O_TRUNC)); }, "f"},
        {"open a dangling link, creating", [&] { return as_void(b.open_file("dangling", O_WRONLY | O_CREAT)); },
         "dangling"},
        {"read", [&] { return as_void(b.read_file("f")); }, "f"},
        {"replace", [&] { return b.replace_file("f", "overwritten", ".f.tmp"); }, "f"},
        {"replace a dangling link", [&] { return b.replace_file("dangling", "x", ".d.tmp"); }, "dangling"},
        {"copy onto a link", [&] { return b.copy_file("plain.txt", b, "f"); }, "f"},
        {"copy from a link", [&] { return b.copy_file("f", b, "copy.txt"); }, "f"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = c.step();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FsError::Kind::Link);
        // The refusal names the link itself, not the path asked for: in/deeper is reported as
        // base/in.
        EXPECT_EQ(r.error().text(), (dir / "base" / c.refused_at).string() + " is a symbolic link");
    }
    EXPECT_EQ(tree_of(dir / "outside"), outside);
    // Where no link stands on the way, what is missing is made.
    auto made = DirHandle::open_below(dir / "new-root", dir / "new-root" / "a" / "b", Missing::Create);
    // Neither new-root nor the folders below it existed, so creating covers the root as well as
    // what lies under it.
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->path(), dir / "new-root" / "a" / "b");
    EXPECT_TRUE(stdfs::is_directory(dir / "new-root" / "a" / "b"));
    stdfs::remove_all(dir / "new-root");

    // A link planted under a temporary name is removed, never written through.
    stdfs::create_symlink(dir / "outside" / "secret.txt", dir / "base" / ".g.tmp");
    ASSERT_TRUE(b.replace_file("g", "new", ".g.tmp"));
    EXPECT_EQ(read_text(dir / "base" / "g"), "new");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "base" / ".g.tmp")));
    // A link is removed itself: what it leads to stays.
    ASSERT_TRUE(b.remove_tree("in"));
    ASSERT_TRUE(b.remove_file("f"));
    EXPECT_EQ(tree_of(dir / "outside"), outside);
    // The exact map also shows what the refused steps left behind: no .f.tmp, no .d.tmp and no
    // copy.txt, and dangling still points to its missing target.
    EXPECT_EQ(tree_of(dir / "base"), (std::map<std::string, std::string>{
                                         {"dangling", "link " + (dir / "outside" / "gone.txt").string()},
                                         {"g", "file new"},
                                         {"plain.txt", "file mine"}}));
}

// A new file placed by name appears whole where nothing stood, and whatever
// stands there already (a file, a folder, a link) stays as it was.
TEST(DirHandle, PlacingANewFileLeavesWhateverStandsThere) {
    TempDir dir;
    write_text(dir / "outside" / "secret.txt", "canary");
    write_text(dir / "base" / "taken.txt", "mine");
    stdfs::create_directory(dir / "base" / "folder");
    stdfs::create_symlink(dir / "outside" / "secret.txt", dir / "base" / "link");
    stdfs::create_symlink(dir / "outside" / "gone.txt", dir / "base" / "dangling");
    // A link planted under the temporary name is removed, never written through.
    stdfs::create_symlink(dir / "outside" / "secret.txt", dir / "base" / ".new.tmp");
    auto base = DirHandle::open(dir / "base");
    ASSERT_TRUE(base) << base.error().text();
    struct Case {
        char const* name;
        bool placed;
    };
    // The order matters: new comes first and meets the link planted at .new.tmp, while the later
    // cases reuse that temporary name after it.
    Case const cases[] = {{"new", true}, {"taken.txt", false}, {"folder", false}, {"link", false}, {"dangling", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = base->place_new_file(c.name, "placed", ".new.tmp");
        if (c.placed) {
            ASSERT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            // The name dangling must give EEXIST too. A check that followed the link would find
            // nothing there and take the name for free.
            EXPECT_TRUE(r.error().is(EEXIST)) << r.error().text();
            // The error carries the final name, not the temporary one the content goes through.
            EXPECT_EQ(r.error().path, dir / "base" / c.name);
        }
    }
    EXPECT_EQ(tree_of(dir / "outside"), (std::map<std::string, std::string>{{"secret.txt", "file canary"}}));
    // No .new.tmp is listed, so neither the successful placement nor the four refused ones leave
    // the temporary file behind.
    EXPECT_EQ(tree_of(dir / "base"), (std::map<std::string, std::string>{
                                         {"dangling", "link " + (dir / "outside" / "gone.txt").string()},
                                         {"folder", "folder"},
                                         {"link", "link " + (dir / "outside" / "secret.txt").string()},
                                         {"new", "file placed"},
                                         {"taken.txt", "file mine"}}));
}

// The tree holds two traps: out leads to a folder beyond base, and loop leads back to base, which
// contains the tree itself. Both must be removed as links; following out would delete keep.txt.
TEST(DirHandle, RemoveTreeTakesTheWholeTreeAndNothingBeyondIt) {
    TempDir dir;
    write_text(dir / "outside" / "keep.txt", "canary");
    write_text(dir / "base" / "t" / "a" / "b" / "c.txt", "x");
    write_text(dir / "base" / "t" / "d.txt", "y");
    stdfs::create_directory_symlink(dir / "outside", dir / "base" / "t" / "a" / "out");
    stdfs::create_directory_symlink(dir / "base", dir / "base" / "t" / "loop");
    auto base = DirHandle::open(dir / "base");
    ASSERT_TRUE(base);
    ASSERT_TRUE(base->remove_tree("t"));
    EXPECT_TRUE(stdfs::is_empty(dir / "base"));
    EXPECT_EQ(read_text(dir / "outside" / "keep.txt"), "canary");
    // Removing a tree that does not exist counts as success.
    EXPECT_TRUE(base->remove_tree("never-there"));
}

TEST(DirHandle, APathHoldingANulNeverReachesTheSystem) {
    TempDir dir;
    write_text(dir / "base" / "f", "kept");
    // The snapshot covers the whole temporary folder, not just base, because the paths below climb
    // out with .. and could leave something beside it.
    auto const before = tree_of(dir.path());
    // The length is given because a string built from the bare literal would end at the NUL and be
    // empty.
    std::string const nul("\0", 1);
    // A C call would stop at the NUL and see only base, an existing folder, so without the check
    // opening this path would succeed on something other than what was named.
    stdfs::path const cut = (dir / "base").string() + nul + "/../x";
    auto base = DirHandle::open(dir / "base");
    ASSERT_TRUE(base);
    DirHandle const& b = *base;
    // A success is mapped to System, which differs from the expected Nul, so an operation that
    // wrongly succeeds fails its row instead of reading an error that is not there.
    auto kind_of = [](auto const& result) { return result ? FsError::Kind::System : result.error().kind; };
    struct Case {
        char const* what;
        FsError::Kind kind;
    };
    // Unlike the stored steps of the link test, these calls run while the table is being filled;
    // the loop only compares the kinds they gave.
    Case const cases[] = {
        {"open", kind_of(DirHandle::open(cut))},
        {"open, creating", kind_of(DirHandle::open_creating(cut))},
        {"folder", kind_of(b.folder("f" + nul + "x", Missing::Create))},
        {"folder_at", kind_of(b.folder_at(stdfs::path("." + nul + "/..") / "x", Missing::Create))},
        {"open a file", kind_of(b.open_file("f" + nul, O_WRONLY | O_TRUNC))},
        {"replace", kind_of(b.replace_file("f" + nul + "x", "gone", ".t"))},
        {"replace by a temporary name", kind_of(b.replace_file("f", "gone", ".t" + nul + "/../../x"))},
        {"remove a tree", kind_of(b.remove_tree("f" + nul + "x"))},
        {"system path", kind_of(os_path(cut))},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.kind, FsError::Kind::Nul);
    }
    EXPECT_EQ(os_path(cut).error().text(), "the path \"" + (dir / "base").string() + "\\0/../x\" holds a NUL byte");
    // The whole-file helpers refuse one as well.
    EXPECT_EQ(read_file(cut).error().message(), "IO error: " + os_path(cut).error().text());
    // Cut at the NUL, this path would name base/f, whose text must still be kept in the final
    // snapshot.
    EXPECT_FALSE(atomic_write_file(stdfs::path((dir / "base" / "f").string() + nul + "x"), "gone"));
    EXPECT_FALSE(create_private_directory(cut));
    EXPECT_EQ(tree_of(dir.path()), before);
}

// The table mixes existing folders, a link and names that were never created, since the answer
// must not depend on both paths existing.
TEST(DirHandle, FoldersHoldingOneAnotherAreTold) {
    TempDir dir;
    stdfs::create_directories(dir / "a" / "b");
    stdfs::create_directories(dir / "ab");
    stdfs::create_directory_symlink(dir / "a" / "b", dir / "to-b");
    struct Case {
        stdfs::path one, other;
        bool holds;
    };
    // In the fourth row a/b/.. resolves to a, which holds a/b. The last two rows share only their
    // final name, under different parents, and so are unrelated.
    Case const cases[] = {
        {dir / "a", dir / "a", true},
        {dir / "a", dir / "a" / "b", true},
        {dir / "a" / "b" / "new" / "deeper", dir / "a", true},  // a missing tail as written
        {dir / "a" / "b" / "..", dir / "a" / "b", true},
        {dir / "to-b" / "x", dir / "a" / "b", true},             // through a link, by the real path
        {dir / "a", dir / "ab", false},                           // a prefix of the text is no parent
        {dir / "a" / "b", dir / "ab" / "b", false},
        {dir / "ab" / "x", dir / "a" / "x", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.one.string() + " / " + c.other.string());
        EXPECT_EQ(one_holds_the_other(c.one, c.other), c.holds);
        // Asked again with the arguments swapped, as the answer must be the same whichever folder
        // is the outer one.
        EXPECT_EQ(one_holds_the_other(c.other, c.one), c.holds);
    }
}

}  // namespace
}  // namespace ravel
