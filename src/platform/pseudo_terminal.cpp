/*
 * Opens a pseudo-terminal master, unlocks its slave, looks up the slave's path and sets the size,
 * turning a failure at any step into error text.
 */
#include "platform/pseudo_terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

#include "core/text.h"

namespace ravel {

std::expected<PtyMaster, std::string> PtyMaster::open(std::uint16_t rows, std::uint16_t cols) {
    // O_NOCTTY keeps the new terminal from becoming this process's own controlling terminal.
    UniqueFd fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(os_error_text(errno));
    if (::grantpt(fd.get()) != 0 || ::unlockpt(fd.get()) != 0) return std::unexpected(os_error_text(errno));
    char name[128];
    // ptsname_r returns its error number, so rc is reported here rather than errno.
    if (int rc = ::ptsname_r(fd.get(), name, sizeof name); rc != 0) return std::unexpected(os_error_text(rc));
    PtyMaster master(std::move(fd), name);
    if (auto sized = master.resize(rows, cols); !sized) return std::unexpected(sized.error());
    return master;
}

std::expected<void, std::string> PtyMaster::resize(std::uint16_t rows, std::uint16_t cols) const {
    struct winsize size {};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(fd_.get(), TIOCSWINSZ, &size) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<UniqueFd, std::string> PtyMaster::duplicate() const {
    // The 3 is the lowest number the copy may get, which keeps it off the standard streams. Both
    // descriptors share status flags, so the copy is non-blocking too.
    UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
    if (!copy) return std::unexpected(os_error_text(errno));
    return copy;
}

}  // namespace ravel
