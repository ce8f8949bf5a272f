// A stand-in for the `codex` executable in tests (codex_dialect.h).
#include "fake_cli/codex_dialect.h"

int main(int argc, char** argv) { return ravel::fake_cli::run_fake_codex(argc, argv); }
