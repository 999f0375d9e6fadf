#pragma once
// Which local keys and buttons the host has seen pressed, and the guarantee that each gets its
// release: on focus loss, close, and whenever the session replaces the input handler (the old
// handler receives the releases of what went through it). Releases an old handler refuses are
// owed in one of 16 slots; an older generation's slot is retried once at the next drain and then
// dropped, because that handler's grant was revoked or its session ended and the host releases
// that input itself. So the slots never run out across reconnects.
//
// Threading: dispatch and release_pressed_input run on the window thread, set_input_handler on
// any thread; mutex_ guards every field; handlers are called without it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "client/viewer/viewer_window_interface.h"
#include "client/viewer/viewer_window_logic.h"

namespace brenmarlow::client {

// Bits of the pressed-button mask per button 1..5.
std::uint32_t button_mask_bit(RemoteMouseButton button);
// Scan code (bit 31 for extended keys) in the high half, virtual key in the low half.
std::uint64_t key_identity(const ViewerInputEvent& event);

class ViewerInputState {
  public:
    static constexpr std::size_t release_slot_count = 16;

    // One event through the current handler; true when it took it.
    bool dispatch(const ViewerInputEvent& event, std::uint64_t now_ms);
    // Releases everything pressed and everything owed; true when all of it was delivered.
    bool release_pressed_input(std::uint64_t now_ms);
    void set_input_handler(ViewerInputHandler handler, std::uint64_t now_ms);
    bool input_released() const;
    bool has_handler() const;
    std::size_t owed_slots() const;
    bool button_pressed(RemoteMouseButton button) const;
    std::optional<ViewerPoint> last_pointer() const;

  private:
    struct Owed {
        std::uint64_t generation = 0;
        ViewerInputHandler handler;
        std::map<std::uint64_t, ViewerInputEvent> keys;
        std::uint32_t buttons = 0;
        std::optional<ViewerPoint> position;
    };

    // Delivers the releases of `owed`, leaving in it what was refused.
    static void deliver(Owed& owed, std::uint64_t now_ms);
    void owe_locked(Owed&& owed);
    void mark_pressed_locked(const ViewerInputEvent& event, std::uint64_t key, std::uint32_t bit);
    // What a press or release of `event` through `handler` leaves owed.
    static Owed owed_for(std::uint64_t generation, const ViewerInputHandler& handler,
                         const ViewerInputEvent& event, std::uint64_t key, std::uint32_t bit);
    bool drain(std::uint64_t now_ms);
    void note_result(bool delivered);

    mutable std::mutex mutex_;
    ViewerInputHandler handler_;
    std::uint64_t generation_ = 1;
    std::map<std::uint64_t, ViewerInputEvent> pressed_keys_;
    std::uint32_t pressed_buttons_ = 0;
    std::optional<ViewerPoint> last_pointer_;
    std::vector<Owed> owed_;
    bool input_released_ = true;
};

}  // namespace brenmarlow::client
