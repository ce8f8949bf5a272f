#include "cloud/browser_opener.h"

#include <chrono>
#include <memory>
#include <thread>

#include "process/subprocess.h"
#include "runtime/thread_start.h"

namespace ravel::cloud {

namespace {

// How long an opener that has no waiter of its own is waited for.
constexpr std::chrono::seconds kInlineReapWait{2};

}  // namespace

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
    // waiter only reaps it, whenever that is. Without a thread for the
    // waiter it is reaped here if it ends within a moment.
    auto opener = std::make_shared<Child>(std::move(*child));
    if (auto waiter = start_thread([opener] { (void)opener->wait(); }))
        waiter->detach();
    else
        (void)opener->wait_for(kInlineReapWait);
    return true;
}

}  // namespace ravel::cloud
