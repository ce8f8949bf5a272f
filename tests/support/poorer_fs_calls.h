// FsCalls (core/entry_moves.h) that answer as poorer file systems do, for the
// in-process tests of the fallbacks: no renameat2 exchange (SMB, exFAT), no
// renameat2 flags at all (NFS, 9p, sshfs: EINVAL), and no flags and no hard
// links either (rclone, s3fs: link answers EPERM).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <vector>

#include "core/entry_moves.h"

namespace ravel::test {

inline int renameat2_without_exchange(int old_dir, char const* old_name, int new_dir, char const* new_name,
                                      unsigned flags) {
    if (flags & RENAME_EXCHANGE) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(old_dir, old_name, new_dir, new_name, flags);
}

inline int renameat2_without_flags(int old_dir, char const* old_name, int new_dir, char const* new_name,
                                   unsigned flags) {
    if (flags != 0) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(old_dir, old_name, new_dir, new_name, 0);
}

inline int linkat_refused(int, char const*, int, char const*, int) {
    errno = EPERM;
    return -1;
}

/// One kind of file system as its calls answer.
struct NamedFsCalls {
    char const* name;
    FsCalls calls;
};

inline FsCalls const kNoExchange{renameat2_without_exchange, ::linkat};
inline FsCalls const kNoRenameFlags{renameat2_without_flags, ::linkat};
inline FsCalls const kNoRenameFlagsNoLinks{renameat2_without_flags, linkat_refused};

/// This machine's file system and each poorer one.
inline std::vector<NamedFsCalls> every_fs_personality() {
    return {{"this file system", system_fs_calls()},
            {"no rename exchange", kNoExchange},
            {"no rename flags", kNoRenameFlags},
            {"no rename flags and no hard links", kNoRenameFlagsNoLinks}};
}

}  // namespace ravel::test
