/*
 * Captures screen pixels and cursor state from an X server over xcb, behind the same session
 * interface the duplication capture types use. Each thread keeps its own display connection in a
 * thread_local: display_for_capture opens it lazily, and bind_thread_to_input_desktop reopens a
 * broken one and reports any reopen after an earlier connection as a switch. enumerate_monitors
 * asks RandR 1.5 for monitors and falls back to the root window's geometry. capture_gdi_bgra reads
 * a root-window rectangle with GetImage and accepts only tightly packed 32-bit little-endian
 * pixels. ScreenCaptureSession builds the duplication capture objects when asked to, or in
 * automatic mode, and otherwise routes captures to capture_gdi_bgra through the recovery hooks.
 */
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "client/capture/desktop_duplication.h"
#include "client/capture/screen_capture.h"
#include "platform/x_display.h"

namespace brenmarlow::client {
namespace {

// xcb hands back replies allocated with malloc, so the unique_ptr must release them with std::free
// rather than delete.
struct FreeDeleter {
    void operator()(void* pointer) const noexcept { std::free(pointer); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The calling thread's connection to the display, with the extensions it has set up.
struct ThreadDisplay {
    // Null while closed and after a failed open; every X call below goes through this handle.
    xcb_connection_t* connection = nullptr;
    // Root window of the screen the connect call reported, found in open by walking the setup's
    // screen list.
    xcb_window_t root = 0;
    // True only when the server answered with RandR 1.5 or later, the first version that has
    // GetMonitors.
    bool randr_monitors = false;
    // Cursor images come from XFixes; read_cursor_state returns an empty state when this is false.
    bool xfixes = false;
    bool ever_connected = false;  // a later open reaches a display other than the first
    // Steady-clock milliseconds of the last check by bind_thread_to_input_desktop; 0 means the
    // thread has never checked.
    std::uint64_t last_check_ms = 0;

    ThreadDisplay() = default;
    ThreadDisplay(const ThreadDisplay&) = delete;
    ThreadDisplay& operator=(const ThreadDisplay&) = delete;
    ~ThreadDisplay() { disconnect(); }

    // Clears the extension flags so the next open queries them again; root and ever_connected are
    // kept.
    void disconnect() {
        if (connection != nullptr) xcb_disconnect(connection);
        connection = nullptr;
        randr_monitors = false;
        xfixes = false;
    }
    // False both for no connection and for one the xcb library has marked broken.
    bool healthy() const {
        return connection != nullptr && xcb_connection_has_error(connection) == 0;
    }
    // The connection error code; 0 when the connection opened.
    int open() {
        disconnect();
        int screen_number = 0;
        // The result is tested with xcb_connection_has_error and disconnected on failure, so a
        // broken handle is never left in connection.
        connection = platform::connect_x_display(nullptr, &screen_number);
        if (const int error = xcb_connection_has_error(connection); error != 0) {
            xcb_disconnect(connection);
            connection = nullptr;
            return error;
        }
        auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection));
        // Steps the iterator forward screen_number times, stopping early if the server lists fewer
        // screens; for screen 1 it moves one step, past screen 0.
        for (int i = 0; i < screen_number && iterator.rem > 0; ++i) xcb_screen_next(&iterator);
        root = iterator.data->root;
        ever_connected = true;
        // Version 1.5 is what the client asks for; the server replies with the version it actually
        // supports, and a null reply means no RandR.
        Reply<xcb_randr_query_version_reply_t> randr(xcb_randr_query_version_reply(
            connection, xcb_randr_query_version(connection, 1, 5), nullptr));
        randr_monitors = randr && (randr->major_version > 1 ||
                                   (randr->major_version == 1 && randr->minor_version >= 5));
        // Any XFixes reply counts as support; the version the server returns is not compared.
        Reply<xcb_xfixes_query_version_reply_t> fixes(xcb_xfixes_query_version_reply(
            connection, xcb_xfixes_query_version(connection, 4, 0), nullptr));
        xfixes = fixes != nullptr;
        return 0;
    }
};

// Each capturing thread gets its own connection, and the destructor closes it when the thread
// exits.
thread_local ThreadDisplay thread_display;

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// For step "GetGeometry" and code 9 the message reads "screen capture is unavailable: GetGeometry
// failed with X error 9".
[[noreturn]] void throw_x_error(const char* step, int code) {
    throw std::runtime_error(std::string("screen capture is unavailable: ") + step +
                             " failed with X error " + std::to_string(code));
}

// The thread's connection, opened on first use; throws when the display cannot be reached.
ThreadDisplay& display_for_capture() {
    // A connection that exists but is broken is reported rather than reopened here; only an absent
    // connection is opened, and reopening a broken one is left to bind_thread_to_input_desktop.
    if (!thread_display.healthy()) {
        if (thread_display.connection != nullptr) {
            throw_x_error("xcb_connect", xcb_connection_has_error(thread_display.connection));
        }
        if (const int error = thread_display.open(); error != 0)
            throw_x_error("xcb_connect", error);
    }
    return thread_display;
}

}  // namespace

// Unless force is set, checks at most once per 100 ms: with a last check at 5000 ms, a call at
// 5050 ms returns the default binding at once and one at 5100 ms checks again. The last_check_ms
// <= now test keeps the unsigned subtraction from wrapping.
InputDesktopBinding bind_thread_to_input_desktop(bool force) {
    const std::uint64_t now = steady_ms();
    auto& display = thread_display;
    if (!force && display.last_check_ms != 0 && display.last_check_ms <= now &&
        now - display.last_check_ms < 100) {
        return {};
    }
    display.last_check_ms = now;
    // A live connection is left alone; only a broken or absent one is reopened.
    if (display.healthy()) return {};
    // The thread's first successful open reports unchanged; any later reopen reports switched, so
    // the caller rebuilds its capture session.
    const bool reopened = display.ever_connected;
    if (const int error = display.open(); error != 0) {
        return {InputDesktopStatus::failed, static_cast<std::uint32_t>(error)};
    }
    return {reopened ? InputDesktopStatus::switched : InputDesktopStatus::unchanged, 0};
}

// switched gets the rebuild sentence; any other status gets the failure sentence carrying
// binding.error.
std::string input_desktop_failure_text(const InputDesktopBinding& binding) {
    if (binding.status == InputDesktopStatus::switched) {
        return "screen capture input desktop changed; rebuilding the capture session";
    }
    return "screen capture is unavailable: could not open the active input desktop (X error " +
           std::to_string(binding.error) + ")";
}

std::vector<CaptureBounds> enumerate_monitors() {
    // May throw through display_for_capture when the display cannot be reached.
    auto& display = display_for_capture();
    std::vector<CaptureBounds> monitors;
    if (display.randr_monitors) {
        xcb_generic_error_t* error = nullptr;
        // The third argument asks for active monitors only.
        Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
            display.connection, xcb_randr_get_monitors(display.connection, display.root, 1),
            &error));
        // An X error is freed with std::free before throwing, because throw_x_error does not
        // return.
        if (error != nullptr) {
            const int code = error->error_code;
            std::free(error);
            throw_x_error("RRGetMonitors", code);
        }
        // A null reply without an error object leaves the list empty, so the root-geometry
        // fallback below runs.
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                monitors.push_back({it.data->x, it.data->y, it.data->width, it.data->height,
                                    it.data->primary != 0});
            }
        }
    }
    // A server that names no primary monitor (Xvfb, many plain X setups) gets its first one as
    // primary, which is the monitor a user sees as the main one.
    if (!monitors.empty() &&
        std::none_of(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; })) {
        monitors.front().primary = true;
    }
    // Reached when RandR is below 1.5 or reported no monitors: the whole root window becomes one
    // primary monitor at the origin.
    if (monitors.empty()) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(
            display.connection, xcb_get_geometry(display.connection, display.root), &error));
        if (!geometry) {
            // Code 0 is reported when the failure came with no error object.
            const int code = error != nullptr ? error->error_code : 0;
            std::free(error);
            throw_x_error("GetGeometry", code);
        }
        monitors.push_back({0, 0, geometry->width, geometry->height, true});
    }
    return monitors;
}

// Rejects empty rectangles and any whose 4-byte-per-pixel buffer would reach 0xFFFFFFFF bytes;
// 1920 x 1080 needs 8,294,400 bytes and passes.
void check_gdi_capture_size(const CaptureBounds& bounds) {
    if (bounds.width < 1 || bounds.height < 1) {
        throw std::runtime_error("screen capture is unavailable: selected monitor has no pixels");
    }
    if (bounds.width >= 0x40000000 ||
        static_cast<std::uint64_t>(bounds.width) * 4 * static_cast<std::uint64_t>(bounds.height) >=
            0xFFFFFFFFULL) {
        throw std::runtime_error("screen bitmap is too large to encode");
    }
}

BgraFrame capture_gdi_bgra(const CaptureBounds& bounds, std::vector<std::uint8_t> storage) {
    check_gdi_capture_size(bounds);
    // GetImage takes signed 16-bit x and y and unsigned 16-bit sizes, so the range is checked
    // before the casts below; x = 40000 is refused rather than cast.
    constexpr std::int32_t coordinate_max = std::numeric_limits<std::int16_t>::max();
    constexpr std::int32_t size_max = std::numeric_limits<std::uint16_t>::max();
    if (bounds.x < -coordinate_max - 1 || bounds.x > coordinate_max ||
        bounds.y < -coordinate_max - 1 || bounds.y > coordinate_max || bounds.width > size_max ||
        bounds.height > size_max) {
        throw std::runtime_error(
            "screen capture is unavailable: the selected rectangle exceeds the X coordinate range");
    }
    auto& display = display_for_capture();
    xcb_generic_error_t* error = nullptr;
    // Z-pixmap format with all planes (~0U) returns whole pixels packed row after row.
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        display.connection,
        xcb_get_image(display.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, display.root,
                      static_cast<std::int16_t>(bounds.x), static_cast<std::int16_t>(bounds.y),
                      static_cast<std::uint16_t>(bounds.width),
                      static_cast<std::uint16_t>(bounds.height), ~0U),
        &error));
    if (!image) {
        // Without an error object, the connection's own error code is reported.
        const int code =
            error != nullptr ? error->error_code : xcb_connection_has_error(display.connection);
        std::free(error);
        throw_x_error("xcb_get_image", code);
    }
    const xcb_setup_t* setup = xcb_get_setup(display.connection);
    const std::size_t row_bytes = static_cast<std::size_t>(bounds.width) * 4;
    const std::size_t byte_count = row_bytes * static_cast<std::size_t>(bounds.height);
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
    // Depth 24 or 32, LSB-first byte order and an exact byte count together mean tightly packed
    // 4-byte rows: a 100 x 2 rectangle must return exactly 800 bytes.
    if ((image->depth != 24 && image->depth != 32) ||
        setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || length != byte_count) {
        throw std::runtime_error(
            "screen capture is unavailable: the display's pixel format is not 32-bit BGRX (depth " +
            std::to_string(image->depth) + ")");
    }
    BgraFrame frame;
    frame.bounds = bounds;
    frame.stride = static_cast<std::uint32_t>(row_bytes);
    const std::uint8_t* data = xcb_get_image_data(image.get());
    // Copying into the caller's vector lets its capacity be reused from frame to frame; the vector
    // then moves into the frame.
    storage.assign(data, data + byte_count);
    frame.pixels = std::move(storage);
    return frame;
}

// Never throws: every failure, including an unreachable display, becomes the default state.
CursorState read_cursor_state() {
    try {
        // Reopens a connection that broke, at most once per 100 ms.
        (void)bind_thread_to_input_desktop(false);
        auto& display = display_for_capture();
        if (!display.xfixes) return {};
        Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(xcb_xfixes_get_cursor_image_reply(
            display.connection, xcb_xfixes_get_cursor_image(display.connection), nullptr));
        if (!cursor || cursor->width == 0 || cursor->height == 0) return {};
        const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
        const auto pixel_count =
            static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(cursor.get()));
        bool any_opaque = false;
        // The top byte of each ARGB pixel is alpha; the scan stops at the first nonzero one, and a
        // fully transparent cursor is treated as hidden.
        for (std::size_t i = 0; i < pixel_count && !any_opaque; ++i)
            any_opaque = (argb[i] >> 24) != 0;
        if (!any_opaque) return {};
        // The position is the cursor's screen position as XFixes reports it, followed by the
        // hotspot and the image size.
        return {true,         cursor->x,     cursor->y,     cursor->xhot,
                cursor->yhot, cursor->width, cursor->height};
    } catch (const std::exception&) {
        return {};
    }
}

CursorPlacement locate_cursor_in_capture(const CaptureBounds& bounds) {
    // A failed cursor read reaches place_cursor as the default state.
    return place_cursor(read_cursor_state(), bounds);
}

// active starts as gdi and becomes desktop_duplication only after the duplication objects are
// built; single and all are never both set, and which one is set follows the selection mode.
struct ScreenCaptureSession::Impl {
    CaptureBackend requested = CaptureBackend::automatic;
    CaptureBackend active = CaptureBackend::gdi;
    CaptureMonitorSelection selection;
    std::vector<CaptureBounds> monitors;
    CaptureBounds bounds;
    std::unique_ptr<DesktopDuplicationCapture> single;
    std::unique_ptr<MultiOutputDuplicationCapture> all;
    // Passed negated to the recovery routine as "no frame yet", and set once any frame comes back.
    bool frame_delivered = false;
    // The outputs the duplication matches its rectangle against: the injected monitor list
    // when there is one, else the display's own.
    DuplicationOutputLookup outputs;

    // Both objects are reset first, so a throwing constructor leaves neither one set.
    void initialize_desktop_duplication() {
        single.reset();
        all.reset();
        if (selection.mode == CaptureMonitorMode::all) {
            all = std::make_unique<MultiOutputDuplicationCapture>(monitors, outputs);
        } else {
            single = std::make_unique<DesktopDuplicationCapture>(bounds, outputs);
        }
    }
    void release_desktop_duplication() {
        single.reset();
        all.reset();
    }
};

ScreenCaptureSession::ScreenCaptureSession(CaptureMonitorSelection selection,
                                           CaptureBackend requested, MonitorEnumerator monitors)
    : impl_(std::make_unique<Impl>()) {
    impl_->requested = requested;
    impl_->selection = selection;
    // An injected enumerator replaces the X query entirely.
    impl_->monitors = monitors ? monitors() : enumerate_monitors();
    impl_->bounds = select_capture_bounds(impl_->monitors, selection);
    if (monitors) {
        // The lambda holds its own copy of the list and pairs each monitor with the value 1.
        impl_->outputs = [list = impl_->monitors] {
            std::vector<DuplicationOutput> outputs;
            for (const auto& monitor : list) outputs.push_back({monitor, 1});
            return outputs;
        };
    }
    // An explicit duplication request lets constructor exceptions escape the session constructor;
    // automatic catches them. A gdi request builds nothing.
    if (requested == CaptureBackend::desktop_duplication) {
        impl_->initialize_desktop_duplication();
        impl_->active = CaptureBackend::desktop_duplication;
    } else if (requested == CaptureBackend::automatic) {
        try {
            impl_->initialize_desktop_duplication();
            impl_->active = CaptureBackend::desktop_duplication;
        } catch (const std::exception&) {
            impl_->release_desktop_duplication();  // the plain path serves this session
        }
    }
}

ScreenCaptureSession::~ScreenCaptureSession() = default;

// The hooks capture impl and storage by reference and live only for this call; storage is moved
// only if the gdi hook actually runs.
std::optional<BgraFrame> ScreenCaptureSession::capture_bgra(std::vector<std::uint8_t> storage) {
    auto& impl = *impl_;
    DuplicationRecoveryHooks hooks;
    hooks.capture = [&impl] {
        if (impl.all) return impl.all->capture_bgra();
        if (impl.single) return impl.single->capture_bgra();
        throw std::runtime_error(
            "screen capture is unavailable: Desktop Duplication is not initialized");
    };
    hooks.reinitialise = [&impl] { impl.initialize_desktop_duplication(); };
    hooks.gdi_capture = [&impl, &storage] {
        return capture_gdi_bgra(impl.bounds, std::move(storage));
    };
    hooks.release = [&impl] { impl.release_desktop_duplication(); };
    auto frame =
        capture_bgra_with_recovery(impl.requested, impl.active, !impl.frame_delivered, hooks);
    // Stays true from then on; nothing here resets it.
    if (frame) impl.frame_delivered = true;
    return frame;
}

BgraFrame ScreenCaptureSession::snapshot_bgra(std::vector<std::uint8_t> storage) {
    try {
        // On these duplication paths the caller's storage is not used.
        if (impl_->all) return impl_->all->snapshot_bgra();
        if (impl_->single) return impl_->single->snapshot_bgra();
    } catch (const std::exception&) {
        // A full pool or a lost duplication: the plain capture still answers, and the next
        // capture_bgra meets the failure itself.
    }
    return capture_gdi_bgra(impl_->bounds, std::move(storage));
}

// Without duplication there is no change signal, so this returns true at once and the caller
// captures on every pass.
bool ScreenCaptureSession::wait_for_change(std::chrono::milliseconds limit) {
    if (impl_->all) return impl_->all->wait_for_change(limit);
    if (impl_->single) return impl_->single->wait_for_change(limit);
    return true;
}

// True exactly when a duplication object exists, matching wait_for_change's blocking behaviour.
bool ScreenCaptureSession::tells_changes() const {
    return impl_->all != nullptr || impl_->single != nullptr;
}

CaptureBackend ScreenCaptureSession::requested_backend() const { return impl_->requested; }
CaptureBackend ScreenCaptureSession::active_backend() const { return impl_->active; }
const CaptureMonitorSelection& ScreenCaptureSession::selection() const { return impl_->selection; }
const CaptureBounds& ScreenCaptureSession::selected_bounds() const { return impl_->bounds; }
bool ScreenCaptureSession::frame_delivered() const { return impl_->frame_delivered; }
void ScreenCaptureSession::mark_frame_delivered() { impl_->frame_delivered = true; }

}  // namespace brenmarlow::client
