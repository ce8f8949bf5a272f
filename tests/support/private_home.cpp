#include "support/private_home.h"

#include <stdlib.h>

namespace ravel::test {

PrivateRavelthornHome::PrivateRavelthornHome() {
    if (char const* old = ::getenv("RAVELTHORN_HOME")) saved_ = old;
    ::setenv("RAVELTHORN_HOME", dir_.path().c_str(), 1);
}

PrivateRavelthornHome::~PrivateRavelthornHome() {
    if (saved_)
        ::setenv("RAVELTHORN_HOME", saved_->c_str(), 1);
    else
        ::unsetenv("RAVELTHORN_HOME");
}

}  // namespace ravel::test
