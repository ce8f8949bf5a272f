// NoNewFiles: while it lives, a process (this one by default) can open no
// new descriptor, so it can start no child (git included) and make no pipe;
// the descriptors it holds keep working.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

namespace ravel::test {

class NoNewFiles {
public:
    explicit NoNewFiles(pid_t pid = 0) : pid_(pid) {
        set_ = ::prlimit(pid_, RLIMIT_NOFILE, nullptr, &limits_) == 0;
        struct rlimit const none {0, limits_.rlim_max};
        set_ = set_ && ::prlimit(pid_, RLIMIT_NOFILE, &none, nullptr) == 0;
    }
    ~NoNewFiles() { lift(); }
    NoNewFiles(NoNewFiles const&) = delete;
    NoNewFiles& operator=(NoNewFiles const&) = delete;

    /// False when the limit could not be set.
    bool set() const { return set_; }
    /// Gives the process back its limit.
    void lift() {
        if (set_) ::prlimit(pid_, RLIMIT_NOFILE, &limits_, nullptr);
        set_ = false;
    }

private:
    pid_t pid_;
    struct rlimit limits_ {};
    bool set_ = false;
};

}  // namespace ravel::test
