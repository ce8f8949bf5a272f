#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "git/index_paths.h"
#include "git/output_text.h"
#include "git/worktree_snapshot.h"
#include "support/address_space_limit.h"
#include "support/crafted_indexes.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::GitRepo;
using test::TempDir;

std::string index_bytes(GitRepo const& repo) {
    auto bytes = read_file(repo.path() / ".git" / "index");
    EXPECT_TRUE(bytes);
    return bytes.value_or("");
}

// A repository whose paths exercise the version-4 prefix compression and
// the version-2 padding (names of every length around a multiple of eight).
struct IndexPaths : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "repo"};

    void SetUp() override {
        for (std::string name : {"a", "ab", "abcdefg", "abcdefgh", "abcdefghi", "dir/sub/x", "dir/sub/xy", "dir/z",
                                 "sp ace", "\xC3\xA9t\xC3\xA9"})
            repo.write(name, name + "\n");
        repo.commit_all("first");
    }
};

TEST_F(IndexPaths, ReadsEveryFormatVersionAsGitListsIt) {
    std::string const listing = repo.git({"ls-files", "-z"});
    auto const listed = split_nul(listing);
    for (char const* version : {"2", "3", "4"}) {
        SCOPED_TRACE(version);
        repo.git({"update-index", "--index-version", version});
        auto paths = plain_index_paths(index_bytes(repo));
        ASSERT_TRUE(paths);
        std::vector<std::string> want(listed.begin(), listed.end());
        EXPECT_EQ(*paths, want);
    }
}

TEST_F(IndexPaths, FindsTheSubmoduleEntriesOfEveryFormat) {
    std::string const commit = repo.git({"rev-parse", "HEAD"});
    for (char const* link : {"dir/sub/mod", "m", "zz/a longer submodule name"})
        repo.git({"update-index", "--add", "--cacheinfo", std::string("160000,") + commit + "," + link});
    std::vector<std::string> const want = {"dir/sub/mod", "m", "zz/a longer submodule name"};
    for (char const* version : {"2", "3", "4"}) {
        SCOPED_TRACE(version);
        repo.git({"update-index", "--index-version", version});
        auto links = index_gitlinks(index_bytes(repo), 20);
        ASSERT_TRUE(links);
        EXPECT_EQ(links->paths, want);
        EXPECT_FALSE(links->shared_index);
        EXPECT_FALSE(index_gitlinks(index_bytes(repo), 32)) << "read with the wrong size of object id";
    }

    GitRepo sha256(dir / "sha256", false);
    sha256.git({"init", "-q", "-b", "main", "--object-format=sha256"});
    sha256.write("f", "f\n");
    std::string const long_id = sha256.commit_all("first");
    sha256.git({"update-index", "--add", "--cacheinfo", "160000," + long_id + ",sub"});
    auto links = index_gitlinks(read_file(sha256.path() / ".git/index").value_or(""), 32);
    ASSERT_TRUE(links);
    EXPECT_EQ(links->paths, std::vector<std::string>{"sub"});

    // A split index names its shared part, which holds the entries it does
    // not repeat.
    repo.git({"update-index", "--split-index"});
    repo.git({"update-index", "--add", "--cacheinfo", std::string("160000,") + commit + ",later"});
    links = index_gitlinks(index_bytes(repo), 20);
    ASSERT_TRUE(links);
    EXPECT_EQ(links->paths, std::vector<std::string>{"later"});
    ASSERT_TRUE(links->shared_index);
    auto shared = index_gitlinks(read_file(repo.path() / ".git" / ("sharedindex." + *links->shared_index)).value_or(""), 20);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->paths, want);
}

// Indexes whose bytes after the entries are odd, which git still reads whole:
// an extension it does not have to understand (its name begins with a capital)
// or a cache tree whose length runs past the checksum, and bytes too few to
// be an extension before the checksum.
TEST_F(IndexPaths, ReadsTheIndexesGitReadsPastOddBytesAfterTheEntries) {
    std::string const commit = repo.git({"rev-parse", "HEAD"});
    repo.git({"update-index", "--add", "--cacheinfo", "160000," + commit + ",m"});
    std::string const listing = repo.git({"ls-files", "-s"});
    std::string const good = index_bytes(repo);
    struct Case {
        char const* name;
        std::string after;  ///< what follows the file's own extensions
    } const cases[] = {
        {"an optional extension sized past the end", "ZZZZ" + test::index_be32(4096) + "abc"},
        {"a cache tree sized past the end", "TREE" + test::index_be32(4096) + "abc"},
        {"stray bytes before the checksum", "junk"},
    };
    std::string const names = repo.git({"ls-files", "-z"});
    auto const listed = split_nul(names);
    std::vector<std::string> const want(listed.begin(), listed.end());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const odd = test::index_with_bytes_after(good, c.after);
        test::write_text(repo.path() / ".git/index", odd);
        EXPECT_EQ(repo.git({"ls-files", "-s"}), listing) << "git reads every entry";
        auto paths = plain_index_paths(odd);
        ASSERT_TRUE(paths);
        EXPECT_EQ(*paths, want);
        auto links = index_gitlinks(odd, 20);
        ASSERT_TRUE(links);
        EXPECT_EQ(links->paths, std::vector<std::string>{"m"});
    }
}

// A version-4 index of entries that each repeat a long path, the first
// naming it whole and each after it taking all but its last byte from the
// one before: a few bytes an entry for a whole path each time.
std::string repeated_path_index(std::size_t path_bytes, std::uint32_t entries, std::uint32_t mode) {
    std::string body = "DIRC" + test::index_be32(4) + test::index_be32(entries);
    for (std::uint32_t i = 0; i < entries; ++i) {
        body += std::string(24, '\0') + test::index_be32(mode) + std::string(12, '\0') + std::string(20, '\x11');
        body += "\x0f\xff";  // a name of 4095 bytes or more
        body += i == 0 ? std::string(1, '\0') + std::string(path_bytes, 'p') : std::string("\x01p");
        body += '\0';
    }
    return test::with_index_checksum(body);
}

TEST(CraftedIndexes, ALongPathRepeatedCostsTheReadersNoMoreThanTheFilesSize) {
    struct Case {
        char const* name;
        std::size_t path_bytes;
        std::uint32_t entries;
        bool gitlinks_read;  ///< whether index_gitlinks answers (without the paths)
    } const cases[] = {
        {"a path longer than a path can be", 256 * 1024, 4096, true},
        {"a path as long as a path can be", 4000, 32768, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::uint32_t mode : {0100644u, 0160000u}) {
            std::string const bytes = repeated_path_index(c.path_bytes, c.entries, mode);
            bool const gitlinks = mode == 0160000u;
            // Whole, the paths would take 1 GiB and 128 MiB.
            auto const end = test::run_within_address_space(std::uint64_t{48} << 20, [&] {
                if (parse_index_file(bytes)) throw std::runtime_error("the paths were kept");
                auto links = index_gitlinks(bytes, 20);
                bool const read = gitlinks ? c.gitlinks_read : true;
                if (links.has_value() != read) throw std::runtime_error("the submodules were misread");
                if (links && !links->paths.empty()) throw std::runtime_error("a path too long was kept");
            });
            ASSERT_TRUE(end);
            EXPECT_EQ(end->signal, 0) << mode;
            EXPECT_EQ(end->exit_code, 0) << mode;
        }
    }
}

// Entries that the copy of the index must not stand in for HEAD's tree with.
TEST_F(IndexPaths, RefusesEntriesThatAreNotPlain) {
    struct Case {
        char const* name;
        std::function<void(GitRepo&)> make;
    } const cases[] = {
        {"intent to add", [](GitRepo& r) { r.write("new", "n\n"); r.git({"add", "-N", "new"}); }},
        {"skip-worktree", [](GitRepo& r) { r.git({"update-index", "--skip-worktree", "a"}); }},
        {"assume-unchanged", [](GitRepo& r) { r.git({"update-index", "--assume-unchanged", "ab"}); }},
        {"split index", [](GitRepo& r) { r.git({"update-index", "--split-index"}); }},
        {"conflict stages",
         [](GitRepo& r) {
             std::string const blob = r.git({"hash-object", "-w", "--stdin"}, "other\n");
             r.git({"update-index", "--index-info"}, "100644 " + blob + " 1\tc\n100644 " + blob + " 2\tc\n");
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        GitRepo r(d / "r");
        r.write("a", "a\n");
        r.write("ab", "ab\n");
        r.commit_all("first");
        ASSERT_TRUE(plain_index_paths(index_bytes(r)));
        c.make(r);
        EXPECT_FALSE(plain_index_paths(index_bytes(r)));
    }
}

// The id a SHA-256 repository gives a blob of text.
std::array<unsigned char, 32> sha256_blob_id(std::string const& text) {
    std::string const object = "blob " + std::to_string(text.size()) + std::string(1, '\0') + text;
    std::array<unsigned char, 32> id{};
    unsigned int size = 0;
    EVP_Digest(object.data(), object.size(), id.data(), &size, EVP_sha256(), nullptr);
    return id;
}

// The reader takes SHA-1 ids; a SHA-256 repository's index is not read as
// one of them, even where its entry, taken with a 20-byte id, would give a
// flags field that names the bytes up to the first NUL as its path: what
// follows that NUL is no padding git writes.
TEST(Sha256Indexes, AreNotReadAsIndexesOfSha1Ids) {
    std::string content;
    for (int n = 0;; ++n) {
        content = "content " + std::to_string(n) + "\n";
        auto const id = sha256_blob_id(content);
        // Read as a SHA-1 entry: flags from bytes 20 and 21 of the id, the
        // path from byte 22 on, up to the real flags' first byte (zero).
        unsigned const flags = unsigned(id[20]) << 8 | id[21];
        bool const no_nul = std::none_of(id.begin() + 22, id.end(), [](unsigned char b) { return b == 0; });
        if (no_nul && (flags & 0x0fff) == 10 && !(flags & 0x4000)) break;
    }
    TempDir dir;
    GitRepo repo = test::repo_in_format(dir / "repo", "sha256");
    repo.write("a", content);
    repo.git({"add", "a"});
    for (char const* version : {"2", "3"}) {
        SCOPED_TRACE(version);
        repo.git({"update-index", "--index-version", version});
        ASSERT_EQ(repo.git({"ls-files"}), "a") << "git reads the index";
        std::string const bytes = index_bytes(repo);
        EXPECT_FALSE(parse_index_file(bytes));
        EXPECT_FALSE(plain_index_paths(bytes));
        auto links = index_gitlinks(bytes, 32);
        ASSERT_TRUE(links) << "read with its own size of id";
        EXPECT_TRUE(links->paths.empty());
    }
}

// What tells "git add" more than a file's bytes is read from an index of
// either object format: flags of its entries, a sparse or a split index;
// conflict stages and a version-4 index do not. So is whether an entry may
// carry assume-unchanged or skip-worktree: one of the file's own, or any of
// a split index, whose shared index holds what it does not repeat.
TEST(IndexSteersAdd, ReadsTheFlagsOfEitherObjectFormat) {
    struct Case {
        char const* name;
        std::function<void(GitRepo&)> make;
        bool steers;
        bool flags;
    } const cases[] = {
        {"plain, version 4", [](GitRepo& r) { r.git({"update-index", "--index-version", "4"}); }, false, false},
        {"conflict stages",
         [](GitRepo& r) {
             std::string const blob = r.git({"hash-object", "-w", "--stdin"}, "other\n");
             r.git({"update-index", "--index-info"}, "100644 " + blob + " 1\tc\n100644 " + blob + " 2\tc\n");
         },
         false, false},
        {"intent to add", [](GitRepo& r) { r.write("new", "n\n"); r.git({"add", "-N", "new"}); }, true, false},
        {"skip-worktree", [](GitRepo& r) { r.git({"update-index", "--skip-worktree", "a"}); }, true, true},
        {"assume-unchanged", [](GitRepo& r) { r.git({"update-index", "--assume-unchanged", "ab"}); }, true, true},
        {"assume-unchanged, version 4",
         [](GitRepo& r) {
             r.git({"update-index", "--index-version", "4"});
             r.git({"update-index", "--assume-unchanged", "ab"});
         },
         true, true},
        {"sparse index", [](GitRepo& r) { r.git({"sparse-checkout", "set", "--sparse-index", "keep"}); }, true, true},
        {"split index", [](GitRepo& r) { r.git({"update-index", "--split-index"}); }, true, true},
        {"assume-unchanged in the shared part of a split index",
         [](GitRepo& r) {
             r.git({"update-index", "--assume-unchanged", "ab"});
             r.git({"update-index", "--split-index"});
         },
         true, true},
    };
    for (std::string const format : {"sha1", "sha256"}) {
        std::size_t const oid_bytes = format == "sha1" ? 20 : 32;
        for (auto const& c : cases) {
            SCOPED_TRACE(format + ": " + c.name);
            TempDir d;
            GitRepo r = test::repo_in_format(d / "r", format);
            r.write("a", "a\n");
            r.write("ab", "ab\n");
            r.write("keep/k", "k\n");
            r.write("other/o", "o\n");
            r.commit_all("first");
            c.make(r);
            EXPECT_EQ(index_steers_add(index_bytes(r), oid_bytes), c.steers);
            EXPECT_EQ(index_may_flag_entries(index_bytes(r), oid_bytes), c.flags);
        }
    }
}

TEST_F(IndexPaths, RefusesDamagedFiles) {
    std::string const good = index_bytes(repo);
    ASSERT_TRUE(plain_index_paths(good));
    std::string bad_signature = good;
    bad_signature[0] = 'X';
    std::string more_entries = good;
    more_entries[11] = static_cast<char>(more_entries[11] + 1);
    for (std::string const& bytes : {std::string(), good.substr(0, 40), good.substr(0, good.size() / 2),
                                     bad_signature, more_entries})
        EXPECT_FALSE(plain_index_paths(bytes));
}

// The snapshot equals the tree "git add -A" stages on the index (run on a
// copy of it): with staged changes of every kind, ignored files among them.
// A file the index holds though it is ignored (added with "git add -f")
// stays in, one removed from the index that the ignore rules leave out stays
// out, and where entries' flags tell git what "add" does with a file (a file
// hidden from git, one it takes although it is ignored) the snapshot takes
// what git takes.
TEST(SnapshotOfStagedStates, MatchesGitAddOnTheIndex) {
    struct Case {
        char const* name;
        std::function<void(GitRepo&)> make;
    } const cases[] = {
        {"clean", [](GitRepo&) {}},
        {"staged and unstaged edits, untracked and ignored files",
         [](GitRepo& r) {
             r.write("kept.txt", "staged\n");
             r.git({"add", "kept.txt"});
             r.write("kept.txt", "staged then edited\n");
             r.write("sub/edit.txt", "edited\n");
             r.write("fresh.txt", "untracked\n");
             r.write("noise.log", "ignored\n");
         }},
        {"ignored file staged as new",
         [](GitRepo& r) { r.write("forced.log", "forced\n"); r.git({"add", "-f", "forced.log"}); }},
        {"ignored file staged as new, edited again",
         [](GitRepo& r) {
             r.write("forced.log", "forced\n");
             r.git({"add", "-f", "forced.log"});
             r.write("forced.log", "forced, then edited\n");
         }},
        {"tracked file removed from the index and now ignored",
         [](GitRepo& r) { r.git({"rm", "-q", "--cached", "tracked.log"}); }},
        {"tracked file removed from the index, not ignored",
         [](GitRepo& r) { r.git({"rm", "-q", "--cached", "kept.txt"}); }},
        {"ignored file marked intent to add",
         [](GitRepo& r) { r.write("later.log", "later\n"); r.git({"add", "-f", "-N", "later.log"}); }},
        {"edited file marked assume-unchanged",
         [](GitRepo& r) {
             r.git({"update-index", "--assume-unchanged", "kept.txt"});
             r.write("kept.txt", "edited behind git's back\n");
         }},
        {"deleted file and a file in its place's folder",
         [](GitRepo& r) {
             std::filesystem::remove(r.path() / "sub" / "edit.txt");
             r.write("sub/other.txt", "other\n");
         }},
        {"index in version 4 with a staged edit",
         [](GitRepo& r) {
             r.git({"update-index", "--index-version", "4"});
             r.write("sub/edit.txt", "staged\n");
             r.git({"add", "sub/edit.txt"});
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        GitRepo r(d / "r");
        r.write(".gitignore", "*.log\n");
        r.write("kept.txt", "kept\n");
        r.write("sub/edit.txt", "base\n");
        r.commit_all("first");
        r.write("tracked.log", "tracked despite the pattern\n");
        r.git({"add", "-f", "tracked.log"});
        r.git({"commit", "-q", "-m", "second"});
        c.make(r);

        std::vector<std::string> const env = {"GIT_INDEX_FILE=" + (d / "reference.index").string()};
        test::copy_index_file(r.path() / ".git" / "index", d / "reference.index");
        r.git({"add", "-A"}, {}, env);
        std::string const want = r.git({"write-tree"}, {}, env);

        std::string const status_before = r.git({"status", "--porcelain=v1", "-uall"});
        EXPECT_EQ(snapshot_working_tree(r.path()), want);
        EXPECT_EQ(snapshot_working_tree_and_query(r.path(), {"ls-files"}).tree, want);
        EXPECT_EQ(r.git({"status", "--porcelain=v1", "-uall"}), status_before) << "the snapshot touched the index";
    }
}

}  // namespace
}  // namespace ravel::git
