#include "agents/claude_code/mcp_config_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace ravel::agents::claude_code {
namespace {

TEST(McpConfigDescriptor, TheDocumentReadsBackThroughItsPathAndCannotBeChanged) {
    std::string const document = R"({"mcpServers":{"pc":{"type":"http","url":"http://127.0.0.1:9/pc-mcp/c"}}})";
    auto fd = sealed_document_fd(document);
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0) << "only a spawn may hand it on";

    // Each open of the path starts at the beginning, so a reader that opens
    // it twice sees the whole document both times.
    std::string const path = "/proc/self/fd/" + std::to_string(fd->get());
    for (int pass = 0; pass < 2; ++pass) {
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), document);
    }

    // Whoever holds the descriptor cannot rewrite, cut or extend it.
    EXPECT_EQ(::pwrite(fd->get(), "x", 1, 0), -1);
    EXPECT_NE(::ftruncate(fd->get(), 1), 0);
    EXPECT_NE(::ftruncate(fd->get(), 4096), 0);
}

}  // namespace
}  // namespace ravel::agents::claude_code
