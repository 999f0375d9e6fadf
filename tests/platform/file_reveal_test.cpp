// The URI handed to the file manager must name exactly the file, whatever bytes its path holds.
#include "platform/file_reveal.h"

#include <gtest/gtest.h>

namespace brenmarlow::platform {
namespace {

TEST(FileUri, EncodesEveryByteThatCouldChangeWhatTheUriNames) {
    const struct {
        const char* path;
        const char* uri;
    } cases[] = {
        {"/home/op/lan-agent/BrenmarlowAgentSetup.exe",
         "file:///home/op/lan-agent/BrenmarlowAgentSetup.exe"},
        {"/tmp/a b/#1?x=%", "file:///tmp/a%20b/%231%3Fx%3D%25"},
        {"/tmp/\"q\";rm -rf", "file:///tmp/%22q%22%3Brm%20-rf"},
        {"/tmp/\xE7\xBE\xA4\n", "file:///tmp/%E7%BE%A4%0A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
    }
}

}  // namespace
}  // namespace brenmarlow::platform
