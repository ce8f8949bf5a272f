// The sanitizers' options in every test program of an AddressSanitizer or
// UndefinedBehaviorSanitizer build, so that the programs behave the same
// under ctest, dev.sh and a debugger; ASAN_OPTIONS, UBSAN_OPTIONS and
// LSAN_OPTIONS in the environment still override them. Built only in those
// builds (tests/CMakeLists.txt), with the path of the leak suppressions.

extern "C" {

// The first report ends the program. A library preloaded into a test's child
// (as the file-system personalities are) comes before the sanitizer's own.
char const* __asan_default_options() { return "halt_on_error=1:detect_leaks=1:verify_asan_link_order=0"; }

char const* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

// Leaks that are the GTK stack's own (tests/lsan.supp); a leak of this
// project is never suppressed.
char const* __lsan_default_options() { return "suppressions=" RAVEL_LSAN_SUPPRESSIONS ":print_suppressions=0"; }
}
