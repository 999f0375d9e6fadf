/*
 * Opens its own connection to the given display, maps an override-redirect window the size of the
 * root window and gives it the input focus, then hands back key and button events one at a time
 * from next(). A cached key-symbol table answers which keysyms a keycode carries and whether any
 * key yields a keysym, and set_keysym rewrites a key's mapping. The cache follows such changes
 * only after next() has handled the MappingNotify the server sends.
 */
#pragma once
// A small X client that covers the screen with a focused window and records the key and button
// events that reach it, so tests read back what the injector sent.

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/wait_time.h"

namespace brenmarlow::client {

// The X event type with the sent-event bit cleared, plus its detail byte; defaulted equality
// compares both.
struct RecordedXEvent {
    std::uint8_t type = 0;    // XCB_KEY_PRESS, XCB_KEY_RELEASE, XCB_BUTTON_PRESS, ...
    std::uint8_t detail = 0;  // keycode or button
    bool operator==(const RecordedXEvent&) const = default;
};

class XEventRecorder {
  public:
    explicit XEventRecorder(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot reach X");
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        // Values follow the mask's bit order, as XCB requires: override-redirect (1, so no window
        // manager moves the window) comes before the event mask.
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                               XCB_EVENT_MASK_BUTTON_PRESS |
                                               XCB_EVENT_MASK_BUTTON_RELEASE};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                          screen->width_in_pixels, screen->height_in_pixels, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection_, window_);
        // Focus makes typed keys land on this window; POINTER_ROOT is where focus reverts if the
        // window goes away.
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        sync();
        symbols_ = xcb_key_symbols_alloc(connection_);
    }
    XEventRecorder(const XEventRecorder&) = delete;
    XEventRecorder& operator=(const XEventRecorder&) = delete;
    ~XEventRecorder() {
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(connection_);
    }

    // The next key or button event, or nothing within the time-out.
    std::optional<RecordedXEvent> next(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (auto* event = xcb_poll_for_event(connection_)) {
                // Masking clears the top bit X sets on events delivered by SendEvent, so forwarded
                // and genuine events compare alike.
                const auto type = static_cast<std::uint8_t>(event->response_type & 0x7f);
                // Every event is read through the key-press layout, but detail is only kept for
                // key and button events, which share that field's position.
                RecordedXEvent recorded{type,
                                        reinterpret_cast<xcb_key_press_event_t*>(event)->detail};
                if (type == XCB_MAPPING_NOTIFY) {
                    xcb_refresh_keyboard_mapping(
                        symbols_, reinterpret_cast<xcb_mapping_notify_event_t*>(event));
                }
                std::free(event);
                // Only key press through button release end the wait; any other event is dropped
                // and draining goes on.
                if (type >= XCB_KEY_PRESS && type <= XCB_BUTTON_RELEASE) return recorded;
            }
            // With the queue empty, zero left means the deadline has passed; otherwise poll sleeps
            // on the connection's socket for at most that long, and the loop drains again whether
            // it woke on data or on time.
            const int left = protocol::wait_ms_until(deadline, std::chrono::steady_clock::now());
            if (left == 0) return std::nullopt;
            pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&readable, 1, left);
        }
    }

    // Every keysym the key carries in its first four columns.
    std::vector<xcb_keysym_t> keysyms_of(xcb_keycode_t keycode) {
        std::vector<xcb_keysym_t> keysyms;
        for (int column = 0; column < 4; ++column) {
            keysyms.push_back(xcb_key_symbols_get_keysym(symbols_, keycode, column));
        }
        return keysyms;
    }

    bool has_keysym(xcb_keysym_t keysym) {
        // The array may be null and ends with XCB_NO_SYMBOL, so a first entry other than that
        // terminator means some key yields the keysym.
        auto* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
        const bool found = codes && codes[0] != XCB_NO_SYMBOL;
        std::free(codes);
        return found;
    }

    // Gives one key (with no symbols yet) this keysym, as a layout change would.
    xcb_keycode_t map_unused_keycode(xcb_keysym_t keysym) {
        // Scans down from the top of the X keycode range and takes the first key whose four
        // columns are all empty.
        for (int code = 255; code >= 8; --code) {
            const auto keycode = static_cast<xcb_keycode_t>(code);
            bool unused = true;
            for (auto existing : keysyms_of(keycode)) unused = unused && existing == 0;
            if (!unused) continue;
            set_keysym(keycode, keysym);
            return keycode;
        }
        throw std::runtime_error("no unused keycode");
    }

    // The key's only symbol becomes this keysym (0: none).
    void set_keysym(xcb_keycode_t keycode, xcb_keysym_t keysym) {
        // One keycode with one keysym per keycode replaces the key's whole mapping with this
        // single column.
        xcb_change_keyboard_mapping(connection_, 1, keycode, 1, &keysym);
        sync();
    }

  private:
    // GetInputFocus is sent only for its reply, which arrives after every earlier request on this
    // connection has been processed.
    void sync() {
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_key_symbols_t* symbols_ = nullptr;
};

}  // namespace brenmarlow::client
