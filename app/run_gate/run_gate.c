// ravelthorn-run-gate: holds a child at its start until the application has
// recorded it, then becomes the program it was started for.
//
//   ravelthorn-run-gate [FD] PROGRAM ARGV0 ARGS...
//
// The application starts it as the leader of a new process group with its
// end of a socket pair at descriptor FD (a decimal number of 3 or more; 3
// where none is given: PROGRAM is an absolute path, so a number is never
// one) (process/subprocess.h, start_gate), records the group, and writes one
// byte there. The gate then marks the descriptor close-on-exec (nothing the
// program starts inherits it) and executes PROGRAM with ARGV0 ARGS... and its
// own environment: the same process, pid, group and start time, so what the
// application recorded is the program's. When the application is gone
// before it wrote (end of file), or FD is no number of 3 or more, the gate
// exits with 125 and nothing runs. When PROGRAM cannot be executed, the gate
// writes the error number (four bytes) back and exits with 127; once it is
// executed the descriptor closes, which tells the application so.
//
// It is started before every git run, so it links nothing and starts with
// nothing to set up: on x86-64 and AArch64 it makes its few system calls
// itself (no C library), elsewhere it is a plain C program.

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>

#if defined(__x86_64__) || defined(__aarch64__)
#define RUN_GATE_BARE 1
#endif

enum { kGateFd = 3, kNotAdmitted = 125, kNotExecuted = 127 };

#ifdef RUN_GATE_BARE

static long bare_syscall(long number, long a, long b, long c) {
#if defined(__x86_64__)
    long result;
    __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return result;
#else
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
#endif
}

static long gate_read(int fd, void* buf, unsigned long n) { return bare_syscall(SYS_read, fd, (long)buf, (long)n); }
static long gate_write(int fd, void const* buf, unsigned long n) {
    return bare_syscall(SYS_write, fd, (long)buf, (long)n);
}
static long gate_cloexec(int fd) { return bare_syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC); }
// The error number of a failed call, which comes back negated.
static int gate_execve(char const* path, char* const* argv, char* const* envp) {
    return (int)-bare_syscall(SYS_execve, (long)path, (long)argv, (long)envp);
}
__attribute__((noreturn)) static void gate_exit(int code) {
    for (;;) bare_syscall(SYS_exit_group, code, 0, 0);
}
static int interrupted(long result) { return result == -EINTR; }

#else

#include <stdlib.h>
#include <unistd.h>

static long gate_read(int fd, void* buf, unsigned long n) {
    long const r = (long)read(fd, buf, n);
    return r < 0 ? -errno : r;
}
static long gate_write(int fd, void const* buf, unsigned long n) {
    long const r = (long)write(fd, buf, n);
    return r < 0 ? -errno : r;
}
static long gate_cloexec(int fd) { return fcntl(fd, F_SETFD, FD_CLOEXEC); }
static int gate_execve(char const* path, char* const* argv, char* const* envp) {
    execve(path, argv, envp);
    return errno;
}
__attribute__((noreturn)) static void gate_exit(int code) { _exit(code); }
static int interrupted(long result) { return result == -EINTR; }

#endif

// The descriptor a decimal text names; -1 for any other text, or a number
// below 3 (a standard stream) or past any descriptor limit.
static int gate_descriptor(char const* text) {
    long n = 0;
    if (*text == 0) return -1;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9' || n > (1L << 30)) return -1;
        n = n * 10 + (*text - '0');
    }
    return n < kGateFd || n > (1L << 30) ? -1 : (int)n;
}

__attribute__((noreturn)) static void run_gate(int argc, char** argv, char** envp) {
    int fd = kGateFd;
    int program = 1;
    if (argc > 1 && argv[1][0] >= '0' && argv[1][0] <= '9') {
        fd = gate_descriptor(argv[1]);
        if (fd < 0) gate_exit(kNotAdmitted);
        program = 2;
    }
    if (argc < program + 2) gate_exit(kNotAdmitted);
    char admission = 0;
    long got;
    do got = gate_read(fd, &admission, 1);
    while (interrupted(got));
    if (got != 1) gate_exit(kNotAdmitted);
    if (gate_cloexec(fd) != 0) gate_exit(kNotExecuted);
    int const error = gate_execve(argv[program], argv + program + 1, envp);
    long sent;
    do sent = gate_write(fd, &error, sizeof error);
    while (interrupted(sent));
    gate_exit(kNotExecuted);
}

#ifdef RUN_GATE_BARE

// The kernel's initial stack: the argument count, the arguments and a null,
// the environment and a null.
__attribute__((used, noreturn)) static void gate_start(long* stack) {
    int const argc = (int)stack[0];
    char** argv = (char**)(stack + 1);
    run_gate(argc, argv, argv + argc + 1);
}

#if defined(__x86_64__)
__asm__(".text\n"
        ".globl _start\n"
        "_start:\n"
        "  xor %rbp, %rbp\n"
        "  mov %rsp, %rdi\n"
        "  and $-16, %rsp\n"
        "  call gate_start\n"
        "  hlt\n");
#else
__asm__(".text\n"
        ".globl _start\n"
        "_start:\n"
        "  mov x29, #0\n"
        "  mov x30, #0\n"
        "  mov x0, sp\n"
        "  bl gate_start\n"
        "  b .\n");
#endif

#else

extern char** environ;
int main(int argc, char** argv) { run_gate(argc, argv, environ); }

#endif
