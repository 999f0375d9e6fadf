/*
 * Finds a process's visible top-level X window and makes it the active, maximised window.
 * focus_process_window opens one xcb connection and interns the EWMH atoms. It walks the client
 * list, or the root's children, with belongs_visible_unowned. When a window manager advertises
 * itself, it sends _NET_WM_STATE and _NET_ACTIVE_WINDOW client messages to the root; otherwise it
 * configures and focuses the window directly. It then polls every 20 ms until the window is
 * reported active or the settle deadline passes; owned frees the replies and Connection
 * disconnects on every return.
 */
#include "platform/window_focus_xcb.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/x_display.h"

namespace brenmarlow::platform {
namespace {

// Lets the early returns after a connection error still disconnect.
struct ConnectionClose {
    void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionClose>;

// xcb replies are allocated with malloc and must be released with free, not delete.
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> owned(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
    const auto reply = owned(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr));
    // A failed intern yields XCB_ATOM_NONE, so later property reads with that atom find nothing.
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The 32-bit values of a property; nothing when the window lacks it.
std::optional<std::vector<std::uint32_t>> cardinals(xcb_connection_t* connection,
                                                    xcb_window_t window, xcb_atom_t property,
                                                    xcb_atom_t type) {
    // Reads up to 4096 32-bit units from offset 0, so longer properties are cut off; the delete
    // flag of 0 leaves the property in place.
    const auto reply = owned(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, type, 0, 4096), nullptr));
    // A type of NONE means the property is absent, and a format other than 32 cannot be read as
    // 32-bit values.
    if (!reply || reply->format != 32 || reply->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // The value length is in bytes, so dividing by 4 counts the 32-bit values.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<std::uint32_t>(values, values + count);
}

struct Atoms {
    xcb_atom_t client_list;
    xcb_atom_t wm_pid;
    xcb_atom_t active_window;
    xcb_atom_t wm_state;
    xcb_atom_t maximized_vert;
    xcb_atom_t maximized_horz;
    xcb_atom_t supporting_wm_check;
};

Atoms intern_atoms(xcb_connection_t* connection) {
    return {atom(connection, "_NET_CLIENT_LIST"),
            atom(connection, "_NET_WM_PID"),
            atom(connection, "_NET_ACTIVE_WINDOW"),
            atom(connection, "_NET_WM_STATE"),
            atom(connection, "_NET_WM_STATE_MAXIMIZED_VERT"),
            atom(connection, "_NET_WM_STATE_MAXIMIZED_HORZ"),
            atom(connection, "_NET_SUPPORTING_WM_CHECK")};
}

std::vector<xcb_window_t> top_level_windows(xcb_connection_t* connection, xcb_window_t root,
                                            const Atoms& atoms) {
    // The window manager's _NET_CLIENT_LIST is preferred; without it the root's direct children
    // are searched.
    if (auto list = cardinals(connection, root, atoms.client_list, XCB_ATOM_WINDOW)) return *list;
    const auto tree =
        owned(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    return {children, children + xcb_query_tree_children_length(tree.get())};
}

bool belongs_visible_unowned(xcb_connection_t* connection, xcb_window_t window, pid_t pid,
                             const Atoms& atoms) {
    const auto pids = cardinals(connection, window, atoms.wm_pid, XCB_ATOM_CARDINAL);
    // Windows without _NET_WM_PID or with another pid are skipped; only the first value is
    // compared.
    if (!pids || pids->empty() || static_cast<pid_t>(pids->front()) != pid) return false;
    const auto attributes = owned(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, window), nullptr));
    // Unmapped windows, and mapped windows under an unmapped parent, are rejected; only VIEWABLE
    // counts.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    const auto owner = cardinals(connection, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
    // Transient dialogs are skipped so that the main window is chosen; a missing or None
    // WM_TRANSIENT_FOR qualifies.
    return !owner || owner->empty() || owner->front() == XCB_WINDOW_NONE;
}

void send_root_message(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window,
                       xcb_atom_t type, std::uint32_t d0, std::uint32_t d1, std::uint32_t d2) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    event.data.data32[0] = d0;
    event.data.data32[1] = d1;
    event.data.data32[2] = d2;
    event.data.data32[3] = 0;
    // EWMH requests reach the window manager as root client messages with the substructure masks;
    // propagate is 0.
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

}  // namespace

WindowFocusResult focus_process_window(pid_t pid, const char* display_name,
                                       std::chrono::milliseconds settle) {
    // A pid of 0 or below cannot own a window, so no connection is opened.
    if (pid <= 0) return WindowFocusResult::no_window;
    int screen_number = 0;
    Connection connection(connect_x_display(display_name, &screen_number));
    if (!connection || xcb_connection_has_error(connection.get())) {
        return WindowFocusResult::refused;
    }
    xcb_connection_t* x = connection.get();
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x));
    // Steps to the screen that the display name selected; a screen_number past the last screen
    // leaves rem at 0 and gives refused.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return WindowFocusResult::refused;
    const xcb_screen_t& screen = *screens.data;
    const xcb_window_t root = screen.root;
    const Atoms atoms = intern_atoms(x);

    xcb_window_t found = XCB_WINDOW_NONE;
    for (const xcb_window_t window : top_level_windows(x, root, atoms)) {
        if (belongs_visible_unowned(x, window, pid, atoms)) {
            found = window;
            break;
        }
    }
    // A request error during the search breaks the connection and makes an empty search
    // meaningless, so this reports refused rather than no_window.
    if (xcb_connection_has_error(x)) return WindowFocusResult::refused;
    if (found == XCB_WINDOW_NONE) return WindowFocusResult::no_window;

    const auto check = cardinals(x, root, atoms.supporting_wm_check, XCB_ATOM_WINDOW);
    // A non-None _NET_SUPPORTING_WM_CHECK on the root is taken as a running EWMH window manager.
    const bool managed = check && !check->empty() && check->front() != XCB_WINDOW_NONE;
    // In EWMH, 1 is _NET_WM_STATE_ADD and 2 marks the request as coming from a pager.
    constexpr std::uint32_t state_add = 1;
    constexpr std::uint32_t source_pager = 2;
    if (managed) {
        // Maximising is requested before activation; both messages are only queued until the flush
        // below.
        send_root_message(x, root, found, atoms.wm_state, state_add, atoms.maximized_vert,
                          atoms.maximized_horz);
        send_root_message(x, root, found, atoms.active_window, source_pager, XCB_CURRENT_TIME, 0);
    } else {
        // Nobody manages the screen: size, raise and focus the window ourselves.
        const std::uint32_t geometry[] = {0, 0, screen.width_in_pixels, screen.height_in_pixels,
                                          XCB_STACK_MODE_ABOVE};
        // Covers the whole screen from the origin and stacks the window above its siblings; the
        // values follow the order of the mask bits.
        xcb_configure_window(x, found,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                             geometry);
        // POINTER_ROOT makes the focus revert to the pointer's root if the window goes away.
        xcb_set_input_focus(x, XCB_INPUT_FOCUS_POINTER_ROOT, found, XCB_CURRENT_TIME);
    }
    // Without the flush the requests could sit in the output buffer while the poll below waits for
    // them.
    xcb_flush(x);

    const auto deadline = std::chrono::steady_clock::now() + settle;
    for (;;) {
        xcb_window_t active = XCB_WINDOW_NONE;
        if (managed) {
            // With a window manager the active window is read from _NET_ACTIVE_WINDOW, and without
            // one from the server's input focus.
            if (auto value = cardinals(x, root, atoms.active_window, XCB_ATOM_WINDOW);
                value && !value->empty()) {
                active = value->front();
            }
        } else if (const auto focus =
                       owned(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr))) {
            active = focus->focus;
        }
        // Success is checked before the deadline, so even a zero settle reads the state once.
        if (active == found) return WindowFocusResult::focused;
        if (xcb_connection_has_error(x) || std::chrono::steady_clock::now() >= deadline) {
            return WindowFocusResult::refused;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace brenmarlow::platform
