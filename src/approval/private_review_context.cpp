/*
 * Makes release_exact fail with an error text, not a plain false, unless a source overrides it.
 */
#include "approval/private_review_context.h"

namespace ravel {

std::expected<bool, std::string> PrivateReviewContextSource::release_exact(std::string const&, std::string const&) {
    return std::unexpected(std::string("Review event registry is unavailable"));
}

}  // namespace ravel
