/*
 * Tests installer_entry through a recorder that stands in for each action: elevation check,
 * elevated relaunch, the installation itself, message boxes and logging. The tests cover dispatch
 * on the whole argument list and the error box and log line for a failed installation, including
 * text that is not valid UTF-8. They also check how a SIGINT raised during the run is reported and
 * then consumed. The last test covers the encoding that carries boxes from the elevated child, and
 * a decoder that accepts that encoding fed in any size of piece.
 */
#include "agent_installer/entry/installer_entry.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brenmarlow::agent_installer {
namespace {

// The entry with every action recorded instead of done.
struct EntryRun {
    bool elevated = false;
    std::function<void()> install = [] {};
    std::function<void()> relaunch = [] {};
    int child_code = 0;

    std::vector<std::string> calls;
    std::vector<InstallerBox> boxes;
    std::vector<std::string> log;

    // The designated initialisers must follow InstallerActions' member order. relaunch_elevated
    // returns child_code as the exit code of the elevated child.
    int run(const std::vector<std::string>& arguments) {
        const InstallerActions actions{
            .is_elevated = [this] { return elevated; },
            .relaunch_elevated =
                [this] {
                    calls.push_back("relaunch");
                    relaunch();
                    return child_code;
                },
            .run_installer =
                [this] {
                    calls.push_back("install");
                    install();
                },
            .show = [this](const InstallerBox& box) { boxes.push_back(box); },
            .log = [this](std::string_view line) { log.emplace_back(line); },
        };
        return installer_entry(arguments, actions);
    }
};

constexpr std::string_view failed_prefix = "安装失败 / Installation failed:\r\n";
const std::string unsupported = "Unsupported Brenmarlow Agent installer argument.";

TEST(InstallerEntry, DispatchesOnTheWholeArgumentList) {
    struct Case {
        std::vector<std::string> arguments;
        bool elevated;
        int code;
        std::vector<std::string> calls;
        std::string box;  // the error text, the notice, or nothing
    };
    const std::string notice(installer_template_notice);
    const std::string no_token =
        "The elevated Agent installer did not receive an administrator token.";
    // An unelevated run with no arguments relaunches and returns the child's code, 7.
    // "--self-test" and "--version" return 0 with no box. Matching is case-sensitive and requires
    // the whole list, so extra arguments, an empty argument or "--VERSION" are unsupported.
    const std::vector<Case> cases = {
        {{}, true, 0, {"install"}, ""},
        {{}, false, 7, {"relaunch"}, ""},
        {{"--self-test"}, false, 0, {}, ""},
        {{"--version"}, false, 0, {}, ""},
        {{"--help"}, false, 0, {}, notice},
        {{"/?"}, true, 0, {}, notice},
        {{"--elevated-install"}, true, 0, {"install"}, ""},
        {{"--elevated-install"}, false, 1, {}, no_token},
        {{"--VERSION"}, false, 1, {}, unsupported},
        {{"--version", "--help"}, false, 1, {}, unsupported},
        {{"--elevated-install", "x"}, true, 1, {}, unsupported},
        {{""}, false, 1, {}, unsupported},
    };
    for (const Case& c : cases) {
        EntryRun run;
        run.elevated = c.elevated;
        run.child_code = 7;
        const std::string label = c.arguments.empty() ? "(none)" : c.arguments.front();
        EXPECT_EQ(run.run(c.arguments), c.code) << label;
        EXPECT_EQ(run.calls, c.calls) << label;
        if (c.box.empty()) {
            EXPECT_TRUE(run.boxes.empty()) << label;
        } else if (c.code == 0) {
            ASSERT_EQ(run.boxes.size(), 1U) << label;
            EXPECT_EQ(run.boxes[0], (InstallerBox{InstallerBoxIcon::information, c.box}));
        } else {
            ASSERT_EQ(run.boxes.size(), 1U) << label;
            EXPECT_EQ(run.boxes[0],
                      (InstallerBox{InstallerBoxIcon::error, std::string(failed_prefix) + c.box}));
            EXPECT_EQ(run.log, std::vector<std::string>{"ERROR: " + c.box}) << label;
        }
    }
}

TEST(InstallerEntry, AnInstallationFailureIsLoggedShownAndExitsOne) {
    struct Case {
        std::string what;
        std::string shown;
    };
    const std::string unknown =
        "未知的 Brenmarlow Agent 安装错误 / Unknown Brenmarlow Agent installer error.";
    // The exception text is shown when it is valid UTF-8, including an empty text. A stray 0xff
    // byte, an overlong encoding or a truncated sequence is replaced by the fixed unknown-error
    // text. The log keeps the raw text either way.
    const std::vector<Case> cases = {
        {"Could not resolve Agent installer path.", "Could not resolve Agent installer path."},
        {"设备 ok", "设备 ok"},
        {"", ""},
        {"bad \xff byte", unknown},
        {"overlong \xc0\xaf slash", unknown},
        {"cut \xe5\x90", unknown},
    };
    for (const Case& c : cases) {
        EntryRun run;
        run.elevated = true;
        run.install = [&] { throw std::runtime_error(c.what); };
        EXPECT_EQ(run.run({}), 1);
        ASSERT_EQ(run.boxes.size(), 1U);
        EXPECT_EQ(run.boxes[0].text, std::string(failed_prefix) + c.shown) << c.what;
        EXPECT_EQ(run.boxes[0].icon, InstallerBoxIcon::error);
        EXPECT_EQ(run.log, std::vector<std::string>{"ERROR: " + c.what});
    }
}

// Ctrl-C while it installs or waits for its elevated child: the outcome is shown first, an
// installation run here then says it was interrupted, and the signal is spent, not left to end
// the process.
TEST(InstallerEntry, ATerminalSignalWaitsForTheOutcomeAndIsSaid) {
    const std::string interrupted =
        "The Agent installer was interrupted (SIGINT) and stopped once ";
    const InstallerBox installed{InstallerBoxIcon::information, "installed"};
    const InstallerBox kept{
        InstallerBoxIcon::information,
        interrupted + "the installation had completed; the new installation is kept."};
    const InstallerBox failure{InstallerBoxIcon::error, std::string(failed_prefix) + "unhealthy"};
    const InstallerBox ended{InstallerBoxIcon::information,
                             interrupted + "the failed installation had ended."};
    struct Case {
        std::string name;
        bool elevated;
        bool fails;
        int code;
        std::vector<InstallerBox> boxes;
    };
    // For an installation run here, its own box comes first, then the interruption notice. While
    // only waiting for the elevated child, no box is added and the child's code 5 is returned.
    const std::vector<Case> cases = {
        {"installed", true, false, 0, {installed, kept}},
        {"failed", true, true, 1, {failure, ended}},
        {"relaunched", false, false, 5, {}},
    };
    for (const Case& c : cases) {
        EntryRun run;
        run.elevated = c.elevated;
        run.child_code = 5;
        run.relaunch = [] { ::raise(SIGINT); };
        run.install = [&] {
            ::raise(SIGINT);
            if (c.fails) throw std::runtime_error("unhealthy");
            // Adding this box stands in for the installation showing its own outcome before the
            // interruption is reported.
            run.boxes.push_back(installed);
        };
        EXPECT_EQ(run.run({}), c.code) << c.name;
        EXPECT_EQ(run.boxes, c.boxes) << c.name;
        // After each run, SIGINT must be neither pending nor blocked. That, together with the test
        // process surviving, shows the signal was consumed rather than left to end the process.
        sigset_t pending, blocked;
        ASSERT_EQ(::sigpending(&pending), 0);
        EXPECT_EQ(::sigismember(&pending, SIGINT), 0) << c.name;
        ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &blocked), 0);
        EXPECT_EQ(::sigismember(&blocked, SIGINT), 0) << c.name;
    }
}

TEST(InstallerBoxes, TravelFromTheChildInAnyPieces) {
    // The first text contains newlines and a header-like "box i 3" inside it, so the decoder must
    // frame boxes by the encoding itself, not by looking for lines.
    const std::vector<InstallerBox> sent = {
        {InstallerBoxIcon::error, "安装失败 / Installation failed:\r\nline\nbox i 3\n"},
        {InstallerBoxIcon::information, ""},
        {InstallerBoxIcon::information, std::string(installer_template_notice)},
    };
    std::string stream;
    for (const InstallerBox& box : sent) {
        stream += encode_installer_box(box);
    }
    // Piece sizes of 1, 5 and the whole stream split the headers and texts at different points.
    // Each split must decode to the same boxes.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, stream.size()}) {
        InstallerBoxDecoder decoder;
        std::vector<InstallerBox> received;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            for (InstallerBox& box : decoder.feed(std::string_view(stream).substr(at, piece))) {
                received.push_back(std::move(box));
            }
        }
        EXPECT_EQ(received, sent) << piece;
    }

    // Anything else on the child's output ends decoding rather than making boxes of it.
    for (const std::string& foreign :
         {std::string("hello\nbox i 1\nx"), std::string("box x 1\nx"),
          std::string("box i 99999999\n"), std::string(64, 'a'), std::string("box i -1\nx")}) {
        InstallerBoxDecoder decoder;
        EXPECT_TRUE(decoder.feed(foreign).empty()) << foreign;
        // Once foreign input has been seen, even a well-formed box fed afterwards produces
        // nothing.
        EXPECT_TRUE(decoder.feed(encode_installer_box(sent[0])).empty()) << foreign;
    }
}

}  // namespace
}  // namespace brenmarlow::agent_installer
