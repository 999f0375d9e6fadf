// The double's program form, as end-to-end runs of the other programs will drive it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "account/http/curl_http_transport.h"
#include "account/http/envelope.h"
#include "account/http/release_config.h"

// Declared so posix_spawn can hand the child the test's own environment, which the spawned double
// then inherits unchanged.
extern char** environ;

namespace brenmarlow::account {
namespace {

// Reads one line from a descriptor, byte by byte so nothing after it is consumed.
std::string read_line(int descriptor) {
    std::string line;
    char c = 0;
    // Stops at a newline, at end of input or on a read error, so a child that exits before it
    // writes a line yields an empty string rather than a hang.
    while (::read(descriptor, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

TEST(AccountServiceDoubleProgram, AnnouncesItsSettingsTakesFaultsAndEndsAtEndOfInput) {
    int to_child[2];
    int from_child[2];
    // Both pipes are close-on-exec, so the child keeps only the copies dup2 places on its input
    // and output; the double then sees end of input as soon as the test closes its write end.
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    char program[] = ACCOUNT_SERVICE_DOUBLE_PROGRAM;
    char* argv[] = {program, nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);

    // The first line the double writes is a set of space-separated key=value words; only port and
    // config are picked out, and any other word is ignored.
    std::istringstream ready(read_line(from_child[0]));
    std::string word;
    std::string port;
    std::string config_path;
    while (ready >> word) {
        if (word.starts_with("port=")) port = word.substr(5);
        if (word.starts_with("config=")) config_path = word.substr(7);
    }
    ASSERT_FALSE(config_path.empty());
    const ReleaseConfig config = load_release_config(config_path, true);
    EXPECT_EQ(config.account_api_origin, "https://127.0.0.1:" + port);

    // The double answers its next request on the echo path with 503 and confirms the command with
    // the line "ok", read back before any request is sent.
    const std::string command = "fault /api/v1/echo status 503\n";
    ASSERT_EQ(::write(to_child[1], command.data(), command.size()),
              static_cast<ssize_t>(command.size()));
    EXPECT_EQ(read_line(from_child[0]), "ok");

    CurlHttpTransport channel(config.account_api_origin, {config.account_api_ca_file, {}});
    // Two rounds show that the fault applies once and then lapses; both answers still open with
    // the echoed data, so even the 503 comes back sealed.
    for (int expected_status : {503, 200}) {
        const SealedAccountRequest sealed = seal_account_request(
            config.next_http_envelope_key, "POST", "/api/v1/echo", "{\"n\":1}", {});
        const HttpResponse response =
            channel.post("/api/v1/echo", envelope_media_type, sealed.body);
        EXPECT_EQ(response.status, expected_status);
        EXPECT_NE(open_account_response(sealed.context, response.status, response.body)
                      .find("\"data\":{\"n\":1}"),
                  std::string::npos);
    }

    ::close(to_child[1]);
    // Closing the write end above is the end of input that makes the double exit; it must do so
    // with status 0.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(from_child[0]);
    EXPECT_NE(::access(config_path.c_str(), F_OK), 0) << "its files are removed at the end";
}

}  // namespace
}  // namespace brenmarlow::account
