/*
 * Builds the text shown for a ConfigError by putting a prefix chosen by its kind in front of the
 * stored message.
 */
#include "providers/config_error.h"

namespace ravel::providers {

std::string ConfigError::display() const {
    switch (kind_) {
        case Kind::NotManageable: return "existing opencode.json is not manageable: " + message_;
        case Kind::Write: return "could not write opencode.json: " + message_;
        case Kind::InvalidPolicy: return "invalid managed OpenCode runtime policy: " + message_;
    }
    return message_;
}

}  // namespace ravel::providers
