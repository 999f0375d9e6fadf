#include <poll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "client/capture/desktop_duplication.h"
#include "platform/x_display.h"

namespace brenmarlow::client {
namespace {

struct FreeDeleter {
    void operator()(void* pointer) const noexcept { std::free(pointer); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

constexpr std::uint8_t x_bad_match = 8;

[[noreturn]] void throw_setup_error(const std::string& what) {
    throw std::runtime_error("screen capture is unavailable: " + what);
}

std::string x_failure(const char* step, int code) {
    return std::string("screen capture is unavailable: ") + step + " failed with X error " +
           std::to_string(code);
}

// The part of a damaged rectangle inside the captured area, in frame coordinates; width 0: none.
CaptureBounds clip_to_frame(const xcb_rectangle_t& damaged, const CaptureBounds& area) {
    const std::int64_t left = std::max<std::int64_t>(damaged.x, area.x);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{damaged.x} + damaged.width,
                                                      std::int64_t{area.x} + area.width);
    const std::int64_t top = std::max<std::int64_t>(damaged.y, area.y);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{damaged.y} + damaged.height,
                                                       std::int64_t{area.y} + area.height);
    if (left >= right || top >= bottom) return {};
    return {static_cast<std::int32_t>(left - area.x), static_cast<std::int32_t>(top - area.y),
            static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)};
}

// Each capture gets its own number, so that grab numbers of two captures never mix.
std::uint64_t next_capture_number() {
    static std::atomic<std::uint64_t> captures{0};
    return captures.fetch_add(1) + 1;
}

// How many grabs' changes are kept for buffers that hold an older picture.
constexpr std::uint64_t history_limit = 16;

// Beyond this many rectangles a frame's changes are kept as their bounding box.
constexpr std::size_t change_rect_limit = 64;

void add_change(std::vector<CaptureBounds>& changes, const CaptureBounds& rect) {
    if (rect.width <= 0 || rect.height <= 0) return;
    changes.push_back(rect);
    if (changes.size() <= change_rect_limit) return;
    std::int32_t left = changes[0].x;
    std::int32_t top = changes[0].y;
    std::int32_t right = changes[0].x + changes[0].width;
    std::int32_t bottom = changes[0].y + changes[0].height;
    for (const auto& change : changes) {
        left = std::min(left, change.x);
        top = std::min(top, change.y);
        right = std::max(right, change.x + change.width);
        bottom = std::max(bottom, change.y + change.height);
    }
    changes.assign(1, CaptureBounds{left, top, right - left, bottom - top});
}

bool intersects(const xcb_rectangle_t& area, const CaptureBounds& bounds) {
    const std::int64_t left = std::max<std::int64_t>(area.x, bounds.x);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{area.x} + area.width,
                                                      std::int64_t{bounds.x} + bounds.width);
    const std::int64_t top = std::max<std::int64_t>(area.y, bounds.y);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{area.y} + area.height,
                                                       std::int64_t{bounds.y} + bounds.height);
    return left < right && top < bottom;
}

// One shared-memory segment that the server writes grabs into. The mapping is ours alone to
// undo, so it outlives the connection the segment was attached on: the server drops its side
// when that connection closes.
struct ShmBuffer {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    xcb_shm_seg_t segment = 0;
    bool sysv = false;
    // Set while any frame shares the buffer. Cleared with release order when the last one goes,
    // so that the capture thread's acquire load sees every read of it finished before the server
    // writes the next grab.
    std::atomic<bool> in_use{false};
    // The grab whose picture the buffer holds (0: none known); used by the capture thread only.
    std::uint64_t holds = 0;

    ShmBuffer() = default;
    ShmBuffer(const ShmBuffer&) = delete;
    ShmBuffer& operator=(const ShmBuffer&) = delete;
    ~ShmBuffer() {
        if (data == nullptr) return;
        if (sysv) {
            ::shmdt(data);
        } else {
            ::munmap(data, size);
        }
    }
};

// A segment the server has attached, or nullptr with the X error code when it refused.
std::shared_ptr<ShmBuffer> attach_memfd_buffer(xcb_connection_t* connection, std::size_t size,
                                               int& x_error) {
    const int fd = ::memfd_create("brenmarlow-capture", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    auto buffer = std::make_shared<ShmBuffer>();
    buffer->data = static_cast<std::uint8_t*>(mapping);
    buffer->size = size;
    buffer->segment = xcb_generate_id(connection);
    // Attached writable: a read-only segment makes the server refuse to write the grab into it
    // and the captures come back as zeros. xcb closes fd once it is sent.
    Reply<xcb_generic_error_t> error(xcb_request_check(
        connection, xcb_shm_attach_fd_checked(connection, buffer->segment, fd, 0)));
    if (error) {
        x_error = error->error_code;
        return nullptr;
    }
    return buffer;
}

std::shared_ptr<ShmBuffer> attach_sysv_buffer(xcb_connection_t* connection, std::size_t size,
                                              int& x_error) {
    // Owner-only, and removed as soon as the server holds it, so no other process can attach
    // and nothing is left behind when either side dies.
    const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* mapping = ::shmat(id, nullptr, 0);
    if (mapping == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    auto buffer = std::make_shared<ShmBuffer>();
    buffer->data = static_cast<std::uint8_t*>(mapping);
    buffer->size = size;
    buffer->sysv = true;
    buffer->segment = xcb_generate_id(connection);
    Reply<xcb_generic_error_t> error(xcb_request_check(
        connection,
        xcb_shm_attach_checked(connection, buffer->segment, static_cast<std::uint32_t>(id), 0)));
    ::shmctl(id, IPC_RMID, nullptr);
    if (error) {
        x_error = error->error_code;
        return nullptr;
    }
    return buffer;
}

// The display's RandR monitors with the rotation of the CRTC behind each one's first output;
// the root window as one upright output without RandR 1.5.
std::vector<DuplicationOutput> randr_outputs(xcb_connection_t* connection, xcb_window_t root,
                                             bool randr_monitors) {
    std::vector<DuplicationOutput> outputs;
    if (randr_monitors) {
        Reply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(
            connection, xcb_randr_get_monitors(connection, root, 1), nullptr));
        if (monitors) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                DuplicationOutput output;
                output.bounds = {it.data->x, it.data->y, it.data->width, it.data->height,
                                 it.data->primary != 0};
                if (xcb_randr_monitor_info_outputs_length(it.data) > 0) {
                    const xcb_randr_output_t first = xcb_randr_monitor_info_outputs(it.data)[0];
                    Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
                        connection, xcb_randr_get_output_info(connection, first, XCB_CURRENT_TIME),
                        nullptr));
                    if (info && info->crtc != XCB_NONE) {
                        Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
                            connection,
                            xcb_randr_get_crtc_info(connection, info->crtc, XCB_CURRENT_TIME),
                            nullptr));
                        if (crtc) output.rotation = crtc->rotation;
                    }
                }
                outputs.push_back(output);
            }
        }
    }
    if (outputs.empty()) {
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, root), nullptr));
        if (geometry) outputs.push_back({{0, 0, geometry->width, geometry->height, true}, 1});
    }
    return outputs;
}

}  // namespace

struct DesktopDuplicationCapture::Impl {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    CaptureBounds area;
    std::vector<CaptureBounds> monitors;  // damage counts only inside these
    std::vector<CaptureBounds> gaps;      // zeroed in every frame
    std::size_t frame_bytes = 0;
    xcb_damage_damage_t damage = 0;
    std::uint8_t damage_event = 0;
    std::uint8_t randr_event = 0;
    bool randr = false;
    bool memfd = false;
    // The first acquisition after set-up delivers whatever the screen shows.
    bool pending = true;
    // Damage events sent before the server handled this request were covered by the last grab.
    std::uint32_t grab_sequence = 0;
    bool grabbed_once = false;
    // What changed since the last grab (frame coordinates), and what changed before the last
    // grab's image request but was read only after it (the last grab's image shows it).
    std::vector<CaptureBounds> changes;
    std::vector<CaptureBounds> late_changes;
    std::uint32_t image_sequence = 0;  // the last grab's image request
    bool everything_changed = true;    // no grab yet, or a grab that failed
    const std::uint64_t capture_number = next_capture_number();
    std::uint64_t grabs = 0;
    // The changes of the last grabs by number: a buffer that holds an older grab's picture then
    // fetches only what changed since, through the scratch segment.
    std::map<std::uint64_t, std::vector<CaptureBounds>> history;
    std::shared_ptr<ShmBuffer> scratch;
    std::string lost;  // why the duplication is lost, once it is
    std::vector<std::shared_ptr<ShmBuffer>> pool;
    std::size_t next_index = 0;
    std::function<void()> grab_hook;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (connection == nullptr) return;
        if (xcb_connection_has_error(connection) == 0) {
            if (damage != 0) xcb_damage_destroy(connection, damage);
            for (const auto& buffer : pool) xcb_shm_detach(connection, buffer->segment);
            xcb_flush(connection);
        }
        xcb_disconnect(connection);
    }

    void set_up(const CaptureBounds& grab_area, const std::vector<CaptureBounds>& screens,
                const DuplicationOutputLookup& lookup);
    void handle(const xcb_generic_event_t& event);
    void drain_events();
    // True once damage is pending or the duplication is lost, false when limit ran out first.
    bool damage_within(std::chrono::nanoseconds limit);
    void wait_for_damage();
    std::shared_ptr<ShmBuffer> take_buffer();
    std::shared_ptr<ShmBuffer> attach_buffer();
    std::optional<std::vector<CaptureBounds>> parts_missing_from(
        const ShmBuffer& buffer, const std::vector<CaptureBounds>& current) const;
    bool fetch_parts(ShmBuffer& target, const std::vector<CaptureBounds>& parts);
    BgraFrame grab(bool consume_damage);
    BgraFrame grab_whole(std::shared_ptr<ShmBuffer> buffer, bool consume_damage, bool was_pending,
                         std::vector<CaptureBounds> frame_changes, bool frame_everything);
    BgraFrame finish_grab(std::shared_ptr<ShmBuffer> buffer, bool consume_damage, bool partial,
                          std::vector<CaptureBounds> frame_changes, bool frame_everything);
};

void DesktopDuplicationCapture::Impl::set_up(const CaptureBounds& grab_area,
                                             const std::vector<CaptureBounds>& screens,
                                             const DuplicationOutputLookup& lookup) {
    area = grab_area;
    monitors = screens;
    if (area.width < 1 || area.height < 1) throw_setup_error("selected monitor has no pixels");
    constexpr std::int32_t coordinate_max = std::numeric_limits<std::int16_t>::max();
    constexpr std::int32_t size_max = std::numeric_limits<std::uint16_t>::max();
    if (area.x < -coordinate_max - 1 || area.x > coordinate_max || area.y < -coordinate_max - 1 ||
        area.y > coordinate_max || area.width > size_max || area.height > size_max) {
        throw_setup_error("the selected rectangle exceeds the X coordinate range");
    }
    frame_bytes = static_cast<std::size_t>(area.width) * 4 * static_cast<std::size_t>(area.height);
    gaps = uncovered_areas(area, monitors);

    int screen_number = 0;
    connection = platform::connect_x_display(nullptr, &screen_number);
    if (const int error = xcb_connection_has_error(connection); error != 0) {
        throw std::runtime_error(x_failure("xcb_connect", error));
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    auto screen_it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screen_it.rem > 0; ++i) xcb_screen_next(&screen_it);
    root = screen_it.data->root;

    // The version queries go out together and are answered in one round trip.
    const auto* shm_data = xcb_get_extension_data(connection, &xcb_shm_id);
    const auto* damage_data = xcb_get_extension_data(connection, &xcb_damage_id);
    const auto* randr_data = xcb_get_extension_data(connection, &xcb_randr_id);
    const bool has_shm = shm_data != nullptr && shm_data->present != 0;
    const bool has_damage = damage_data != nullptr && damage_data->present != 0;
    randr = randr_data != nullptr && randr_data->present != 0;
    const auto shm_cookie =
        has_shm ? xcb_shm_query_version(connection) : xcb_shm_query_version_cookie_t{};
    // DAMAGE regions come from XFixes, whose version the server wants negotiated first.
    const auto fixes_cookie = xcb_xfixes_query_version(connection, 2, 0);
    const auto damage_cookie = has_damage ? xcb_damage_query_version(connection, 1, 1)
                                          : xcb_damage_query_version_cookie_t{};
    const auto randr_cookie =
        randr ? xcb_randr_query_version(connection, 1, 5) : xcb_randr_query_version_cookie_t{};
    Reply<xcb_shm_query_version_reply_t> shm_version(
        has_shm ? xcb_shm_query_version_reply(connection, shm_cookie, nullptr) : nullptr);
    Reply<xcb_xfixes_query_version_reply_t> fixes_version(
        xcb_xfixes_query_version_reply(connection, fixes_cookie, nullptr));
    Reply<xcb_damage_query_version_reply_t> damage_version(
        has_damage ? xcb_damage_query_version_reply(connection, damage_cookie, nullptr) : nullptr);
    Reply<xcb_randr_query_version_reply_t> randr_version(
        randr ? xcb_randr_query_version_reply(connection, randr_cookie, nullptr) : nullptr);
    const bool randr_monitors =
        randr_version && (randr_version->major_version > 1 ||
                          (randr_version->major_version == 1 && randr_version->minor_version >= 5));

    const std::vector<DuplicationOutput> outputs =
        lookup ? lookup() : randr_outputs(connection, root, randr_monitors);
    for (const auto& monitor : monitors) {
        const auto match = std::find_if(outputs.begin(), outputs.end(), [&](const auto& output) {
            return output.bounds.x == monitor.x && output.bounds.y == monitor.y &&
                   output.bounds.width == monitor.width && output.bounds.height == monitor.height;
        });
        if (match == outputs.end()) {
            throw_setup_error("Desktop Duplication output not found for selected monitor");
        }
        if (match->rotation != XCB_RANDR_ROTATION_ROTATE_0) {
            throw_setup_error("Desktop Duplication rotated outputs are not supported yet");
        }
    }

    if (!shm_version) throw_setup_error("the display has no MIT-SHM extension");
    if (!fixes_version || !damage_version) throw_setup_error("the display has no DAMAGE extension");
    memfd = shm_version->major_version > 1 ||
            (shm_version->major_version == 1 && shm_version->minor_version >= 2);
    if (screen_it.data->root_depth != 24 && screen_it.data->root_depth != 32) {
        throw_setup_error("the display's pixel format is not 32-bit BGRX (depth " +
                          std::to_string(screen_it.data->root_depth) + ")");
    }
    bool thirty_two_bits = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == screen_it.data->root_depth) {
            thirty_two_bits = it.data->bits_per_pixel == 32;
        }
    }
    if (!thirty_two_bits || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        throw_setup_error("the display's pixel format is not 32-bit BGRX");
    }

    damage_event = damage_data->first_event;
    damage = xcb_generate_id(connection);
    Reply<xcb_generic_error_t> damage_error(xcb_request_check(
        connection, xcb_damage_create_checked(connection, damage, root,
                                              XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES)));
    if (damage_error) {
        damage = 0;
        throw std::runtime_error(x_failure("DamageCreate", damage_error->error_code));
    }
    if (randr) {
        randr_event = randr_data->first_event;
        xcb_randr_select_input(connection, root,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    xcb_flush(connection);
}

void DesktopDuplicationCapture::Impl::handle(const xcb_generic_event_t& event) {
    const auto type = static_cast<std::uint8_t>(event.response_type & 0x7F);
    if (type == static_cast<std::uint8_t>(damage_event + XCB_DAMAGE_NOTIFY)) {
        // Sequence numbers wrap; the difference read as signed orders them.
        const auto& notify = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
        const CaptureBounds change = clip_to_frame(notify.area, area);
        // Drawn before the image request was handled: in the last grab's image, so one of the
        // changes it shows. Drawn after the subtract: damage for the next grab (both, between).
        if (grabbed_once && static_cast<std::int32_t>(event.full_sequence - image_sequence) < 0) {
            add_change(late_changes, change);
        }
        if (grabbed_once && static_cast<std::int32_t>(event.full_sequence - grab_sequence) < 0) {
            return;
        }
        add_change(changes, change);
        for (const auto& monitor : monitors) {
            if (intersects(notify.area, monitor)) pending = true;
        }
    } else if (randr &&
               (type == static_cast<std::uint8_t>(randr_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY) ||
                type == static_cast<std::uint8_t>(randr_event + XCB_RANDR_NOTIFY))) {
        if (lost.empty()) lost = "screen capture is unavailable: the screen configuration changed";
    }
}

void DesktopDuplicationCapture::Impl::drain_events() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        handle(*event);
        std::free(event);
    }
    if (const int error = xcb_connection_has_error(connection); error != 0 && lost.empty()) {
        lost = x_failure("the X connection", error);
    }
}

bool DesktopDuplicationCapture::Impl::damage_within(std::chrono::nanoseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    drain_events();
    while (!pending && lost.empty()) {
        xcb_flush(connection);
        const auto now = Clock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                               static_cast<long>(left.count() % 1000000000)};
        pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
        (void)::ppoll(&readable, 1, &timeout, nullptr);
        drain_events();
    }
    return pending || !lost.empty();
}

void DesktopDuplicationCapture::Impl::wait_for_damage() {
    damage_within(std::chrono::milliseconds(duplication_wait_ms));
    if (!lost.empty()) throw DesktopDuplicationError(lost, DesktopDuplicationFailure::access_lost);
    if (!pending) {
        throw DesktopDuplicationError("screen capture: no damage within 16 ms",
                                      DesktopDuplicationFailure::wait_timeout);
    }
}

std::shared_ptr<ShmBuffer> DesktopDuplicationCapture::Impl::take_buffer() {
    for (std::size_t i = 0; i < pool.size(); ++i) {
        const std::size_t index = (next_index + i) % pool.size();
        if (!pool[index]->in_use.load(std::memory_order_acquire)) {
            next_index = (index + 1) % pool.size();
            return pool[index];
        }
    }
    if (pool.size() >= duplication_pool_limit) return nullptr;
    auto buffer = attach_buffer();
    pool.push_back(buffer);
    next_index = pool.size() % duplication_pool_limit;
    return buffer;
}

std::shared_ptr<ShmBuffer> DesktopDuplicationCapture::Impl::attach_buffer() {
    int x_error = 0;
    std::shared_ptr<ShmBuffer> buffer;
    if (memfd) {
        buffer = attach_memfd_buffer(connection, frame_bytes, x_error);
        // A server that cannot take descriptors (a remote one, say) still takes SysV segments.
        if (!buffer) memfd = false;
    }
    if (!buffer) buffer = attach_sysv_buffer(connection, frame_bytes, x_error);
    if (!buffer) {
        throw DesktopDuplicationError(x_failure("ShmAttach", x_error),
                                      DesktopDuplicationFailure::other, x_error);
    }
    return buffer;
}

// What a buffer lacks to show the next grab: the changes of every grab after the one it holds,
// and the current ones. None when that is unknown or more than half the picture.
std::optional<std::vector<CaptureBounds>> DesktopDuplicationCapture::Impl::parts_missing_from(
    const ShmBuffer& buffer, const std::vector<CaptureBounds>& current) const {
    if (buffer.holds == 0 || buffer.holds > grabs) return std::nullopt;
    std::vector<CaptureBounds> parts;
    for (std::uint64_t number = buffer.holds + 1; number <= grabs; ++number) {
        const auto found = history.find(number);
        if (found == history.end()) return std::nullopt;
        for (const auto& part : found->second) add_change(parts, part);
    }
    for (const auto& part : current) add_change(parts, part);
    std::uint64_t pixels = 0;
    for (const auto& part : parts) {
        pixels += static_cast<std::uint64_t>(part.width) * static_cast<std::uint64_t>(part.height);
    }
    if (pixels * 2 >
        static_cast<std::uint64_t>(area.width) * static_cast<std::uint64_t>(area.height)) {
        return std::nullopt;
    }
    return parts;
}

// Grabs each part into the scratch segment, one after the other, and copies it into place.
bool DesktopDuplicationCapture::Impl::fetch_parts(ShmBuffer& target,
                                                  const std::vector<CaptureBounds>& parts) {
    if (parts.empty()) return true;
    if (!scratch) {
        try {
            scratch = attach_buffer();
        } catch (const DesktopDuplicationError&) {
            return false;
        }
    }
    std::size_t total = 0;
    for (const auto& part : parts) {
        total += static_cast<std::size_t>(part.width) * 4 * static_cast<std::size_t>(part.height);
    }
    if (total > scratch->size) return false;  // the whole picture is cheaper anyway
    std::vector<std::pair<xcb_shm_get_image_cookie_t, std::size_t>> requests;
    std::size_t offset = 0;
    for (const auto& part : parts) {
        requests.emplace_back(
            xcb_shm_get_image(
                connection, root, static_cast<std::int16_t>(area.x + part.x),
                static_cast<std::int16_t>(area.y + part.y), static_cast<std::uint16_t>(part.width),
                static_cast<std::uint16_t>(part.height), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP,
                scratch->segment, static_cast<std::uint32_t>(offset)),
            offset);
        offset += static_cast<std::size_t>(part.width) * 4 * static_cast<std::size_t>(part.height);
    }
    image_sequence = requests.back().first.sequence;
    bool complete = true;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        xcb_generic_error_t* raw_error = nullptr;
        Reply<xcb_shm_get_image_reply_t> image(
            xcb_shm_get_image_reply(connection, requests[i].first, &raw_error));
        Reply<xcb_generic_error_t> error(raw_error);
        const std::size_t bytes = static_cast<std::size_t>(parts[i].width) * 4 *
                                  static_cast<std::size_t>(parts[i].height);
        if (!image || image->size != bytes) complete = false;
    }
    if (!complete) return false;
    const std::size_t stride = static_cast<std::size_t>(area.width) * 4;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = parts[i];
        const std::size_t row_bytes = static_cast<std::size_t>(part.width) * 4;
        for (std::int32_t row = 0; row < part.height; ++row) {
            std::memcpy(
                target.data + static_cast<std::size_t>(part.y + row) * stride +
                    static_cast<std::size_t>(part.x) * 4,
                scratch->data + requests[i].second + static_cast<std::size_t>(row) * row_bytes,
                row_bytes);
        }
    }
    return true;
}

BgraFrame DesktopDuplicationCapture::Impl::grab(bool consume_damage) {
    if (!lost.empty()) throw DesktopDuplicationError(lost, DesktopDuplicationFailure::access_lost);
    if (consume_damage) wait_for_damage();
    auto buffer = take_buffer();
    if (!buffer) {
        throw DesktopDuplicationError("screen capture: every capture buffer is still in use",
                                      DesktopDuplicationFailure::wait_timeout);
    }
    // A snapshot leaves the damage as it was, so that a change it happened to show still
    // delivers a frame of its own.
    const bool was_pending = pending;
    std::vector<CaptureBounds> frame_changes;
    bool frame_everything = false;
    if (consume_damage) {
        frame_changes = std::move(changes);
        changes.clear();
        late_changes.clear();
        frame_everything = everything_changed;
        everything_changed = false;
        // The subtract goes first and the grab's reply answers both: whatever is drawn after the
        // server handled the subtract raises new damage and is caught next time.
        const xcb_void_cookie_t subtract =
            xcb_damage_subtract(connection, damage, XCB_NONE, XCB_NONE);
        grab_sequence = subtract.sequence;
        grabbed_once = true;
        pending = false;
    }
    if (grab_hook) {
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        grab_hook();
    }
    // A buffer that holds a recent grab's picture takes only what changed since.
    std::optional<std::vector<CaptureBounds>> parts;
    if (consume_damage && !frame_everything) parts = parts_missing_from(*buffer, frame_changes);
    buffer->holds = 0;
    if (parts && !fetch_parts(*buffer, *parts)) parts.reset();
    if (!parts) {
        return grab_whole(std::move(buffer), consume_damage, was_pending, std::move(frame_changes),
                          frame_everything);
    }
    return finish_grab(std::move(buffer), consume_damage, true, std::move(frame_changes),
                       frame_everything);
}

BgraFrame DesktopDuplicationCapture::Impl::grab_whole(std::shared_ptr<ShmBuffer> buffer,
                                                      bool consume_damage, bool was_pending,
                                                      std::vector<CaptureBounds> frame_changes,
                                                      bool frame_everything) {
    xcb_generic_error_t* raw_error = nullptr;
    const xcb_shm_get_image_cookie_t request = xcb_shm_get_image(
        connection, root, static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
        static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height), ~0U,
        XCB_IMAGE_FORMAT_Z_PIXMAP, buffer->segment, 0);
    if (consume_damage) image_sequence = request.sequence;
    Reply<xcb_shm_get_image_reply_t> image(
        xcb_shm_get_image_reply(connection, request, &raw_error));
    Reply<xcb_generic_error_t> error(raw_error);
    // Nothing was delivered: the damage stands for the next grab.
    const auto keep_damage = [&] {
        pending = consume_damage || was_pending;
        everything_changed = everything_changed || consume_damage;
    };
    if (!image) {
        keep_damage();
        drain_events();
        if (!lost.empty()) {
            throw DesktopDuplicationError(lost, DesktopDuplicationFailure::access_lost);
        }
        const int code = error ? error->error_code : 0;
        // The rectangle no longer fits the screen: its size changed under the capture.
        if (code == x_bad_match) {
            throw DesktopDuplicationError(
                "screen capture is unavailable: the screen no longer holds the captured rectangle",
                DesktopDuplicationFailure::access_lost, code);
        }
        throw DesktopDuplicationError(x_failure("xcb_shm_get_image", code),
                                      DesktopDuplicationFailure::other, code);
    }
    if (image->size != frame_bytes) {
        keep_damage();
        throw DesktopDuplicationError(
            "screen capture is unavailable: the grabbed image does not match the selected monitor",
            DesktopDuplicationFailure::access_lost);
    }
    return finish_grab(std::move(buffer), consume_damage, false, std::move(frame_changes),
                       frame_everything);
}

BgraFrame DesktopDuplicationCapture::Impl::finish_grab(std::shared_ptr<ShmBuffer> buffer,
                                                       bool consume_damage, bool partial,
                                                       std::vector<CaptureBounds> frame_changes,
                                                       bool frame_everything) {
    if (consume_damage) {
        // The reply came after every event sent before the image request: their damage is in
        // this image (or, for parts fetched before it, is fetched now), so it belongs to this
        // frame's changes.
        drain_events();
        if (partial && !late_changes.empty() && !fetch_parts(*buffer, late_changes)) {
            // The buffer may lack them: the next grab takes the whole picture.
            everything_changed = true;
        }
        for (const auto& change : late_changes) add_change(frame_changes, change);
        late_changes.clear();
        if (frame_everything) frame_changes.assign(1, {0, 0, area.width, area.height});
    }
    const std::size_t stride = static_cast<std::size_t>(area.width) * 4;
    for (const auto& gap : gaps) {
        const auto column = static_cast<std::size_t>(gap.x - area.x) * 4;
        const auto bytes = static_cast<std::size_t>(gap.width) * 4;
        for (std::int32_t row = gap.y - area.y; row < gap.y - area.y + gap.height; ++row) {
            std::memset(buffer->data + static_cast<std::size_t>(row) * stride + column, 0, bytes);
        }
    }
    BgraFrame frame;
    frame.bounds = area;
    frame.stride = static_cast<std::uint32_t>(stride);
    if (consume_damage) {
        frame.capture = capture_number;
        frame.grab = ++grabs;
        frame.changes = std::move(frame_changes);
        buffer->holds = everything_changed ? 0 : frame.grab;
        history[frame.grab] = frame.changes;
        while (!history.empty() && history.begin()->first + history_limit <= frame.grab) {
            history.erase(history.begin());
        }
    }
    // Every copy of the frame shares one lease; the last one to go frees the buffer for the pool
    // and, should the capture be gone by then, unmaps it.
    buffer->in_use.store(true, std::memory_order_relaxed);
    const std::uint8_t* data = buffer->data;
    std::shared_ptr<const std::uint8_t> lease(
        data, [keep = std::move(buffer)](const std::uint8_t*) {
            keep->in_use.store(false, std::memory_order_release);
        });
    frame.pixels = BgraPixels::shared(std::move(lease), frame_bytes);
    return frame;
}

DesktopDuplicationCapture::DesktopDuplicationCapture(const CaptureBounds& bounds,
                                                     DuplicationOutputLookup outputs)
    : DesktopDuplicationCapture(bounds, std::vector<CaptureBounds>{bounds}, std::move(outputs)) {}

DesktopDuplicationCapture::DesktopDuplicationCapture(const CaptureBounds& area,
                                                     const std::vector<CaptureBounds>& monitors,
                                                     DuplicationOutputLookup outputs)
    : impl_(std::make_unique<Impl>()) {
    impl_->set_up(area, monitors, outputs);
}

DesktopDuplicationCapture::~DesktopDuplicationCapture() = default;

BgraFrame DesktopDuplicationCapture::capture_bgra() { return impl_->grab(true); }
BgraFrame DesktopDuplicationCapture::snapshot_bgra() { return impl_->grab(false); }
bool DesktopDuplicationCapture::wait_for_change(std::chrono::milliseconds limit) {
    return impl_->damage_within(limit);
}
const CaptureBounds& DesktopDuplicationCapture::bounds() const { return impl_->area; }
std::size_t DesktopDuplicationCapture::pool_size() const { return impl_->pool.size(); }
void DesktopDuplicationCapture::set_grab_hook(std::function<void()> hook) {
    impl_->grab_hook = std::move(hook);
}

MultiOutputDuplicationCapture::MultiOutputDuplicationCapture(
    const std::vector<CaptureBounds>& monitors, DuplicationOutputLookup outputs)
    : union_(select_capture_bounds(monitors, {CaptureMonitorMode::all, 0})),
      capture_(union_, monitors, std::move(outputs)) {}

MultiOutputDuplicationCapture::~MultiOutputDuplicationCapture() = default;

BgraFrame MultiOutputDuplicationCapture::capture_bgra() {
    auto frame = capture_.capture_bgra();
    if (frame.bounds.x != union_.x || frame.bounds.y != union_.y ||
        frame.bounds.width != union_.width || frame.bounds.height != union_.height) {
        throw std::runtime_error(
            "screen capture is unavailable: Desktop Duplication virtual desktop bounds changed");
    }
    return frame;
}

BgraFrame MultiOutputDuplicationCapture::snapshot_bgra() { return capture_.snapshot_bgra(); }
bool MultiOutputDuplicationCapture::wait_for_change(std::chrono::milliseconds limit) {
    return capture_.wait_for_change(limit);
}
const CaptureBounds& MultiOutputDuplicationCapture::bounds() const { return union_; }
std::size_t MultiOutputDuplicationCapture::pool_size() const { return capture_.pool_size(); }

}  // namespace brenmarlow::client
