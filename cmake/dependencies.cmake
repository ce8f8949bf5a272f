# Every library comes from a Debian package (scripts/setup.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
# The npm registry lookup of the latest Claude Code release.
find_package(CURL REQUIRED)
if(RAVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
# Word packages and client exports of the practice studio.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# The loopback HTTP servers (approval server, trace receiver).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The XChaCha20-Poly1305 AEAD of the task-sync frames.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

find_path(UTFCPP_INCLUDE_DIR utf8.h PATH_SUFFIXES utf8cpp REQUIRED)
add_library(ravel_utfcpp INTERFACE)
target_include_directories(ravel_utfcpp SYSTEM INTERFACE ${UTFCPP_INCLUDE_DIR})

# The third-party libraries nearly every target uses.
add_library(ravel_third_party INTERFACE)
target_link_libraries(ravel_third_party INTERFACE nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog)
