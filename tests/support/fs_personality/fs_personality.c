// A preloaded library that makes one folder answer as a poorer file system
// does, so the fallbacks for such file systems run on any machine, in the
// application and in the git it starts alike.
//
//   LD_PRELOAD=<build>/bin/ravel_fs_personality.so
//   RAVEL_FS_PERSONALITY_ROOT=<folder>      only paths below it are affected
//   RAVEL_FS_PERSONALITY=<traits>           a comma-separated list of:
//     no-rename-flags   renameat2 with any flag fails with EINVAL (NFS, 9p, sshfs)
//     no-hard-links     link and linkat fail with EPERM (rclone, s3fs, sshfs)
//     whole-seconds     every time stat reports is cut to the second (ext3, HFS+)
//     noexec            nothing below the folder executes (a noexec mount):
//                       access(X_OK) and exec fail with EACCES
//     exchange-gate     renameat2 with RENAME_EXCHANGE first makes the file
//                       RAVEL_FS_PERSONALITY_GATE names with ".reached"
//                       appended, then waits (a minute at most) until that
//                       file itself stands: a test holds an exchange of names
//                       (a take-over by copy) at that moment
//
// Both variables are read at every call, so a process may change them.
// A path is below the root when the folder holding it, as the file system
// resolves it, is the root or lies inside it; what exec and access(X_OK) look
// at is resolved whole, links included, as the kernel's noexec check does.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static __thread int in_shim;

static bool has_trait(char const* trait) {
    char const* traits = getenv("RAVEL_FS_PERSONALITY");
    if (!traits || !*traits || !getenv("RAVEL_FS_PERSONALITY_ROOT")) return false;
    size_t const n = strlen(trait);
    for (char const* p = traits; *p;) {
        char const* end = strchr(p, ',');
        size_t const len = end ? (size_t)(end - p) : strlen(p);
        if (len == n && memcmp(p, trait, n) == 0) return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

static bool below_root(char const* resolved) {
    char const* root_env = getenv("RAVEL_FS_PERSONALITY_ROOT");
    if (!root_env || !*root_env || !resolved) return false;
    char root[PATH_MAX];
    if (!realpath(root_env, root)) return false;
    size_t const n = strlen(root);
    if (n == 1 && root[0] == '/') return true;
    return strncmp(resolved, root, n) == 0 && (resolved[n] == '\0' || resolved[n] == '/');
}

// The folder a dirfd names (AT_FDCWD: the working folder), resolved.
static bool folder_of_fd(int dirfd, char* out) {
    if (dirfd == AT_FDCWD) return getcwd(out, PATH_MAX) != NULL;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t const len = readlink(link, out, PATH_MAX - 1);
    if (len <= 0) return false;
    out[len] = '\0';
    return true;
}

// Whether the entry dirfd/path names lies below the root: the folder that
// holds it is resolved, its last part is not.
static bool entry_below_root(int dirfd, char const* path) {
    if (!path) return false;
    char joined[PATH_MAX * 2];
    if (path[0] == '/') {
        snprintf(joined, sizeof joined, "%s", path);
    } else {
        char folder[PATH_MAX];
        if (!folder_of_fd(dirfd, folder)) return false;
        snprintf(joined, sizeof joined, "%s/%s", folder, path);
    }
    size_t len = strlen(joined);
    while (len > 1 && joined[len - 1] == '/') joined[--len] = '\0';
    char* slash = strrchr(joined, '/');
    char resolved[PATH_MAX];
    if (!slash) return false;
    if (slash == joined) return below_root("/");
    *slash = '\0';
    if (!realpath(joined, resolved)) return false;
    return below_root(resolved);
}

// Whether what dirfd/path names, followed through links, lies below the root.
static bool target_below_root(int dirfd, char const* path) {
    if (!path) return false;
    char joined[PATH_MAX * 2];
    if (path[0] == '/') {
        snprintf(joined, sizeof joined, "%s", path);
    } else {
        char folder[PATH_MAX];
        if (!folder_of_fd(dirfd, folder)) return false;
        snprintf(joined, sizeof joined, "%s/%s", folder, path);
    }
    char resolved[PATH_MAX];
    if (!realpath(joined, resolved)) return entry_below_root(dirfd, path);
    return below_root(resolved);
}

static bool fd_below_root(int fd) {
    char target[PATH_MAX];
    if (!folder_of_fd(fd, target)) return false;
    return below_root(target);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

// ---- renameat2 -------------------------------------------------------------

// Holds an exchange below the root until the gate stands (exchange-gate).
static void wait_at_gate(int olddirfd, char const* oldpath, int newdirfd, char const* newpath) {
    char const* gate = getenv("RAVEL_FS_PERSONALITY_GATE");
    if (!gate || !*gate) return;
    in_shim = 1;
    bool const hit = entry_below_root(olddirfd, oldpath) || entry_below_root(newdirfd, newpath);
    if (hit) {
        char reached[PATH_MAX];
        snprintf(reached, sizeof reached, "%s.reached", gate);
        int const fd = open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        struct stat st;
        for (int waited = 0; waited < 60 * 1000 && REAL(stat)(gate, &st) != 0; waited += 5) usleep(5 * 1000);
    }
    in_shim = 0;
}

int renameat2(int olddirfd, char const* oldpath, int newdirfd, char const* newpath, unsigned int flags) {
    if ((flags & RENAME_EXCHANGE) != 0 && !in_shim && has_trait("exchange-gate"))
        wait_at_gate(olddirfd, oldpath, newdirfd, newpath);
    if (flags != 0 && !in_shim && has_trait("no-rename-flags")) {
        in_shim = 1;
        bool const hit = entry_below_root(olddirfd, oldpath) || entry_below_root(newdirfd, newpath);
        in_shim = 0;
        if (hit) {
            errno = EINVAL;
            return -1;
        }
    }
    return REAL(renameat2)(olddirfd, oldpath, newdirfd, newpath, flags);
}

// ---- link ------------------------------------------------------------------

int linkat(int olddirfd, char const* oldpath, int newdirfd, char const* newpath, int flags) {
    if (!in_shim && has_trait("no-hard-links")) {
        in_shim = 1;
        bool const hit = entry_below_root(olddirfd, oldpath) || entry_below_root(newdirfd, newpath);
        in_shim = 0;
        if (hit) {
            errno = EPERM;
            return -1;
        }
    }
    return REAL(linkat)(olddirfd, oldpath, newdirfd, newpath, flags);
}

int link(char const* oldpath, char const* newpath) { return linkat(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0); }

// ---- stat ------------------------------------------------------------------

static void cut_stat(struct stat* st) {
    st->st_atim.tv_nsec = 0;
    st->st_mtim.tv_nsec = 0;
    st->st_ctim.tv_nsec = 0;
}

static bool cut_entry(int dirfd, char const* path, int flags) {
    if (in_shim || !has_trait("whole-seconds")) return false;
    in_shim = 1;
    bool hit;
    if ((flags & AT_EMPTY_PATH) && path && !*path)
        hit = fd_below_root(dirfd);
    else if (flags & AT_SYMLINK_NOFOLLOW)
        hit = entry_below_root(dirfd, path);
    else
        hit = target_below_root(dirfd, path);
    in_shim = 0;
    return hit;
}

static bool cut_fd(int fd) {
    if (in_shim || !has_trait("whole-seconds")) return false;
    in_shim = 1;
    bool const hit = fd_below_root(fd);
    in_shim = 0;
    return hit;
}

int fstatat(int dirfd, char const* path, struct stat* st, int flags) {
    int const rc = REAL(fstatat)(dirfd, path, st, flags);
    if (rc == 0 && cut_entry(dirfd, path, flags)) cut_stat(st);
    return rc;
}

int fstatat64(int dirfd, char const* path, struct stat64* st, int flags) {
    int const rc = REAL(fstatat64)(dirfd, path, st, flags);
    if (rc == 0 && cut_entry(dirfd, path, flags)) cut_stat((struct stat*)st);
    return rc;
}

int stat(char const* path, struct stat* st) {
    int const rc = REAL(stat)(path, st);
    if (rc == 0 && cut_entry(AT_FDCWD, path, 0)) cut_stat(st);
    return rc;
}

int stat64(char const* path, struct stat64* st) {
    int const rc = REAL(stat64)(path, st);
    if (rc == 0 && cut_entry(AT_FDCWD, path, 0)) cut_stat((struct stat*)st);
    return rc;
}

int lstat(char const* path, struct stat* st) {
    int const rc = REAL(lstat)(path, st);
    if (rc == 0 && cut_entry(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW)) cut_stat(st);
    return rc;
}

int lstat64(char const* path, struct stat64* st) {
    int const rc = REAL(lstat64)(path, st);
    if (rc == 0 && cut_entry(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW)) cut_stat((struct stat*)st);
    return rc;
}

int fstat(int fd, struct stat* st) {
    int const rc = REAL(fstat)(fd, st);
    if (rc == 0 && cut_fd(fd)) cut_stat(st);
    return rc;
}

int fstat64(int fd, struct stat64* st) {
    int const rc = REAL(fstat64)(fd, st);
    if (rc == 0 && cut_fd(fd)) cut_stat((struct stat*)st);
    return rc;
}

int statx(int dirfd, char const* path, int flags, unsigned int mask, struct statx* stx) {
    int const rc = REAL(statx)(dirfd, path, flags, mask, stx);
    if (rc == 0 && cut_entry(dirfd, path, flags)) {
        stx->stx_atime.tv_nsec = 0;
        stx->stx_btime.tv_nsec = 0;
        stx->stx_ctime.tv_nsec = 0;
        stx->stx_mtime.tv_nsec = 0;
    }
    return rc;
}

// ---- noexec ----------------------------------------------------------------

static bool exec_refused(int dirfd, char const* path) {
    if (in_shim || !has_trait("noexec")) return false;
    in_shim = 1;
    bool hit = false;
    if (path && strchr(path, '/')) {
        struct stat st;
        hit = REAL(fstatat)(dirfd, path, &st, 0) == 0 && S_ISREG(st.st_mode) && target_below_root(dirfd, path);
    }
    in_shim = 0;
    return hit;
}

int faccessat(int dirfd, char const* path, int mode, int flags) {
    if ((mode & X_OK) && exec_refused(dirfd, path)) {
        errno = EACCES;
        return -1;
    }
    return REAL(faccessat)(dirfd, path, mode, flags);
}

int access(char const* path, int mode) {
    if ((mode & X_OK) && exec_refused(AT_FDCWD, path)) {
        errno = EACCES;
        return -1;
    }
    return REAL(access)(path, mode);
}

int eaccess(char const* path, int mode) {
    if ((mode & X_OK) && exec_refused(AT_FDCWD, path)) {
        errno = EACCES;
        return -1;
    }
    return REAL(eaccess)(path, mode);
}

int euidaccess(char const* path, int mode) {
    if ((mode & X_OK) && exec_refused(AT_FDCWD, path)) {
        errno = EACCES;
        return -1;
    }
    return REAL(euidaccess)(path, mode);
}

int execve(char const* path, char* const argv[], char* const envp[]) {
    if (exec_refused(AT_FDCWD, path)) {
        errno = EACCES;
        return -1;
    }
    return REAL(execve)(path, argv, envp);
}

int execv(char const* path, char* const argv[]) {
    if (exec_refused(AT_FDCWD, path)) {
        errno = EACCES;
        return -1;
    }
    return REAL(execv)(path, argv);
}

int execvp(char const* file, char* const argv[]) {
    if (exec_refused(AT_FDCWD, file)) {
        errno = EACCES;
        return -1;
    }
    return REAL(execvp)(file, argv);
}

int execvpe(char const* file, char* const argv[], char* const envp[]) {
    if (exec_refused(AT_FDCWD, file)) {
        errno = EACCES;
        return -1;
    }
    return REAL(execvpe)(file, argv, envp);
}

int posix_spawn(pid_t* pid, char const* path, posix_spawn_file_actions_t const* actions,
                posix_spawnattr_t const* attr, char* const argv[], char* const envp[]) {
    if (exec_refused(AT_FDCWD, path)) return EACCES;
    return REAL(posix_spawn)(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, char const* file, posix_spawn_file_actions_t const* actions,
                 posix_spawnattr_t const* attr, char* const argv[], char* const envp[]) {
    if (exec_refused(AT_FDCWD, file)) return EACCES;
    return REAL(posix_spawnp)(pid, file, actions, attr, argv, envp);
}
