// A FUSE folder that passes every call through to a backing folder, except
// that it answers as rclone, s3fs or sshfs without its link extension do: a
// rename with any renameat2 flag fails with EINVAL and a hard link with EPERM.
// For the tests of the file-system fallbacks on a real kernel mount.
//
//   ravel_fuse_passthrough <backing folder> <mount point>
//
// It runs in the foreground, single-threaded, until it is unmounted or killed.
// Inode numbers pass through, nothing is cached and an unlinked open file is
// removed at once, so what a test stats is what the backing folder holds.
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

// Set once in main before the mount starts and kept open for the life of the process. The
// path-based handlers resolve their paths against it through the *at calls, so they share this one
// descriptor and never build an absolute path.
static int backing = -1;

// The path below the backing folder: "." for the mount's root.
static char const* below(char const* path) { return path[1] ? path + 1 : "."; }

// Turns a system call's return into what FUSE expects: 0, or errno negated, so a mkdirat that
// fails with EEXIST becomes -EEXIST. errno is read here, so nothing may run between the call and
// this. Positive returns collapse to 0, which is why on_read and on_write return their counts
// themselves.
static int result(int rc) { return rc < 0 ? -errno : 0; }

static void* on_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    // Makes libfuse report the st_ino that on_getattr fills in instead of numbers of its own.
    cfg->use_ino = 1;
    // Without this, libfuse renames a file unlinked while open to a hidden name, which would show
    // up in the backing folder.
    cfg->hard_remove = 1;
    // With all three timeouts at zero the kernel asks again for names, attributes and missing
    // names, so a change made directly in the backing folder shows at the next lookup.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static int on_getattr(char const* path, struct stat* st, struct fuse_file_info* fi) {
    // An open file is answered through its descriptor, which still works after its name is gone.
    if (fi) return result(fstat((int)fi->fh, st));
    return result(fstatat(backing, below(path), st, AT_SYMLINK_NOFOLLOW));
}

static int on_readlink(char const* path, char* buf, size_t size) {
    // readlinkat adds no terminator, so one byte is held back for it; a longer target is cut to
    // fit.
    ssize_t const n = readlinkat(backing, below(path), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

static int on_mknod(char const* path, mode_t mode, dev_t rdev) {
    return result(mknodat(backing, below(path), mode, rdev));
}
static int on_mkdir(char const* path, mode_t mode) { return result(mkdirat(backing, below(path), mode)); }
static int on_unlink(char const* path) { return result(unlinkat(backing, below(path), 0)); }
static int on_rmdir(char const* path) { return result(unlinkat(backing, below(path), AT_REMOVEDIR)); }
// The target is stored exactly as given; only the link's own path goes through below.
static int on_symlink(char const* target, char const* path) { return result(symlinkat(target, backing, below(path))); }

static int on_rename(char const* from, char const* to, unsigned int flags) {
    // Refused before the backing folder is touched, so a caller can fall back with both names
    // unchanged. Flags of 0 give the plain rename, which replaces an existing target.
    if (flags != 0) return -EINVAL;
    return result(renameat(backing, below(from), backing, below(to)));
}

static int on_link(char const* from, char const* to) {
    (void)from;
    (void)to;
    return -EPERM;
}

static int on_chmod(char const* path, mode_t mode, struct fuse_file_info* fi) {
    if (fi) return result(fchmod((int)fi->fh, mode));
    return result(fchmodat(backing, below(path), mode, 0));
}

static int on_chown(char const* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    if (fi) return result(fchown((int)fi->fh, uid, gid));
    // Changes a symbolic link itself, not what it points to.
    return result(fchownat(backing, below(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int on_truncate(char const* path, off_t size, struct fuse_file_info* fi) {
    if (fi) return result(ftruncate((int)fi->fh, size));
    int const fd = openat(backing, below(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    // The result is taken before close, which could overwrite errno.
    int const rc = result(ftruncate(fd, size));
    close(fd);
    return rc;
}

static int on_open(char const* path, struct fuse_file_info* fi) {
    int const fd = openat(backing, below(path), fi->flags | O_CLOEXEC);
    if (fd < 0) return -errno;
    // For files, fh holds a descriptor, which on_release closes; directories keep a DIR pointer
    // there instead.
    fi->fh = (uint64_t)fd;
    return 0;
}

static int on_create(char const* path, mode_t mode, struct fuse_file_info* fi) {
    int const fd = openat(backing, below(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int on_read(char const* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    ssize_t const n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int on_write(char const* path, char const* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    ssize_t const n = pwrite((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int on_statfs(char const* path, struct statvfs* st) {
    (void)path;
    return result(fstatvfs(backing, st));
}

static int on_release(char const* path, struct fuse_file_info* fi) {
    (void)path;
    // FUSE calls release once per open, after the last duplicate of the handle is closed.
    close((int)fi->fh);
    return 0;
}

static int on_fsync(char const* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    return result(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int on_opendir(char const* path, struct fuse_file_info* fi) {
    int const fd = openat(backing, below(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        // A failed fdopendir leaves the descriptor with the caller, so it is closed here, with
        // errno saved first.
        int const err = errno;
        close(fd);
        return -err;
    }
    fi->fh = (uint64_t)(uintptr_t)dir;
    return 0;
}

static int on_readdir(char const* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
    (void)path;
    (void)offset;
    (void)flags;
    DIR* dir = (DIR*)(uintptr_t)fi->fh;
    // Each call lists the folder from the start, because passing offset 0 to fill hands over the
    // whole listing in one go.
    rewinddir(dir);
    for (struct dirent* e; (e = readdir(dir));)
        if (fill(buf, e->d_name, NULL, 0, 0)) break;
    return 0;
}

static int on_releasedir(char const* path, struct fuse_file_info* fi) {
    (void)path;
    // Also closes the descriptor that fdopendir took over.
    closedir((DIR*)(uintptr_t)fi->fh);
    return 0;
}

static int on_utimens(char const* path, struct timespec const ts[2], struct fuse_file_info* fi) {
    if (fi) return result(futimens((int)fi->fh, ts));
    return result(utimensat(backing, below(path), ts, AT_SYMLINK_NOFOLLOW));
}

static int on_access(char const* path, int mask) { return result(faccessat(backing, below(path), mask, 0)); }

static struct fuse_operations const operations = {
    .getattr = on_getattr,
    .readlink = on_readlink,
    .mknod = on_mknod,
    .mkdir = on_mkdir,
    .unlink = on_unlink,
    .rmdir = on_rmdir,
    .symlink = on_symlink,
    .rename = on_rename,
    .link = on_link,
    .chmod = on_chmod,
    .chown = on_chown,
    .truncate = on_truncate,
    .open = on_open,
    .read = on_read,
    .write = on_write,
    .statfs = on_statfs,
    .release = on_release,
    .fsync = on_fsync,
    .opendir = on_opendir,
    .readdir = on_readdir,
    .releasedir = on_releasedir,
    .init = on_init,
    .access = on_access,
    .create = on_create,
    .utimens = on_utimens,
};

int main(int argc, char* argv[]) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <backing folder> <mount point>\n", argv[0]);
        return 2;
    }
    backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        perror(argv[1]);
        return 1;
    }
    // -f keeps the process in the foreground, so the pid FuseVolume spawned is the one serving the
    // mount, which it polls and later kills. -s handles one request at a time. The count of 4
    // leaves out the closing NULL.
    char* fuse_argv[] = {argv[0], argv[2], "-f", "-s", NULL};
    return fuse_main(4, fuse_argv, &operations, NULL);
}
