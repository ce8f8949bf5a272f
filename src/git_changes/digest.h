// Streaming SHA-256 with a lower-case hexadecimal result.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ravel::git_changes {

/// A SHA-256 computation fed piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 const&) = delete;
    Sha256& operator=(Sha256 const&) = delete;

    void update(std::string_view bytes);
    /// The digest as 64 lower-case hexadecimal digits; ends the computation.
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace ravel::git_changes
