/*
 * Finds the folder under a drop point on the host's X11 screen and returns it with a factory that
 * gives file steps the desktop user's file-system ids. resolve_remote_file_drop_target checks and
 * offsets the point, looks up the user, opens a scope as that user, then asks the X server for the
 * topmost window at the point. Bare root, or a window typed as a desktop, leads to the user's
 * desktop folder. For any other window, its title and then the titles of the windows it is
 * transient for are read as folder paths. Failures become numeric codes in the result instead of
 * exceptions.
 */
#include "client/drop/remote_file_drop_target.h"

#include <pwd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

#include "platform/active_session.h"
#include "platform/fs_id_scope.h"
#include "platform/x_display.h"

namespace brenmarlow::client {
namespace {

constexpr std::uint32_t error_access_denied = 5;
constexpr std::uint32_t error_outside_picture = 13;
constexpr std::uint32_t error_no_display = 31;
constexpr std::uint32_t error_arithmetic_overflow = 534;
constexpr std::uint32_t error_unexpected = 574;
constexpr std::uint32_t error_not_found = 1168;
constexpr std::uint32_t error_no_such_logon_session = 1312;
// Steps 0 through 16 let the title walk read at most 17 windows, the client and up to 16 owners.
constexpr int max_owner_steps = 16;

// The drop's file steps as the interactive user.
class DropUserScope final : public FileTransferAccessScope {
  public:
    // The ids are switched when scope_ is built and last as long as it does; the message is used
    // when the switch fails.
    explicit DropUserScope(const DropUser& user)
        : scope_(user.uid, user.gid, "Could not impersonate the interactive user for a file drop") {}

  private:
    platform::FsIdScope scope_;
};

// xcb replies are allocated with malloc and must be released with free, so each reply is held in a
// unique_ptr with this deleter.
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

// Owns one xcb connection, closed on destruction, and wraps the round-trip requests the lookup
// needs; each helper returns an empty or none value when the reply is missing.
struct XConnection {
    xcb_connection_t* connection = nullptr;
    ~XConnection() {
        if (connection) xcb_disconnect(connection);
    }

    // only_if_exists is 1, so an atom the server has never interned comes back as XCB_ATOM_NONE
    // instead of being created; callers treat that as the property being absent.
    xcb_atom_t atom(const char* name) {
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // Reads up to 16384 32-bit units from offset 0 without deleting the property; a NONE name
    // skips the request and yields null.
    XcbReply<xcb_get_property_reply_t> property(xcb_window_t window, xcb_atom_t name,
                                                xcb_atom_t type) {
        if (name == XCB_ATOM_NONE) return nullptr;
        return XcbReply<xcb_get_property_reply_t>(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, name, type, 0, 16384), nullptr));
    }

    // An empty string stands for a missing property, a failed reply or one of another type, so
    // callers cannot tell these apart from an empty title.
    std::string text_property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        auto reply = property(window, name, type);
        if (!reply || reply->type == XCB_ATOM_NONE) return {};
        return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    }

    // Only format-32 values are taken; the value length is in bytes, so dividing by 4 gives the
    // atom count, e.g. 12 bytes give 3 atoms.
    std::vector<xcb_atom_t> atom_list(xcb_window_t window, xcb_atom_t name) {
        auto reply = property(window, name, XCB_ATOM_ATOM);
        if (!reply || reply->format != 32) return {};
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        return std::vector<xcb_atom_t>(atoms,
                                       atoms + xcb_get_property_value_length(reply.get()) / 4);
    }
};

// The topmost viewable, drawable child of the root that contains the point; none for bare root.
xcb_window_t top_level_at(XConnection& x, xcb_window_t root, int root_x, int root_y) {
    // A failed tree query finds no window, which the caller treats as a drop on the desktop.
    XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(x.connection, xcb_query_tree(x.connection, root), nullptr));
    if (!tree) return XCB_WINDOW_NONE;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    // Children come bottom to top.
    for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
        XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            x.connection, xcb_get_window_attributes(x.connection, children[i]), nullptr));
        // Unviewable and input-only windows are skipped even when they cover the point.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
            attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
            continue;
        }
        XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(
            x.connection, xcb_get_geometry(x.connection, children[i]), nullptr));
        if (!geometry) continue;
        // The geometry size leaves out the border, so both borders are added; a window at x 100
        // with width 200 and border 1 spans 202 pixels and takes root_x 100 through 301.
        const int outer_width = geometry->width + 2 * geometry->border_width;
        const int outer_height = geometry->height + 2 * geometry->border_width;
        if (root_x >= geometry->x && root_x < geometry->x + outer_width && root_y >= geometry->y &&
            root_y < geometry->y + outer_height) {
            return children[i];
        }
    }
    return XCB_WINDOW_NONE;
}

// The client window inside a window manager's frame: the first with WM_STATE, else the frame.
xcb_window_t client_of(XConnection& x, xcb_window_t top_level) {
    // Looked up once; when the server has no WM_STATE atom, property returns null for every window
    // and the top level itself is returned.
    const xcb_atom_t wm_state = x.atom("WM_STATE");
    // Breadth-first, so a frame's direct children are checked before grandchildren; the walk stops
    // after 256 windows so a deep or wide tree cannot stall the drop.
    std::deque<xcb_window_t> pending{top_level};
    for (int visited = 0; !pending.empty() && visited < 256; ++visited) {
        const xcb_window_t window = pending.front();
        pending.pop_front();
        auto state = x.property(window, wm_state, XCB_GET_PROPERTY_TYPE_ANY);
        if (state && state->type != XCB_ATOM_NONE) return window;
        XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(x.connection, xcb_query_tree(x.connection, window), nullptr));
        if (!tree) continue;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        pending.insert(pending.end(), children,
                       children + xcb_query_tree_children_length(tree.get()));
    }
    return top_level;
}

// The path must already be a directory; weakly_canonical then resolves symlinks and dot segments,
// and an error in either step yields no folder.
std::optional<std::filesystem::path> existing_folder(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) return std::nullopt;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    if (error) return std::nullopt;
    return canonical;
}

// Only absolute and "~/" paths are taken: "~/Music" becomes the home folder joined with "Music",
// while a bare "Music" is refused.
std::optional<std::filesystem::path> expand_user_path(const std::string& text,
                                                      const DropUser& user) {
    if (text.starts_with("/")) return std::filesystem::path(text);
    if (text.starts_with("~/")) return user.home / text.substr(2);
    return std::nullopt;
}

}  // namespace

// Without root, the process's own effective uid is used. The passwd record is read into a
// 16384-byte buffer. A nonzero getpwuid_r result is returned as the code itself, and a missing
// entry as 1312.
std::variant<DropUser, std::uint32_t> interactive_drop_user() {
    uid_t uid = ::geteuid();
    if (uid == 0) {
        // Root acts for the user of the active seat0 session, never for itself.
        const auto session = platform::make_session_provider()->active_session();
        if (!session) return error_no_such_logon_session;
        uid = session->uid;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int result = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (result != 0 || found == nullptr)
        return result != 0 ? static_cast<std::uint32_t>(result) : error_no_such_logon_session;
    return DropUser{uid, entry.pw_gid, entry.pw_dir};
}

// Each call makes a new scope that owns its own id switch.
std::unique_ptr<FileTransferAccessScope> drop_user_access_scope(const DropUser& user) {
    return std::make_unique<DropUserScope>(user);
}

std::optional<std::filesystem::path> desktop_folder_for_user(const DropUser& user) {
    // A missing or unreadable file gives no lines, so the lookup goes straight to ~/Desktop.
    std::ifstream dirs(user.home / ".config" / "user-dirs.dirs");
    std::string line;
    while (std::getline(dirs, line)) {
        constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
        // Only lines of the exact form XDG_DESKTOP_DIR="..." count; leading spaces, comment lines
        // or an unquoted value are skipped.
        if (!line.starts_with(key) || !line.ends_with('"')) continue;
        // Drops the key and the closing quote: XDG_DESKTOP_DIR="$HOME/Bureau" gives $HOME/Bureau,
        // which becomes the home folder joined with Bureau.
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        std::optional<std::filesystem::path> path;
        if (value.starts_with("$HOME/")) {
            path = user.home / value.substr(6);
        } else if (value.starts_with("/")) {
            path = value;
        }
        if (path) {
            // A listed folder that does not exist does not end the search; later lines and then
            // ~/Desktop are still tried.
            if (auto folder = existing_folder(*path)) return folder;
        }
    }
    return existing_folder(user.home / "Desktop");
}

std::optional<std::filesystem::path> folder_of_window_title(const std::string& title,
                                                            const DropUser& user) {
    // Candidates are the full title, then the text before the last " - ", then the text before the
    // last " — "; for "/srv/share - Files" the second candidate is "/srv/share". The first
    // existing folder wins.
    std::vector<std::string> candidates{title};
    for (const std::string_view separator : {" - ", " — "}) {
        const std::size_t at = title.rfind(separator);
        if (at != std::string::npos) candidates.push_back(title.substr(0, at));
    }
    for (const auto& candidate : candidates) {
        if (auto path = expand_user_path(candidate, user)) {
            if (auto folder = existing_folder(*path)) return folder;
        }
    }
    return std::nullopt;
}

RemoteFileDropResolveResult resolve_remote_file_drop_target(
    const file_transfer::FileDropPoint& point, int left, int top, int width, int height,
    const std::string& display_name, const DropUserLookup& user_lookup) {
    RemoteFileDropResolveResult result;
    try {
        // The point is relative to the shared picture, so it must lie in [0, width) by [0,
        // height); a zero-size picture refuses every point.
        if (width <= 0 || height <= 0 || point.drop_x < 0 || point.drop_y < 0 ||
            point.drop_x >= width || point.drop_y >= height) {
            result.error = error_outside_picture;
            return result;
        }
        // Adding in 64 bits keeps the sum exact; only sums above the int32 maximum are refused,
        // since top_level_at takes int coordinates.
        const std::int64_t root_x = static_cast<std::int64_t>(left) + point.drop_x;
        const std::int64_t root_y = static_cast<std::int64_t>(top) + point.drop_y;
        if (root_x > std::numeric_limits<std::int32_t>::max() ||
            root_y > std::numeric_limits<std::int32_t>::max()) {
            result.error = error_arithmetic_overflow;
            return result;
        }
        // The lookup is a parameter so a caller can supply a user or an error code; an error ends
        // the call with that code.
        const auto user_or_error = user_lookup();
        if (const auto* error = std::get_if<std::uint32_t>(&user_or_error)) {
            result.error = *error;
            return result;
        }
        const DropUser user = std::get<DropUser>(user_or_error);
        // The factory captures a copy of the user, so the returned destination can open new scopes
        // after this call has returned.
        const FileTransferAccessScopeFactory factory = [user] {
            return drop_user_access_scope(user);
        };
        // This scope lasts until the function returns, so user-dirs.dirs is read and folders are
        // checked with the user's ids. Because it is declared before the connection, it is
        // released after the connection closes.
        const auto scope = factory();

        XConnection x;
        // An empty display name passes null, which per the header means $DISPLAY.
        x.connection = platform::connect_x_display(
            display_name.empty() ? nullptr : display_name.c_str(), nullptr);
        if (xcb_connection_has_error(x.connection)) {
            result.error = error_no_display;
            return result;
        }
        // Only the first screen's root window is searched.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x.connection)).data->root;
        const xcb_window_t top_level =
            top_level_at(x, root, static_cast<int>(root_x), static_cast<int>(root_y));
        std::optional<std::filesystem::path> folder;
        // No window under the point means bare root, which counts as a drop on the desktop.
        if (top_level == XCB_WINDOW_NONE) {
            folder = desktop_folder_for_user(user);
            result.kind = "desktop";
        } else {
            const xcb_window_t client = client_of(x, top_level);
            // A client whose _NET_WM_WINDOW_TYPE list holds the desktop type is treated like bare
            // root and maps to the desktop folder.
            const auto types = x.atom_list(client, x.atom("_NET_WM_WINDOW_TYPE"));
            const xcb_atom_t desktop_type = x.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
            if (desktop_type != XCB_ATOM_NONE &&
                std::find(types.begin(), types.end(), desktop_type) != types.end()) {
                folder = desktop_folder_for_user(user);
                result.kind = "desktop";
            } else {
                const xcb_atom_t net_wm_name = x.atom("_NET_WM_NAME");
                const xcb_atom_t utf8_string = x.atom("UTF8_STRING");
                const xcb_atom_t transient_for = XCB_ATOM_WM_TRANSIENT_FOR;
                xcb_window_t window = client;
                // When a window's title names no folder, the walk moves to the window it is
                // transient for. It ends on a folder, a missing or malformed owner, or the step
                // limit.
                for (int step = 0; step <= max_owner_steps && window != XCB_WINDOW_NONE && !folder;
                     ++step) {
                    // _NET_WM_NAME as UTF8_STRING is read first; WM_NAME of any type is used only
                    // when that is empty.
                    std::string title = x.text_property(window, net_wm_name, utf8_string);
                    if (title.empty())
                        title =
                            x.text_property(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
                    folder = folder_of_window_title(title, user);
                    if (folder) break;
                    auto owner = x.property(window, transient_for, XCB_ATOM_WINDOW);
                    // The owner is taken only when the property is typed WINDOW and holds at least
                    // 4 bytes, one window id.
                    window =
                        owner && owner->type == XCB_ATOM_WINDOW &&
                                xcb_get_property_value_length(owner.get()) >= 4
                            ? *static_cast<const xcb_window_t*>(xcb_get_property_value(owner.get()))
                            : xcb_window_t{XCB_WINDOW_NONE};
                }
                // Set even when no folder was found; the check below clears it in that case.
                result.kind = "explorer";
            }
        }
        if (!folder) {
            result.kind.clear();
            result.error = error_not_found;
            return result;
        }
        // The destination keeps the factory, not this scope, so later file steps can run as the
        // user after the scope ends.
        result.destination = FileTransferDestination{*folder, factory};
        result.error = 0;
    } catch (const std::system_error& e) {
        result = RemoteFileDropResolveResult{};
        result.error = e.code().value() != 0 ? static_cast<std::uint32_t>(e.code().value())
                                             : error_access_denied;
    } catch (...) {
        // Any other exception becomes 574, so the call itself never throws.
        result = RemoteFileDropResolveResult{};
        result.error = error_unexpected;
    }
    return result;
}

// Passes the real user lookup to the configurable function.
RemoteFileDropResolveResult ResolveRemoteFileDropTarget(const file_transfer::FileDropPoint& point,
                                                        int left, int top, int width, int height,
                                                        const std::string& display_name) {
    return resolve_remote_file_drop_target(point, left, top, width, height, display_name,
                                           interactive_drop_user);
}

}  // namespace brenmarlow::client
