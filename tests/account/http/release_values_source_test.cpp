// brenmarlow_release_values_source, the build step that compiles a release settings file in: a
// file the programs would refuse stops the build with the file's name and writes nothing, and
// every value reaches the generated source as a literal that cannot end early, whatever bytes a
// path holds.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_support.h"

namespace brenmarlow::account {
namespace {

namespace fs = std::filesystem;

constexpr char certificate[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

void write(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct ToolRun {
    int code = -1;
    std::string err;
};

ToolRun compile_in(const fs::path& settings, const fs::path& output) {
    test_support::ProgramProcess tool(RELEASE_VALUES_SOURCE_PROGRAM,
                                      {settings.string(), output.string()});
    ToolRun run;
    run.code = tool.wait_exit();
    run.err = tool.err();
    return run;
}

TEST(ReleaseValuesSource, RefusesWhatTheProgramsWouldRefuseAndWritesNothing) {
    const std::string loopback =
        "account_api_origin=https://127.0.0.1:38590\ncentral_relay_endpoint=127.0.0.1:38580\n";
    struct Case {
        const char* name;
        std::string settings;  // empty: no file
        mode_t mode;
        std::string ca;  // written as ca.pem when not empty
        std::string error;
    };
    const Case cases[] = {
        {"missing", "", 0600, "", "does not exist."},
        {"writable by others", loopback + "allow_loopback=true\n", 0666, "",
         "must not be writable by group or others."},
        {"loopback not allowed", loopback, 0600, "",
         "Account API origin is not allowed for this build."},
        {"unknown key", "account_origin=https://a.example\n", 0600, "", "unknown key"},
        {"unreadable CA", loopback + "allow_loopback=true\naccount_api_ca_file=ca.pem\n", 0600, "",
         "account_api_ca_file"},
        {"CA not PEM", loopback + "allow_loopback=true\naccount_api_ca_file=ca.pem\n", 0600,
         "not a certificate\n", "does not begin with a PEM certificate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TemporaryDirectory folder;
        const fs::path settings = fs::path(folder.path()) / "release.conf";
        const fs::path output = fs::path(folder.path()) / "values.cpp";
        if (!c.settings.empty()) write(settings, c.settings, c.mode);
        if (!c.ca.empty()) write(fs::path(folder.path()) / "ca.pem", c.ca, 0644);
        const ToolRun run = compile_in(settings, output);
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.err.find("Release configuration file " + settings.string() + ": "),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(output));
    }
}

TEST(ReleaseValuesSource, WritesEveryValueAsAnEscapedLiteral) {
    test_support::TemporaryDirectory base;
    // A quote, a backslash and a digit after an escaped byte: raw, the first two would end or
    // bend the literal, and a hex escape would swallow the digit.
    const fs::path folder = fs::path(base.path()) /
                            "a\"b\\c\x01"
                            "7";
    fs::create_directories(folder);
    write(folder / "ca.pem", certificate, 0644);
    const fs::path settings = folder / "release.conf";
    write(settings,
          "account_api_origin=https://127.0.0.1:38590\ncentral_relay_endpoint=127.0.0.1:38580\n"
          "central_relay_instance_id=3e2c8a42-557c-4d66-9a31-a04c3330ecde\n"
          "allow_loopback=true\naccount_api_ca_file=ca.pem\n");
    const fs::path output = fs::path(base.path()) / "values.cpp";
    const ToolRun run = compile_in(settings, output);
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string source = test_support::file_bytes(output);
    EXPECT_NE(source.find("        \"https://127.0.0.1:38590\",\n"), std::string::npos) << source;
    EXPECT_NE(source.find("        \"127.0.0.1:38580\",\n"), std::string::npos);
    EXPECT_NE(source.find("        \"3e2c8a42-557c-4d66-9a31-a04c3330ecde\",\n"),
              std::string::npos);
    EXPECT_NE(source.find("        true,\n"), std::string::npos);
    EXPECT_NE(source.find("a\\042b\\134c\\0017/ca.pem\""), std::string::npos) << source;
    EXPECT_EQ(source.find("a\"b"), std::string::npos);
    EXPECT_NE(source.find("const CompiledReleaseValues& compiled_release_values()"),
              std::string::npos);
}

// The programs compile the source in: an unchanged one keeps its inode and time stamp, so a
// settings file touched but not changed relinks nothing.
TEST(ReleaseValuesSource, RewritesTheSourceOnlyWhenItsTextChanges) {
    test_support::TemporaryDirectory folder;
    const fs::path settings = fs::path(folder.path()) / "release.conf";
    const fs::path output = fs::path(folder.path()) / "values.cpp";
    const std::string common = "central_relay_endpoint=127.0.0.1:38580\nallow_loopback=true\n";
    const auto stamp = [&] {
        struct stat status {};
        EXPECT_EQ(::stat(output.c_str(), &status), 0);
        return std::pair(status.st_ino,
                         status.st_mtim.tv_nsec + status.st_mtim.tv_sec * 1000000000L);
    };
    write(settings, "account_api_origin=https://127.0.0.1:38590\n" + common);
    ASSERT_EQ(compile_in(settings, output).code, 0);
    const auto first = stamp();
    write(settings, "# touched\naccount_api_origin=https://127.0.0.1:38590\n" + common);
    ASSERT_EQ(compile_in(settings, output).code, 0);
    EXPECT_EQ(stamp(), first);

    write(settings, "account_api_origin=https://127.0.0.1:38591\n" + common);
    ASSERT_EQ(compile_in(settings, output).code, 0);
    EXPECT_NE(stamp(), first);
    EXPECT_NE(test_support::file_bytes(output).find("\"https://127.0.0.1:38591\""),
              std::string::npos);
}

}  // namespace
}  // namespace brenmarlow::account
