// Signing programs for the tests of signed commits: gpg.program pointed at
// one of these makes git sign with one fixed signature (so twin commits
// signed alike have equal ids) or fail as gpg without a key fails.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace ravel::test {

/// What the signing program does with the payload git hands it.
enum class FakeSigner {
    Fixed,    ///< signs everything with one fixed signature
    Failing,  ///< reports that it has no key and exits 1
};

/// Writes the signing program as the executable file path; answers path.
inline std::filesystem::path write_fake_signer(std::filesystem::path const& path, FakeSigner kind) {
    std::string const body =
        kind == FakeSigner::Fixed
            ? "cat > /dev/null\necho '[GNUPG:] SIG_CREATED D 1 8 00 0 X' >&2\n"
              "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nfixed\\n-----END PGP SIGNATURE-----\\n'\n"
            : "cat > /dev/null\necho 'gpg: signing failed: No secret key' >&2\nexit 1\n";
    std::filesystem::create_directories(path.parent_path());
    write_text(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

}  // namespace ravel::test
