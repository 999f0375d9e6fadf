// A viewer's input event as the host reads it: any text the strict reader accepts writes back
// to a text it reads as the same event, and its translation to desktop coordinates either stays
// inside the captured bounds' arithmetic or is refused with the documented exception.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "input/viewer_input_event.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenmarlow;
    const std::string_view text = fuzz::input_text(data, size);
    client::ViewerInputEvent event;
    try {
        event = client::parse_viewer_input_event(text);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    fuzz::check(size <= client::max_viewer_input_event_bytes, "accepted an over-long event");
    const std::string written = client::format_viewer_input_event(event);
    client::ViewerInputEvent again;
    try {
        again = client::parse_viewer_input_event(written);
    } catch (const std::invalid_argument&) {
        fuzz::fail("the reader refuses what the writer wrote");
    }
    fuzz::check(again == event, "input event round trip");

    // A desktop that starts far from the origin makes every offset reach the edges of int32.
    for (const client::InputCaptureBounds bounds :
         {client::InputCaptureBounds{0, 0, 1920, 1080},
          client::InputCaptureBounds{-2147483647, 2147482647, 3840, 1000}}) {
        try {
            const client::ViewerInputEvent moved =
                client::translate_input_to_desktop(event, bounds);
            const bool pointer = client::is_pointer_input_event(event.type);
            fuzz::check(!pointer || (event.x >= 0 && event.x < bounds.width && event.y >= 0 &&
                                     event.y < bounds.height),
                        "a position outside the captured bounds was translated");
            const std::int64_t dx = pointer ? bounds.x : 0;
            const std::int64_t dy = pointer ? bounds.y : 0;
            fuzz::check(moved.x == std::int64_t{event.x} + dx &&
                            moved.y == std::int64_t{event.y} + dy && moved.type == event.type &&
                            moved.vk == event.vk && moved.modifiers == event.modifiers,
                        "translation is not the offset of the position");
        } catch (const std::invalid_argument&) {
        }
    }
    return 0;
}
