/*
 * XPainter owns one xcb connection, the root window of the first screen and a graphics context.
 * All three are set up in the constructor and released when the connection is closed in the
 * destructor. Each drawing or layout call waits for the server, either through sync() or through
 * checked requests and replies. That way a capture made afterwards sees the result, and X errors
 * surface as runtime_error.
 */
#pragma once
// A drawing client of a test's Xvfb: fills rectangles of the root window and changes the screen
// layout through RandR, each call finished on the server before it returns.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/x_display.h"

namespace brenmarlow::client::testing {

class XPainter {
  public:
    explicit XPainter(const std::string& display) {
        // Through the one serialised connect: a painter thread may connect beside a capture.
        connection_ = platform::connect_x_display(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_) != 0) {
            // xcb hands back a connection object even when connecting fails, and it must still be
            // released.
            xcb_disconnect(connection_);
            throw std::runtime_error("cannot connect to " + display);
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        gc_ = xcb_generate_id(connection_);
        // The context is created with no values; fill sets its foreground before each use.
        xcb_create_gc(connection_, gc_, root_, 0, nullptr);
    }
    ~XPainter() { xcb_disconnect(connection_); }
    // Copies are deleted because each copy would disconnect the same connection in its destructor.
    XPainter(const XPainter&) = delete;
    XPainter& operator=(const XPainter&) = delete;

    void fill(int x, int y, int width, int height, std::uint32_t rgb) {
        // rgb is used unchanged as the raw foreground pixel value.
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
        // Coordinates are cut to the 16-bit fields of an X rectangle, so they must fit those
        // ranges.
        const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                   static_cast<std::uint16_t>(width),
                                   static_cast<std::uint16_t>(height)};
        xcb_poly_fill_rectangle(connection_, root_, gc_, 1, &rect);
        sync();
    }

    // Gives the first output a width x height mode, shows it and shrinks the screen to it.
    void switch_screen_mode(std::uint16_t width, std::uint16_t height) {
        auto* resources = xcb_randr_get_screen_resources_reply(
            connection_, xcb_randr_get_screen_resources(connection_, root_), nullptr);
        // std::free of a null reply does nothing, so one branch covers both the missing reply and
        // the empty lists.
        if (resources == nullptr || resources->num_crtcs < 1 || resources->num_outputs < 1) {
            std::free(resources);
            throw std::runtime_error("the display has no RandR output");
        }
        const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_crtcs(resources)[0];
        const xcb_randr_output_t output = xcb_randr_get_screen_resources_outputs(resources)[0];
        // The configuration timestamp goes to RRSetCrtcConfig so that the server refuses the
        // change if the layout changed since it was read.
        const xcb_timestamp_t config_time = resources->config_timestamp;
        std::free(resources);
        const std::string name = std::to_string(width) + "x" + std::to_string(height);
        xcb_randr_mode_info_t info{};
        info.width = width;
        info.height = height;
        // With htotal = width and vtotal = height, this clock gives 60 frames a second; for
        // example, 1024x768 needs 60 * 786432 = 47185920.
        info.dot_clock = 60U * width * height;
        info.htotal = width;
        info.vtotal = height;
        info.name_len = static_cast<std::uint16_t>(name.size());
        auto* mode = xcb_randr_create_mode_reply(
            connection_,
            xcb_randr_create_mode(connection_, root_, info, info.name_len, name.c_str()), nullptr);
        if (mode == nullptr) throw std::runtime_error("RRCreateMode failed");
        const xcb_randr_mode_t mode_id = mode->mode;
        std::free(mode);
        // The mode must be on the output's list before a CRTC can show it there.
        check(xcb_randr_add_output_mode_checked(connection_, output, mode_id), "RRAddOutputMode");
        auto* set = xcb_randr_set_crtc_config_reply(
            connection_,
            xcb_randr_set_crtc_config(connection_, crtc, XCB_CURRENT_TIME, config_time, 0, 0,
                                      mode_id, XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
            nullptr);
        // A missing reply and a status other than success are both failures.
        const bool crtc_set = set != nullptr && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
        std::free(set);
        if (!crtc_set) throw std::runtime_error("RRSetCrtcConfig failed");
        // The CRTC switches first because the screen must always contain the active CRTCs, and
        // only then can the screen shrink; the physical size is given as a quarter of the pixels.
        check(xcb_randr_set_screen_size_checked(connection_, root_, width, height,
                                                static_cast<std::uint32_t>(width / 4),
                                                static_cast<std::uint32_t>(height / 4)),
              "RRSetScreenSize");
    }

    // GetInputFocus needs a reply, and the reply comes only after the server has handled every
    // earlier request of this connection.
    void sync() {
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

  private:
    // xcb_request_check flushes the request and waits, returning any error the server raised for
    // it.
    void check(xcb_void_cookie_t cookie, const char* step) {
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
            const int code = error->error_code;
            std::free(error);
            throw std::runtime_error(std::string(step) + " failed with X error " +
                                     std::to_string(code));
        }
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_gcontext_t gc_ = 0;
};

}  // namespace brenmarlow::client::testing
