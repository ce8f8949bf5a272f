// Cases for both readings of scripts/writes-by-path.py together, under the
// list's entries for the file this source is read as (the line below):
// compiled as the modules are (never linked). Each line reported ends with
// "// by path": a text finding's line, or the line of the name of a function
// whose object refers to a writer its own text does not show.
// file: src/project_files/file_operations.cpp

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/entry_moves.h"
#include "core/own_files.h"
#include "core/private_folders.h"

// libzip's file source, declared as libzip declares it (its types left opaque).
extern "C" void* zip_source_file_create(char const* name, unsigned long long start, long long length, void* error);

namespace ravel::project_files {

namespace {

// As the list names it: allowed std::filesystem::create_directories.
void create_parents(std::string const& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
}

// Another signature of the same name: not the listed function.
void create_parents(std::filesystem::path const& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // by path
}

}  // namespace

// As the list names it: allowed std::filesystem::remove.
std::string delete_file_inner(std::string const& file_path) {
    std::error_code ec;
    std::filesystem::remove(file_path, ec);
    return {};
}

// A caller of the listed function that removes an own file itself, by
// argument-dependent lookup: the kind allowed to the callee is not its own.
void removes_after_delete(std::filesystem::path const& own) {  // by path
    (void)delete_file_inner(own.string());
    remove(own);
}

void makes_both(std::string const& a, std::filesystem::path const& b) {
    create_parents(a);
    create_parents(b);
}

// The writers whose symbol alone does not tell a write, reached where the
// text does not call them by name: through a pointer, or a table of calls.
bool root_made_through_pointer(std::filesystem::path const& path) {  // by path
    OwnResult<DirHandle> (*root)(std::filesystem::path const&) = open_private_root;
    return root(path).has_value();
}

int renamed_through_table(char const* from, char const* to) {  // by path
    auto const rename_entry = system_fs_calls().renameat2;
    return rename_entry(AT_FDCWD, from, AT_FDCWD, to, 0);
}

void* source_through_pointer(char const* name) {  // by path
    auto const source = &zip_source_file_create;
    return source(name, 0, -1, nullptr);
}

// Held: the table handed on to core's own move, by default, through a folder held.
bool replaced_through_folder(DirHandle const& dir) {
    std::vector<MovedAside> aside;
    return replace_own_file(dir, "name", "bytes", aside).has_value();
}

}  // namespace ravel::project_files

// Another namespace's function of the listed one's name and signature.
namespace ravel::wc2 {

void create_parents(std::string const& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // by path
}

}  // namespace ravel::wc2
