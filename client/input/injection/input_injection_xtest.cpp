// The X implementation of the injection backend: XTest fake input on a connection of its own.
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/input/injection/input_injection.h"
#include "platform/key_codes.h"
#include "platform/x_display.h"

namespace brenmarlow::client {
namespace {

// Core X pointer button numbers. Wheel steps are sent as a press and a release of buttons 4 to 7.
constexpr std::uint8_t button_left = 1;
constexpr std::uint8_t button_middle = 2;
constexpr std::uint8_t button_right = 3;
constexpr std::uint8_t wheel_up = 4;
constexpr std::uint8_t wheel_down = 5;
constexpr std::uint8_t wheel_left = 6;
constexpr std::uint8_t wheel_right = 7;
constexpr std::uint8_t button_back = 8;
constexpr std::uint8_t button_forward = 9;

// Used only in open, to test whether the server numbers its keys the evdev way.
constexpr xcb_keysym_t keysym_up = 0xff52, keysym_left = 0xff51, keysym_right = 0xff53,
                       keysym_down = 0xff54;

// Owns one XCB connection and its key symbol table and frees both in the destructor. Resetting the
// owning pointer therefore closes the connection. Copying is deleted so that each handle is freed
// once.
struct XConnection {
    xcb_connection_t* connection = nullptr;
    xcb_key_symbols_t* symbols = nullptr;
    xcb_window_t root = 0;
    std::string display;
    // Scan codes only mean something when the server numbers its keys the evdev way.
    bool evdev_keycodes = false;

    XConnection() = default;
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    ~XConnection() {
        if (symbols) xcb_key_symbols_free(symbols);
        if (connection) xcb_disconnect(connection);
    }
};

// Every public call first runs bind, which may reopen the connection, and then sends XTest fake
// input requests, checking each one. Both wheel accumulators are reset whenever the connection is
// dropped in bind.
class XtestInputInjectionBackend final : public InputInjectionBackend {
  public:
    explicit XtestInputInjectionBackend(InputDesktopBinder binder) : binder_(std::move(binder)) {}

    bool move_cursor(std::int32_t x, std::int32_t y, std::uint32_t& error) override {
        if (!bind(error)) return false;
        // XTest takes 16-bit coordinates, so a position outside the int16 range fails with EINVAL
        // instead of wrapping.
        if (x < std::numeric_limits<std::int16_t>::min() ||
            x > std::numeric_limits<std::int16_t>::max() ||
            y < std::numeric_limits<std::int16_t>::min() ||
            y > std::numeric_limits<std::int16_t>::max()) {
            return fail(error, EINVAL);
        }
        // Detail 0 is an absolute position on the given root.
        return fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), error);
    }

    bool inject_keyboard(const KeyboardInjection& key, std::uint32_t& error) override {
        if (!bind(error)) return false;
        const auto keycode = keycode_for(key);
        if (!keycode) return fail(error, ENOENT);
        // Only the key-up flag chooses press or release. The extended and scancode flags matter
        // only inside keycode_for.
        const std::uint8_t type = (key.flags & keyeventf_keyup) ? XCB_KEY_RELEASE : XCB_KEY_PRESS;
        return fake(type, *keycode, 0, 0, error);
    }

    bool inject_mouse(const MouseInjection& mouse, std::uint32_t& error) override {
        if (!bind(error)) return false;
        // flags must equal exactly one known value. A combination of flags falls to default and
        // gives EINVAL.
        switch (mouse.flags) {
            case mouseeventf_leftdown:
                return press(button_left, error);
            case mouseeventf_leftup:
                return release(button_left, error);
            case mouseeventf_middledown:
                return press(button_middle, error);
            case mouseeventf_middleup:
                return release(button_middle, error);
            case mouseeventf_rightdown:
                return press(button_right, error);
            case mouseeventf_rightup:
                return release(button_right, error);
            case mouseeventf_xdown:
            case mouseeventf_xup: {
                // data 1 maps to button 8 and data 2 to button 9. Any other value is refused.
                if (mouse.data != 1 && mouse.data != 2) return fail(error, EINVAL);
                const auto button = mouse.data == 1 ? button_back : button_forward;
                return mouse.flags == mouseeventf_xdown ? press(button, error)
                                                        : release(button, error);
            }
            case mouseeventf_wheel:
                // A positive vertical delta clicks button 4 and a negative one button 5. On the
                // horizontal axis, positive clicks button 7 and negative button 6.
                return turn(vertical_, static_cast<std::int32_t>(mouse.data), wheel_up, wheel_down,
                            error);
            case mouseeventf_hwheel:
                return turn(horizontal_, static_cast<std::int32_t>(mouse.data), wheel_right,
                            wheel_left, error);
            default:
                return fail(error, EINVAL);
        }
    }

  private:
    static bool fail(std::uint32_t& error, int code) {
        error = static_cast<std::uint32_t>(code);
        return false;
    }

    // Follows the input desktop and (re)opens the connection when needed.
    bool bind(std::uint32_t& error) {
        // Cleared first so that a successful call leaves 0.
        error = 0;
        InputDesktopTarget target;
        // With no binder the target stays unchanged with an empty display, so $DISPLAY decides.
        if (binder_) target = binder_(true);
        if (target.status == InputDesktopStatus::failed) {
            // A failed status that carries no errno still reports ENOTCONN.
            return fail(error, target.error != 0 ? static_cast<int>(target.error) : ENOTCONN);
        }
        if (target.display.empty()) {
            const char* variable = std::getenv("DISPLAY");
            target.display = variable ? variable : "";
        }
        // A switch, a different display name or a broken connection drops the connection and both
        // wheel remainders. Leftover wheel motion is therefore not replayed on the new display.
        if (x_ && (target.status == InputDesktopStatus::switched || target.display != x_->display ||
                   xcb_connection_has_error(x_->connection))) {
            x_.reset();
            vertical_ = {};
            horizontal_ = {};
        }
        // Any open failure on this call reports ENOTCONN, and the next call tries again.
        if (!x_ && !open(target.display)) return fail(error, ENOTCONN);
        // Runs on every call, so a keyboard mapping change is applied before keycodes are looked
        // up.
        drain_events();
        return true;
    }

    // Builds into a local and moves it into x_ only when every step succeeds. An early false
    // destroys the partial connection and leaves x_ empty. A server without the XTest extension
    // counts as a failure.
    bool open(const std::string& display) {
        auto x = std::make_unique<XConnection>();
        x->display = display;
        int screen_number = 0;
        x->connection = platform::connect_x_display(display.empty() ? nullptr : display.c_str(),
                                                    &screen_number);
        if (xcb_connection_has_error(x->connection)) return false;
        const auto* extension = xcb_get_extension_data(x->connection, &xcb_test_id);
        if (!extension || !extension->present) return false;
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(x->connection));
        // Steps to the screen number the connect call reported, and fails if that number is past
        // the last screen.
        for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
        if (screens.rem == 0) return false;
        x->root = screens.data->root;
        x->symbols = xcb_key_symbols_alloc(x->connection);
        if (!x->symbols) return false;
        const auto has = [&](xcb_keycode_t code, xcb_keysym_t keysym) {
            return xcb_key_symbols_get_keysym(x->symbols, code, 0) == keysym;
        };
        // Compares the level-0 keysym of four fixed keycodes with the four arrow keysyms. Scan
        // codes are mapped through evdev numbers only if all four match.
        x->evdev_keycodes = has(111, keysym_up) && has(113, keysym_left) &&
                            has(114, keysym_right) && has(116, keysym_down);
        x_ = std::move(x);
        return true;
    }

    // MappingNotify reaches every client; the key map is refreshed when it comes.
    void drain_events() {
        while (auto* event = xcb_poll_for_event(x_->connection)) {
            // The mask strips the bit that marks events sent by another client, so such events are
            // still recognised.
            if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY) {
                xcb_refresh_keyboard_mapping(x_->symbols,
                                             reinterpret_cast<xcb_mapping_notify_event_t*>(event));
            }
            // XCB allocates each polled event, and the caller must free it.
            std::free(event);
        }
    }

    std::optional<xcb_keycode_t> keycode_for_keysym(xcb_keysym_t keysym) {
        // Looks up the keysym at most twice. After a miss, a GetInputFocus round trip makes sure a
        // pending MappingNotify has arrived and been applied before the second lookup.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (auto* codes = xcb_key_symbols_get_keycode(x_->symbols, keysym)) {
                // Only the first keycode of the returned list is used, and the list is freed
                // either way.
                const xcb_keycode_t first = codes[0];
                std::free(codes);
                if (first != XCB_NO_SYMBOL) return first;
            }
            // A mapping change may still be on its way: one round trip brings its notice.
            std::free(xcb_get_input_focus_reply(x_->connection, xcb_get_input_focus(x_->connection),
                                                nullptr));
            drain_events();
        }
        return std::nullopt;
    }

    std::optional<xcb_keycode_t> keycode_for(const KeyboardInjection& key) {
        const bool extended = (key.flags & keyeventf_extendedkey) != 0;
        std::uint32_t virtual_key = key.vk & 0xFFFF;
        // With the scancode flag and an evdev layout, the scan code maps straight to an evdev
        // number plus the offset. Otherwise the scan code is turned back into a virtual key and
        // takes the same keysym path as a virtual-key record.
        if (key.flags & keyeventf_scancode) {
            const platform::ScanCode scan{static_cast<std::uint16_t>(key.scan & 0xFFFF), extended};
            if (x_->evdev_keycodes) {
                const auto evdev = platform::evdev_code_for_scan(scan);
                if (!evdev) return std::nullopt;
                return static_cast<xcb_keycode_t>(*evdev + platform::evdev_keycode_offset);
            }
            const auto owner = platform::virtual_key_for_scan(scan);
            if (!owner) return std::nullopt;
            virtual_key = *owner;
        }
        const auto keysym = platform::keysym_for_virtual_key(virtual_key);
        if (!keysym) return std::nullopt;
        return keycode_for_keysym(*keysym);
    }

    bool press(std::uint8_t button, std::uint32_t& error) {
        return fake(XCB_BUTTON_PRESS, button, 0, 0, error);
    }
    bool release(std::uint8_t button, std::uint32_t& error) {
        return fake(XCB_BUTTON_RELEASE, button, 0, 0, error);
    }

    bool turn(WheelClickAccumulator& axis, std::int32_t delta, std::uint8_t positive,
              std::uint8_t negative, std::uint32_t& error) {
        const auto clicks = axis.add(delta);
        // With zero clicks the loop does not run and nothing is sent. The remainder waits for the
        // next delta.
        const auto button = clicks > 0 ? positive : negative;
        for (std::int32_t i = 0; i < (clicks > 0 ? clicks : -clicks); ++i) {
            // Each click is a press followed by a release. The first failure stops the rest, and
            // clicks already sent stay sent.
            if (!press(button, error) || !release(button, error)) return false;
        }
        return true;
    }

    // One checked request: a refusal is EPROTO, a broken connection ENOTCONN (and reconnects
    // at the next call).
    bool fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y,
              std::uint32_t& error) {
        // x and y only matter for motion, and buttons and keys pass 0. xcb_request_check waits for
        // the server, so each fake input costs one round trip.
        const auto cookie = xcb_test_fake_input_checked(x_->connection, type, detail,
                                                        XCB_CURRENT_TIME, x_->root, x, y, 0);
        if (auto* refused = xcb_request_check(x_->connection, cookie)) {
            std::free(refused);
            // A refusal keeps the connection. Only a broken connection drops it.
            return fail(error, EPROTO);
        }
        if (xcb_connection_has_error(x_->connection)) {
            // Dropping x_ makes the next bind reopen the connection.
            x_.reset();
            return fail(error, ENOTCONN);
        }
        return true;
    }

    InputDesktopBinder binder_;
    std::unique_ptr<XConnection> x_;
    WheelClickAccumulator vertical_;
    WheelClickAccumulator horizontal_;
};

}  // namespace

// Creates the backend without connecting. The first call to any method opens the connection, on
// whichever thread makes that call.
std::unique_ptr<InputInjectionBackend> make_xtest_input_injection_backend(
    InputDesktopBinder binder) {
    return std::make_unique<XtestInputInjectionBackend>(std::move(binder));
}

}  // namespace brenmarlow::client
