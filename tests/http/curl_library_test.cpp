#include "http/curl_library.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace ravel::http {
namespace {

bool curl_is_mapped() { return test::read_text("/proc/self/maps").find("libcurl") != std::string::npos; }

// Nothing of libcurl is in the process until the first request asks for it.
TEST(CurlLibrary, IsLoadedOnFirstUse) {
    EXPECT_FALSE(curl_is_mapped());
    CurlLibrary const* lib = curl_library();
    ASSERT_NE(lib, nullptr) << curl_load_error();
    EXPECT_TRUE(curl_load_error().empty());
    EXPECT_TRUE(curl_is_mapped());
    EXPECT_EQ(curl_library(), lib);

    CURL* handle = lib->easy_init();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(lib->easy_setopt(handle, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
    lib->easy_cleanup(handle);
    EXPECT_STREQ(lib->easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace ravel::http
