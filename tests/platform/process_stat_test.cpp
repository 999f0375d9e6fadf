#include "platform/process_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/platform/temp_folder.h"

namespace brenmarlow::platform {
namespace {

TEST(ProcessStat, ReadsThisProcess) {
    const auto stat = read_process_stat(::getpid());
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->parent, ::getppid());
    EXPECT_EQ(stat->state, 'R');
    auto comm = read_process_file("/proc/self/comm");
    ASSERT_TRUE(comm);
    EXPECT_EQ(stat->name + "\n", *comm);
}

// A fake /proc: the command name may hold blanks and parentheses, and a process that ends
// between the open and the read makes the read fail (a folder in its place does the same).
TEST(ProcessStat, ParsesAfterTheLastParenthesisAndReportsWhatCannotBeRead) {
    test_support::TempFolder proc;
    test_support::write_test_file(proc.path() / "10" / "stat",
                                  "10 (a) (b c) Z 7 10 10 0 -1 4194560 1 2 3 4 55 66 0 0\n");
    test_support::write_test_file(proc.path() / "11" / "stat", "11 (cut");
    test_support::write_test_file(proc.path() / "12" / "stat", "12 (short) S\n");
    std::filesystem::create_directories(proc.path() / "13" / "stat");

    const auto odd = read_process_stat(10, proc.path());
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->name, "a) (b c");
    EXPECT_EQ(odd->state, 'Z');
    EXPECT_EQ(odd->parent, 7);
    ASSERT_GE(odd->fields.size(), 13U);
    EXPECT_EQ(odd->fields[11], "55");  // field 14, user time
    for (const pid_t unreadable : {11, 12, 13, 14}) {
        EXPECT_FALSE(read_process_stat(unreadable, proc.path())) << unreadable;
    }
    EXPECT_FALSE(read_process_file(proc.path() / "13" / "stat"));
}

}  // namespace
}  // namespace brenmarlow::platform
