// A stand-in for the `claude` executable in tests (claude_dialect.h).
#include "fake_cli/claude_dialect.h"

int main(int argc, char** argv) { return ravel::fake_cli::run_fake_claude(argc, argv); }
