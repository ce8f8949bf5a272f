/*
 * Opens libcurl at run time and gives its functions out as a table of pointers. load() opens the
 * library and binds the names; loaded() keeps that one result for the process, and both public
 * functions read it. A failure is kept as well, so a later call does not try again.
 */
#include "http/curl_library.h"

#include <dlfcn.h>

namespace ravel::http {

namespace {

// The outcome of the one load: library is complete only when ok is true, and error holds the
// reason otherwise.
struct Loaded {
    CurlLibrary library{};
    bool ok = false;
    std::string error;
};

// F is deduced from the slot, so the untyped address takes exactly the type the curl header
// declares for that function.
template <typename F>
bool bind_symbol(void* handle, char const* name, F& slot, std::string& error) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
        error = std::string("libcurl lacks ") + name;
        return false;
    }
    slot = reinterpret_cast<F>(symbol);
    return true;
}

Loaded load() {
    Loaded out;
    // The handle is never closed: the functions stay valid for the process.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror can return null, which must not reach std::string.
        char const* reason = ::dlerror();
        out.error = reason ? reason : "libcurl.so.4 could not be loaded";
        return out;
    }
    CurlLibrary& l = out.library;
    // The && chain stops at the first missing symbol, so error names that one. Slots after it stay
    // null, which is why curl_library() hides the whole table unless ok is true.
    out.ok = bind_symbol(handle, "curl_easy_init", l.easy_init, out.error) &&
             bind_symbol(handle, "curl_easy_cleanup", l.easy_cleanup, out.error) &&
             bind_symbol(handle, "curl_easy_setopt", l.easy_setopt, out.error) &&
             bind_symbol(handle, "curl_easy_perform", l.easy_perform, out.error) &&
             bind_symbol(handle, "curl_easy_getinfo", l.easy_getinfo, out.error) &&
             bind_symbol(handle, "curl_easy_strerror", l.easy_strerror, out.error) &&
             bind_symbol(handle, "curl_slist_append", l.slist_append, out.error) &&
             bind_symbol(handle, "curl_slist_free_all", l.slist_free_all, out.error) &&
             bind_symbol(handle, "curl_url", l.url, out.error) &&
             bind_symbol(handle, "curl_url_cleanup", l.url_cleanup, out.error) &&
             bind_symbol(handle, "curl_url_set", l.url_set, out.error) &&
             bind_symbol(handle, "curl_url_get", l.url_get, out.error) && bind_symbol(handle, "curl_free", l.free, out.error) &&
             bind_symbol(handle, "curl_multi_init", l.multi_init, out.error) &&
             bind_symbol(handle, "curl_multi_cleanup", l.multi_cleanup, out.error) &&
             bind_symbol(handle, "curl_multi_add_handle", l.multi_add_handle, out.error) &&
             bind_symbol(handle, "curl_multi_remove_handle", l.multi_remove_handle, out.error) &&
             bind_symbol(handle, "curl_multi_perform", l.multi_perform, out.error) &&
             bind_symbol(handle, "curl_multi_poll", l.multi_poll, out.error) &&
             bind_symbol(handle, "curl_multi_wakeup", l.multi_wakeup, out.error) &&
             bind_symbol(handle, "curl_multi_info_read", l.multi_info_read, out.error) &&
             bind_symbol(handle, "curl_mime_init", l.mime_init, out.error) &&
             bind_symbol(handle, "curl_mime_free", l.mime_free, out.error) &&
             bind_symbol(handle, "curl_mime_addpart", l.mime_addpart, out.error) &&
             bind_symbol(handle, "curl_mime_name", l.mime_name, out.error) &&
             bind_symbol(handle, "curl_mime_data", l.mime_data, out.error) &&
             bind_symbol(handle, "curl_mime_filename", l.mime_filename, out.error) &&
             bind_symbol(handle, "curl_mime_type", l.mime_type, out.error);
    return out;
}

Loaded const& loaded() {
    // C++ initialises a local static once even when threads arrive together; the others wait until
    // load() has returned.
    static Loaded const once = load();
    return once;
}

}  // namespace

CurlLibrary const* curl_library() { return loaded().ok ? &loaded().library : nullptr; }

// Triggers the load too when called first, so an empty text means the library is ready.
std::string curl_load_error() { return loaded().error; }

}  // namespace ravel::http
