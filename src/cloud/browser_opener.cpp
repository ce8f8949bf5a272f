#include "cloud/browser_opener.h"

#include <memory>
#include <thread>

#include "process/subprocess.h"

namespace ravel::cloud {

bool open_in_system_browser(std::string const& url) {
    SpawnOptions options;
    options.argv = {"xdg-open", url};
    options.in = Stdio::Null;
    options.out = Stdio::Null;
    options.err = Stdio::Null;
    options.new_session = true;
    auto child = spawn(options);
    if (!child) return false;
    // The opener usually hands the address over and ends at once; the
    // waiter only reaps it, whenever that is.
    std::thread([c = std::make_shared<Child>(std::move(*child))]() mutable { (void)c->wait(); }).detach();
    return true;
}

}  // namespace ravel::cloud
