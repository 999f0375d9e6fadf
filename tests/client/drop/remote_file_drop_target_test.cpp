/*
 * Tests resolve_remote_file_drop_target, which maps a point in the streamed picture to a folder of
 * the drop user, on a private Xvfb display. TempHome provides a home folder, the matching DropUser
 * and a lookup callback returning it. Windows is a separate X client that creates, names, types
 * and maps top-level windows for the resolver to find. The cases cover points outside the picture,
 * file manager titles and their transient dialogs, desktop windows and the bare root, and the XDG
 * and Desktop folder choices. They also cover ownership of a file placed through
 * FileTransferReceiver and the error codes for a missing user or display.
 */
#include "client/drop/remote_file_drop_target.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <fstream>

#include "tests/support/xvfb_display.h"

namespace brenmarlow::client {
namespace {

namespace ft = file_transfer;

// A home folder for the drop user: nobody's when the tests run as root, so that file ownership
// shows the switch; our own otherwise.
class TempHome {
  public:
    TempHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brenmarlow-drop-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the path of the folder it
        // created.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        user_.home = pattern;
        // Each id is chosen separately; without root both are this process's own ids.
        user_.uid = ::geteuid() == 0 ? 65534 : ::geteuid();
        user_.gid = ::geteuid() == 0 ? 65534 : ::getegid();
        // An empty relative path applies the owner and mode 0700 to the home folder itself.
        make_folder("");
    }
    // The removal runs as this process, which as root can delete files owned by the drop user.
    ~TempHome() { std::filesystem::remove_all(user_.home); }

    std::filesystem::path make_folder(const std::string& relative) {
        const auto path = user_.home / relative;
        // create_directories also makes missing parents, but only the last folder gets the chown
        // and chmod below.
        std::filesystem::create_directories(path);
        ::chown(path.c_str(), user_.uid, user_.gid);
        ::chmod(path.c_str(), 0700);
        // weakly_canonical resolves symlinks such as a linked temp directory, so the tests can
        // compare the result exactly with resolved destinations.
        return std::filesystem::weakly_canonical(path);
    }

    const DropUser& user() const { return user_; }
    DropUserLookup lookup() const {
        // The lambda holds its own copy of the user, so it stays valid after TempHome is gone; it
        // always returns the DropUser alternative, while the uint32_t alternative carries an error
        // code, as in NoUserOrNoDisplay.
        return [user = user_] { return std::variant<DropUser, std::uint32_t>(user); };
    }

  private:
    DropUser user_;
};

// Test windows on the fixture's display, created by a client of their own.
class Windows {
  public:
    explicit Windows(const std::string& display) {
        // A connection of its own to the same display, separate from the one the resolver opens;
        // windows are made children of the first screen's root.
        connection_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~Windows() { xcb_disconnect(connection_); }

    xcb_window_t create(int x, int y, int width, int height, const std::string& title) {
        const xcb_window_t window = xcb_generate_id(connection_);
        // Windows are top-level children of the root with no border; the casts narrow to X's
        // 16-bit geometry fields.
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_,
                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (!title.empty()) {
            // An 8-bit UTF8_STRING property of title.size() bytes; an empty title sets no name
            // property at all.
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"),
                                atom("UTF8_STRING"), 8, static_cast<std::uint32_t>(title.size()),
                                title.data());
        }
        return window;
    }

    void set_type(xcb_window_t window, const char* type) {
        const xcb_atom_t value = atom(type);
        // A single 32-bit atom naming the window type.
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"),
                            XCB_ATOM_ATOM, 32, 1, &value);
    }

    void set_transient_for(xcb_window_t window, xcb_window_t owner) {
        // Marks the window as a dialog of its owner; the tests expect a drop on it to resolve to
        // the owner's folder.
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_TRANSIENT_FOR,
                            XCB_ATOM_WINDOW, 32, 1, &owner);
    }

    void show(xcb_window_t window) {
        // The blocking GetInputFocus reply makes sure the map has been processed before the
        // resolver looks at the display.
        xcb_map_window(connection_, window);
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

  private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t result = reply->atom;
        std::free(reply);
        return result;
    }

    xcb_connection_t* connection_;
    xcb_window_t root_;
};

class DropTargetTest : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse, so the window client disconnects
    // before the display goes away.
    test_support::XvfbDisplay display{"800x600x24"};
    TempHome home;
    Windows windows{display.name()};

    RemoteFileDropResolveResult drop_at(int x, int y) {
        // The picture sits at left 0 with the display's full 800 by 600 size, so a point in the
        // picture is the same point on the screen.
        return resolve_remote_file_drop_target({x, y}, 0, 0, 800, 600, display.name(),
                                               home.lookup());
    }
};

TEST_F(DropTargetTest, PointsOutsideThePictureOrBeyondCoordinatesAreRefused) {
    // A point equal to the width or height is already outside, because valid coordinates run from
    // 0 to size minus 1. A negative x and a zero width are refused with the same code. With left
    // 2147483640, adding x 10 gives 2147483650, which is past INT32_MAX and is expected to yield a
    // different code.
    const struct {
        ft::FileDropPoint point;
        int left, width, height;
        std::uint32_t error;
    } cases[] = {
        {{800, 0}, 0, 800, 600, 13},          {{0, 600}, 0, 800, 600, 13},
        {{-1, 0}, 0, 800, 600, 13},           {{0, 0}, 0, 0, 600, 13},
        {{10, 0}, 2147483640, 800, 600, 534},
    };
    for (const auto& c : cases) {
        const auto result = resolve_remote_file_drop_target(c.point, c.left, 0, c.width, c.height,
                                                            display.name(), home.lookup());
        // Streaming drop_x identifies which case failed.
        EXPECT_EQ(result.error, c.error) << c.point.drop_x;
        EXPECT_FALSE(result.destination);
    }
}

TEST_F(DropTargetTest, FileManagerTitleAndItsDialogsGiveTheFolder) {
    const auto documents = home.make_folder("Documents");
    const auto music = home.make_folder("Music");
    // The title holds the absolute folder path followed by " - Files"; the Music window below uses
    // ~ and an em dash instead and is expected to resolve as well.
    const xcb_window_t manager = windows.create(0, 0, 200, 200, documents.string() + " - Files");
    windows.show(manager);
    const xcb_window_t dialog = windows.create(300, 0, 100, 100, "Copying");
    windows.set_transient_for(dialog, manager);
    windows.show(dialog);
    windows.show(windows.create(0, 300, 100, 100, "~/Music — Files"));
    windows.show(windows.create(500, 0, 100, 100, "a text editor"));

    // Point 310,10 lands on the dialog and resolves through its owner to Documents. Point 10,310
    // lands on the ~/Music window. Point 510,10 lands on the editor, whose title names no folder.
    const struct {
        int x, y;
        std::optional<std::filesystem::path> folder;
    } cases[] = {
        {10, 10, documents},
        {310, 10, documents},
        {10, 310, music},
        {510, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = drop_at(c.x, c.y);
        if (c.folder) {
            EXPECT_EQ(result.error, 0U) << c.x << "," << c.y;
            // File manager windows are reported with kind "explorer".
            EXPECT_EQ(result.kind, "explorer");
            ASSERT_TRUE(result.destination);
            EXPECT_EQ(result.destination->directory, *c.folder);
        } else {
            EXPECT_EQ(result.error, 1168U) << c.x << "," << c.y;
            EXPECT_FALSE(result.destination);
        }
    }
}

TEST_F(DropTargetTest, DesktopWindowAndBareRootGiveTheUserDesktopFolder) {
    const auto desktop = home.make_folder("Schreibtisch");
    home.make_folder(".config");
    // The user-dirs file points the desktop at Schreibtisch, so the test expects that folder
    // rather than Desktop.
    std::ofstream(home.user().home / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    // The untitled desktop window covers the left half; the dock covers a 40-pixel strip at the
    // top of the right half.
    const xcb_window_t background = windows.create(0, 0, 400, 600, "");
    windows.set_type(background, "_NET_WM_WINDOW_TYPE_DESKTOP");
    windows.show(background);
    const xcb_window_t dock = windows.create(400, 0, 400, 40, "panel");
    windows.set_type(dock, "_NET_WM_WINDOW_TYPE_DOCK");
    windows.show(dock);

    // 10,10 lands on the desktop window and 600,300 on no window at all, that is the bare root;
    // both must give the Schreibtisch folder.
    for (const auto& [x, y] : {std::pair{10, 10}, std::pair{600, 300}}) {
        const auto result = drop_at(x, y);
        EXPECT_EQ(result.error, 0U) << x;
        EXPECT_EQ(result.kind, "desktop") << x;
        ASSERT_TRUE(result.destination) << x;
        EXPECT_EQ(result.destination->directory, desktop);
    }
    // A point on the dock is refused with the same code as a window without a folder.
    EXPECT_EQ(drop_at(410, 10).error, 1168U);
}

TEST_F(DropTargetTest, DesktopFallsBackToHomeDesktopAndFailsWithoutOne) {
    // With no windows and no Desktop folder, the root is refused; once Desktop exists, the same
    // point resolves to it.
    EXPECT_EQ(drop_at(10, 10).error, 1168U);
    const auto desktop = home.make_folder("Desktop");
    const auto result = drop_at(10, 10);
    ASSERT_TRUE(result.destination);
    EXPECT_EQ(result.destination->directory, desktop);
}

TEST_F(DropTargetTest, DroppedFileBelongsToTheUser) {
    const auto desktop = home.make_folder("Desktop");
    const auto result = drop_at(10, 10);
    ASSERT_TRUE(result.destination);
    // The process id in the name keeps concurrent runs from sharing an inbox.
    const auto inbox =
        std::filesystem::temp_directory_path() / ("brenmarlow-inbox-" + std::to_string(::getpid()));
    {
        // The callback hands every started file the resolved destination; the inner scope destroys
        // the receiver before the inbox is removed.
        FileTransferReceiver receiver(inbox,
                                      [&](const ft::FileStart&) { return result.destination; });
        protocol::Frame start{
            7, ft::encode_file_start({"ft-1", "dropped.txt", 2, 4, 1, ft::FileDropPoint{10, 10}})};
        ASSERT_EQ(receiver.handle_message(start).status.status, "accepted");
        protocol::Frame chunk{8, ft::encode_file_chunk({"ft-1", 0, 0, {'h', 'i'}})};
        receiver.handle_message(chunk);
        protocol::Frame complete{9, ft::encode_file_complete({"ft-1", 2, 1})};
        const auto done = receiver.handle_message(complete);
        EXPECT_EQ(done.status.status, "completed");
        EXPECT_TRUE(done.placed_at_drop_target);
    }
    // The inbox is removed only after the receiver's scope has closed.
    std::filesystem::remove_all(inbox);
    struct stat status {};
    ASSERT_EQ(::stat((desktop / "dropped.txt").c_str(), &status), 0);
    // The placed file must belong to the drop user, which as root differs from the process;
    // afterwards setfsuid with -1 changes nothing and returns the current filesystem uid, which
    // the last check compares with the effective uid.
    EXPECT_EQ(status.st_uid, home.user().uid);
    EXPECT_EQ(status.st_gid, home.user().gid);
    // The thread is itself again afterwards.
    EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), static_cast<int>(::geteuid()));
}

TEST(DropTargetErrors, NoUserOrNoDisplay) {
    // The lookup's error alternative must come back unchanged as the resolver's error.
    const DropUserLookup nobody_logged_on = [] {
        return std::variant<DropUser, std::uint32_t>(1312U);
    };
    EXPECT_EQ(resolve_remote_file_drop_target({0, 0}, 0, 0, 10, 10, ":0", nobody_logged_on).error,
              1312U);
    const DropUserLookup self = [] {
        return std::variant<DropUser, std::uint32_t>(
            DropUser{::geteuid(), ::getegid(), "/nonexistent"});
    };
    // The user resolves, but the display name is a path that does not exist, which must give a
    // separate code.
    EXPECT_EQ(
        resolve_remote_file_drop_target({0, 0}, 0, 0, 10, 10, "/nonexistent/display:1", self).error,
        31U);
}

}  // namespace
}  // namespace brenmarlow::client
