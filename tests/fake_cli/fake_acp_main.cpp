// A stand-in for an ACP agent executable in tests (acp_dialect.h).
#include "fake_cli/acp_dialect.h"

int main(int argc, char** argv) { return ravel::fake_cli::run_fake_acp(argc, argv); }
