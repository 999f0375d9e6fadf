/*
 * Implements X11Clipboard on its own xcb connection, with one worker thread making every X call
 * between construction and destruction. Public calls wrap their work as tasks, queue them under a
 * mutex, wake the worker through an eventfd and block on the future. The worker's loop drains X
 * events, runs queued tasks, drops stalled INCR sends and then polls both descriptors. Reading
 * converts CLIPBOARD to UTF8_STRING into a property on a hidden input-only window, follows INCR
 * transfers and caches the result until XFixes reports an owner change. Writing takes ownership
 * with a server timestamp, then answers other clients' SelectionRequest events, sending large text
 * in INCR chunks.
 */
#include "client/clipboard/xcb/clipboard_xcb.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "file_transfer/file_transfer_naming.h"
#include "platform/x_display.h"
#include "protocol/wait_time.h"

namespace brenmarlow::client {
namespace {

using Clock = std::chrono::steady_clock;

// Set as WM_NAME on the owner window.
constexpr std::string_view owner_window_name = "BrenmarlowClipboardOwner";
// Upper bound per INCR chunk; the constructor may lower it to fit the server's maximum request
// size.
constexpr std::size_t max_incr_chunk_bytes = 256 * 1024;
// A requestor that stops taking INCR chunks is dropped after this long.
constexpr std::chrono::seconds incr_send_stall_limit{5};

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

// An outgoing INCR transfer to one requestor property.
struct IncrSend {
    // Shared with owned_text, so a transfer keeps its text alive even if ownership moves on
    // mid-transfer.
    std::shared_ptr<const std::string> text;
    // Bytes already written to the requestor's property.
    std::size_t offset = 0;
    bool finished = false;  // the closing empty chunk went out
    // Compared against incr_send_stall_limit in run.
    Clock::time_point last_progress;
};

}  // namespace

struct X11Clipboard::Impl {
    explicit Impl(const std::string& display_name, std::chrono::milliseconds timeout);
    ~Impl();

    // Runs `work` on the worker and returns its result or its exception.
    template <typename Result>
    Result call(std::function<Result()> work);

    void run();
    void handle_event(xcb_generic_event_t* event);
    // Handles events until `done` holds or the deadline passes; false on time-out or stop.
    bool pump_until(const std::function<bool()>& done, Clock::time_point deadline);
    void wait_readable(int timeout_ms);
    void run_requests();

    xcb_atom_t intern(const char* name);
    std::optional<std::string> read_on_worker();
    std::optional<std::string> convert_on_worker();
    void write_on_worker(const std::string& text);
    void serve_request(const xcb_selection_request_event_t& request);
    void continue_incr_send(xcb_window_t requestor, xcb_atom_t property);
    void send_notify(const xcb_selection_request_event_t& request, xcb_atom_t property);
    void log_oversized_once();

    std::chrono::milliseconds conversion_timeout;
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    int wake_fd = -1;
    // XFixes event codes are numbered from this base.
    std::uint8_t xfixes_first_event = 0;
    // Largest number of text bytes written to a property in one request.
    std::size_t chunk_bytes = 0;
    xcb_atom_t clipboard = 0, utf8_string = 0, targets = 0, timestamp = 0, incr = 0, atom_atom = 0,
               integer = 0, transfer_property = 0, time_property = 0;

    // Worker-only state.
    std::shared_ptr<const std::string> owned_text;  // set while we own the selection
    // Server time at which ownership was taken; requests stamped earlier are refused.
    xcb_timestamp_t owned_since = 0;
    bool owner_changed = true;  // XFixes said so since the last read
    // Last read result, returned again while owner_changed is false.
    std::optional<std::string> cached_text;
    std::optional<xcb_atom_t> notified_property;  // answer to our ConvertSelection
    std::uint64_t new_value_count = 0;            // PropertyNotify NewValue on our property
    // Server time taken from a PropertyNotify on time_property; write_on_worker waits for it.
    std::optional<xcb_timestamp_t> time_stamp_seen;
    // Keyed by requestor window and property, so concurrent transfers to different clients stay
    // apart.
    std::map<std::pair<xcb_window_t, xcb_atom_t>, IncrSend> incr_sends;
    bool oversize_logged = false;

    std::atomic<bool> stopping{false};
    // Atomic because conversion_requests reads it from other threads.
    std::atomic<std::uint64_t> conversions{0};
    std::mutex mutex;  // guards requests
    std::deque<std::function<void()>> requests;
    std::thread worker;
};

X11Clipboard::Impl::Impl(const std::string& display_name, std::chrono::milliseconds timeout)
    : conversion_timeout(timeout) {
    // An empty name means the default display.
    connection =
        platform::connect_x_display(display_name.empty() ? nullptr : display_name.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        throw std::runtime_error("Could not connect to the X display for the clipboard.");
    }
    // Presence is checked before querying, and the version 5.0 request fails as a whole if XFixes
    // is absent.
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    XcbReply<xcb_xfixes_query_version_reply_t> version(
        xfixes && xfixes->present
            ? xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 5, 0),
                                             nullptr)
            : nullptr);
    if (!version) {
        xcb_disconnect(connection);
        throw std::runtime_error("The X display has no XFixes extension for the clipboard.");
    }
    xfixes_first_event = xfixes->first_event;
    // The maximum request length is counted in 4-byte units, with 1024 bytes left for the request
    // header. At 4,194,303 units this gives about 16.7 MB and the cap of 262,144 applies; at
    // 65,535 units it gives 262,140 - 1024 = 261,116.
    const std::uint32_t max_request_bytes = xcb_get_maximum_request_length(connection) * 4U;
    chunk_bytes = std::min<std::size_t>(max_incr_chunk_bytes,
                                        max_request_bytes > 1024 ? max_request_bytes - 1024 : 1024);

    clipboard = intern("CLIPBOARD");
    utf8_string = intern("UTF8_STRING");
    targets = intern("TARGETS");
    timestamp = intern("TIMESTAMP");
    incr = intern("INCR");
    // Predefined atoms, so no round trip is needed.
    atom_atom = XCB_ATOM_ATOM;
    integer = XCB_ATOM_INTEGER;
    transfer_property = intern("BRENMARLOW_CLIPBOARD");
    time_property = intern("BRENMARLOW_CLIPBOARD_TIME");

    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    window = xcb_generate_id(connection);
    const std::uint32_t event_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // A 1 x 1 input-only window that is never mapped; its PropertyChange mask delivers the
    // PropertyNotify events that INCR reads and timestamp fetches wait on.
    xcb_create_window(connection, 0, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &event_mask);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(owner_window_name.size()),
                        owner_window_name.data());
    // Owner changes, destruction of the owner's window and the owner's client closing all set
    // owner_changed, so the next read converts again.
    xcb_xfixes_select_selection_input(connection, window, clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(connection);
    // Non-blocking, so run_requests can read it even when no wake-up is pending.
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        xcb_disconnect(connection);
        throw std::runtime_error("Could not create the clipboard wake-up descriptor.");
    }
    // The worker starts last, once every member it uses is set.
    worker = std::thread([this] { run(); });
}

// stopping must be set before the wake-up write so the woken loop exits. The join must come before
// the window and connection are destroyed because the worker uses both.
X11Clipboard::Impl::~Impl() {
    stopping = true;
    const std::uint64_t one = 1;
    static_cast<void>(::write(wake_fd, &one, sizeof one));
    worker.join();
    xcb_destroy_window(connection, window);
    xcb_disconnect(connection);
    ::close(wake_fd);
}

// only_if_exists is 0, so the server creates the atom when it is missing.
xcb_atom_t X11Clipboard::Impl::intern(const char* name) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    if (!reply) throw std::runtime_error("Could not intern a clipboard atom.");
    return reply->atom;
}

// The packaged_task is held by a shared_ptr so the queued std::function stays copyable. An
// exception thrown by work rethrows from result.get(). The caller blocks until the worker runs the
// task, so the worker itself must never call this.
template <typename Result>
Result X11Clipboard::Impl::call(std::function<Result()> work) {
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    std::future<Result> result = task->get_future();
    {
        std::lock_guard lock(mutex);
        requests.emplace_back([task] { (*task)(); });
    }
    const std::uint64_t one = 1;
    static_cast<void>(::write(wake_fd, &one, sizeof one));
    return result.get();
}

// The poll result is ignored; the caller's loop re-checks both sources.
void X11Clipboard::Impl::wait_readable(int timeout_ms) {
    pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
}

// The eventfd counter is cleared before draining, so a task queued after that read writes the
// descriptor again and is not missed. The lock is held only while popping, never while a task
// runs.
void X11Clipboard::Impl::run_requests() {
    std::uint64_t count = 0;
    static_cast<void>(::read(wake_fd, &count, sizeof count));
    while (true) {
        std::function<void()> request;
        {
            std::lock_guard lock(mutex);
            if (requests.empty()) return;
            request = std::move(requests.front());
            requests.pop_front();
        }
        request();
    }
}

void X11Clipboard::Impl::run() {
    pthread_setname_np(pthread_self(), "clipboard-x11");
    while (!stopping) {
        // All pending events are handled before queued tasks run.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            handle_event(event);
            std::free(event);
        }
        // Once the connection has an error, owned text and transfers are dropped, and only the
        // wake-up descriptor is polled from then on.
        const bool display_gone = xcb_connection_has_error(connection) != 0;
        if (display_gone) {
            // Reads answer "no text" and writes fail until the session ends.
            owned_text.reset();
            incr_sends.clear();
        }
        run_requests();
        // Stalled INCR receivers must not keep their text alive forever.
        const auto now = Clock::now();
        // An entry with no progress for more than 5 s is erased; one last fed 6 s ago goes.
        std::erase_if(incr_sends, [&](const auto& entry) {
            return now - entry.second.last_progress > incr_send_stall_limit;
        });
        xcb_flush(connection);
        if (stopping) break;
        if (display_gone) {
            pollfd wake{wake_fd, POLLIN, 0};
            ::poll(&wake, 1, -1);
        } else {
            // A 1000 ms timeout while sends are pending lets the stall check run even when no
            // events arrive.
            wait_readable(incr_sends.empty() ? -1 : 1000);
        }
    }
    // Requests that came in while stopping get an answer too.
    run_requests();
}

// Runs a nested event loop inside a task, so SelectionRequests and property deletions are still
// served while a read or write waits.
bool X11Clipboard::Impl::pump_until(const std::function<bool()>& done, Clock::time_point deadline) {
    xcb_flush(connection);
    while (!done()) {
        if (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            handle_event(event);
            std::free(event);
            continue;
        }
        if (stopping || xcb_connection_has_error(connection)) return false;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
        ::poll(&fd, 1, protocol::wait_ms_until(deadline, now));
    }
    return true;
}

void X11Clipboard::Impl::handle_event(xcb_generic_event_t* event) {
    // Masking with 0x7F clears the bit that marks events delivered through SendEvent.
    const std::uint8_t type = event->response_type & 0x7F;
    // XFixes codes are offsets from first_event, so they cannot be matched in the switch over core
    // event codes.
    if (type == xfixes_first_event + XCB_XFIXES_SELECTION_NOTIFY) {
        owner_changed = true;
        return;
    }
    switch (type) {
        case XCB_SELECTION_REQUEST:
            serve_request(*reinterpret_cast<xcb_selection_request_event_t*>(event));
            break;
        case XCB_SELECTION_CLEAR: {
            const auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
            // Another client took the clipboard; our text stops being served.
            if (clear->selection == clipboard) owned_text.reset();
            break;
        }
        case XCB_SELECTION_NOTIFY: {
            const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
            // Only answers to this window's own conversion are recorded.
            if (notify->requestor == window && notify->selection == clipboard)
                notified_property = notify->property;
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
            // On our own window, new values of transfer_property count incoming INCR chunks and
            // time_property yields a server time. A deletion on another window means that
            // requestor is ready for its next INCR chunk.
            if (property->window == window) {
                if (property->atom == transfer_property &&
                    property->state == XCB_PROPERTY_NEW_VALUE)
                    ++new_value_count;
                if (property->atom == time_property) time_stamp_seen = property->time;
            } else if (property->state == XCB_PROPERTY_DELETE) {
                continue_incr_send(property->window, property->atom);
            }
            break;
        }
        default:
            break;
    }
}

// A property of NONE tells the requestor its request was refused.
void X11Clipboard::Impl::send_notify(const xcb_selection_request_event_t& request,
                                     xcb_atom_t property) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    // send_event takes a full 32-byte event.
    char buffer[32] = {};
    std::memcpy(buffer, &notify, sizeof notify);
    // Sent to the client that owns the requestor window, with no propagation.
    xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, buffer);
}

void X11Clipboard::Impl::serve_request(const xcb_selection_request_event_t& request) {
    // Obsolete clients name no property; the target then serves as one.
    const xcb_atom_t property =
        request.property == XCB_ATOM_NONE ? request.target : request.property;
    // Refused when the selection is not CLIPBOARD, nothing is owned, or the request time predates
    // ownership; CurrentTime is always accepted.
    if (request.selection != clipboard || !owned_text ||
        (request.time != XCB_CURRENT_TIME && request.time < owned_since)) {
        send_notify(request, XCB_ATOM_NONE);
        return;
    }
    if (request.target == targets) {
        const xcb_atom_t offered[] = {targets, timestamp, utf8_string};
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property,
                            atom_atom, 32, 3, offered);
    } else if (request.target == timestamp) {
        // The ownership timestamp goes out as one 32-bit INTEGER.
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, integer,
                            32, 1, &owned_since);
    } else if (request.target == utf8_string) {
        if (owned_text->size() <= chunk_bytes) {
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                utf8_string, 8, static_cast<std::uint32_t>(owned_text->size()),
                                owned_text->data());
        } else {
            // Too large for one request: the requestor takes it in pieces, deleting the property
            // after each one.
            const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            // PropertyChange events on the requestor window are needed to see each deletion that
            // asks for the next chunk.
            xcb_change_window_attributes(connection, request.requestor, XCB_CW_EVENT_MASK, &mask);
            const auto size = static_cast<std::uint32_t>(owned_text->size());
            // The INCR property carries the total size in bytes.
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                incr, 32, 1, &size);
            // A new request for the same window and property replaces any transfer already in
            // progress.
            incr_sends[{request.requestor, property}] =
                IncrSend{owned_text, 0, false, Clock::now()};
        }
    } else {
        send_notify(request, XCB_ATOM_NONE);
        return;
    }
    send_notify(request, property);
}

// Each deletion triggers the next chunk; once the offset reaches the end, a zero-length write
// marks the end. 600,000 bytes at 261,116 per chunk go out as 261,116, 261,116 and 77,768 bytes,
// then an empty chunk.
void X11Clipboard::Impl::continue_incr_send(xcb_window_t requestor, xcb_atom_t property) {
    const auto found = incr_sends.find({requestor, property});
    if (found == incr_sends.end()) return;
    IncrSend& send = found->second;
    if (send.finished) {
        incr_sends.erase(found);
        return;
    }
    const std::size_t length = std::min(chunk_bytes, send.text->size() - send.offset);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, utf8_string, 8,
                        static_cast<std::uint32_t>(length), send.text->data() + send.offset);
    send.offset += length;
    send.finished = length == 0;
    send.last_progress = Clock::now();
    if (send.finished) {
        const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        // Stops receiving property events from that requestor once its transfer is done.
        xcb_change_window_attributes(connection, requestor, XCB_CW_EVENT_MASK, &none);
        incr_sends.erase(found);
    }
}

// Logs at most once per clipboard object.
void X11Clipboard::Impl::log_oversized_once() {
    if (oversize_logged) return;
    oversize_logged = true;
    std::cerr << "[BrenmarlowClient] clipboard text too large, not sent limit_bytes="
              << max_clipboard_text_bytes << '\n';
}

std::optional<std::string> X11Clipboard::Impl::convert_on_worker() {
    // The old value is deleted and the previous answer cleared, so neither a stale property nor an
    // earlier notify can be mistaken for this conversion.
    xcb_delete_property(connection, window, transfer_property);
    notified_property.reset();
    xcb_convert_selection(connection, window, clipboard, utf8_string, transfer_property,
                          XCB_CURRENT_TIME);
    ++conversions;
    if (!pump_until([&] { return notified_property.has_value(); },
                    Clock::now() + conversion_timeout)) {
        return std::nullopt;
    }
    // NONE means the owner refused the conversion.
    if (*notified_property == XCB_ATOM_NONE) return std::nullopt;

    // delete=1 removes the property as it is read. The length is in 4-byte units, and the one
    // extra unit makes any oversized value show up through bytes_after or the length.
    const auto take_property = [&]() {
        return XcbReply<xcb_get_property_reply_t>(xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 1, window, transfer_property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                             static_cast<std::uint32_t>(max_clipboard_text_bytes / 4 + 1)),
            nullptr));
    };
    // Snapshot taken before the read deletes the property, so a chunk the owner writes right after
    // the deletion is still counted.
    std::uint64_t seen_values = new_value_count;
    auto reply = take_property();  // deleting it lets an INCR owner begin
    if (!reply) return std::nullopt;
    if (reply->type == utf8_string) {
        const int length = xcb_get_property_value_length(reply.get());
        if (reply->bytes_after > 0 || static_cast<std::size_t>(length) > max_clipboard_text_bytes) {
            log_oversized_once();
            return std::nullopt;
        }
        return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                           static_cast<std::size_t>(length));
    }
    // Any type other than UTF8_STRING or INCR gives no text.
    if (reply->type != incr) return std::nullopt;
    std::string text;
    while (true) {
        if (!pump_until([&] { return new_value_count > seen_values; },
                        Clock::now() + conversion_timeout)) {
            return std::nullopt;
        }
        seen_values = new_value_count;
        reply = take_property();
        if (!reply) return std::nullopt;
        const int length = xcb_get_property_value_length(reply.get());
        // A zero-length chunk ends the INCR transfer.
        if (length == 0) return text;
        if (text.size() + static_cast<std::size_t>(length) > max_clipboard_text_bytes) {
            log_oversized_once();
            // The owner still sends the rest; it is dropped unread with our property.
            return std::nullopt;
        }
        text.append(static_cast<const char*>(xcb_get_property_value(reply.get())),
                    static_cast<std::size_t>(length));
    }
}

std::optional<std::string> X11Clipboard::Impl::read_on_worker() {
    // While we own the selection, our own text is returned without a round trip.
    if (owned_text) return *owned_text;
    if (xcb_connection_has_error(connection)) return std::nullopt;
    if (!owner_changed) return cached_text;
    // Cleared before converting, so an owner change during the conversion triggers a fresh
    // conversion on the next read.
    owner_changed = false;
    XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, clipboard), nullptr));
    if (!owner || owner->owner == XCB_WINDOW_NONE) {
        cached_text.reset();
        return cached_text;
    }
    cached_text = convert_on_worker();
    // Text that is not valid UTF-8 is cached as no text.
    if (cached_text && !is_valid_utf8(*cached_text)) cached_text.reset();
    return cached_text;
}

void X11Clipboard::Impl::write_on_worker(const std::string& text) {
    if (xcb_connection_has_error(connection))
        throw std::runtime_error("The X display for the clipboard is gone.");
    // A server timestamp: ownership taken at CurrentTime could be refused later by clients
    // that compare times.
    time_stamp_seen.reset();
    // A zero-length append changes nothing, but it still produces a PropertyNotify carrying the
    // server's time.
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, time_property, XCB_ATOM_STRING, 8,
                        0, nullptr);
    if (!pump_until([&] { return time_stamp_seen.has_value(); },
                    Clock::now() + conversion_timeout)) {
        throw std::runtime_error("Could not get an X server time for the clipboard.");
    }
    // SetSelectionOwner has no reply, so ownership is confirmed by asking for the owner
    // afterwards.
    xcb_set_selection_owner(connection, window, clipboard, *time_stamp_seen);
    XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, clipboard), nullptr));
    if (!owner || owner->owner != window)
        throw std::runtime_error("Could not take the clipboard selection.");
    // Replacing owned_text leaves any INCR transfer holding the previous text unaffected.
    owned_text = std::make_shared<const std::string>(text);
    owned_since = *time_stamp_seen;
}

X11Clipboard::X11Clipboard(const std::string& display_name,
                           std::chrono::milliseconds conversion_timeout)
    : impl_(std::make_unique<Impl>(display_name, conversion_timeout)) {}

X11Clipboard::~X11Clipboard() = default;

std::optional<std::string> X11Clipboard::read_clipboard_text() {
    // Blocks the caller while the worker converts, up to conversion_timeout for each wait.
    return impl_->call<std::optional<std::string>>([this] { return impl_->read_on_worker(); });
}

void X11Clipboard::write_clipboard_text(const std::string& text) {
    // Bigger texts are refused before any work is queued for the worker.
    if (text.size() > 2147483647U) throw std::length_error("Clipboard text is too large.");
    if (!is_valid_utf8(text)) throw std::runtime_error("Clipboard text is not valid UTF-8.");
    // Capturing text by reference works because call waits for the task to finish.
    impl_->call<void>([this, &text] { impl_->write_on_worker(text); });
}

// Counts every ConvertSelection issued, including ones that timed out.
std::uint64_t X11Clipboard::conversion_requests() const { return impl_->conversions.load(); }

}  // namespace brenmarlow::client
