/*
 * Tracks which keys and mouse buttons have gone down through the input handler, and makes sure
 * each one gets a matching release, even when the handler is replaced. dispatch stages its
 * bookkeeping under the mutex, calls the handler without it, and then commits or rolls back
 * depending on whether the handler took the event and whether the generation and handler are still
 * the same. A release that a handler refuses is kept as an Owed record tagged with that handler's
 * generation. drain retries these records, keeping those of the current generation and dropping
 * older ones after that one retry. release_pressed_input and set_input_handler both drain first,
 * move the pressed state into a record and deliver its releases; set_input_handler also bumps
 * generation_, so an in-flight dispatch sees that its handler was replaced.
 */
#include "client/viewer/viewer_input_state.h"

#include <algorithm>

namespace brenmarlow::client {

namespace {

// A missing handler or one that throws counts as a refusal, so the event is rolled back or stays
// owed and no exception reaches the caller.
bool call(const ViewerInputHandler& handler, const ViewerInputEvent& event) {
    if (!handler) {
        return false;
    }
    try {
        return handler(event);
    } catch (...) {
        return false;
    }
}

// True while a record still has a key or button waiting for its release, which decides whether the
// record must be kept as owed.
bool holds_something(const std::map<std::uint64_t, ViewerInputEvent>& keys, std::uint32_t buttons) {
    return !keys.empty() || buttons != 0;
}

}  // namespace

// One bit per button so that the pressed buttons fit in a single mask. An unknown button maps to
// 0, so it never counts as pressed and clearing it changes nothing.
std::uint32_t button_mask_bit(RemoteMouseButton button) {
    switch (button) {
        case RemoteMouseButton::left:
            return 1;
        case RemoteMouseButton::right:
            return 2;
        case RemoteMouseButton::middle:
            return 4;
        case RemoteMouseButton::x1:
            return 8;
        case RemoteMouseButton::x2:
            return 16;
        default:
            return 0;
    }
}

std::uint64_t key_identity(const ViewerInputEvent& event) {
    // Example: scan 5 with the extended flag and vk 7 gives 0x8000000500000007, so two keys that
    // differ only in the extended flag stay separate entries.
    const std::uint64_t scan = event.scan | (event.extended ? 0x80000000U : 0U);
    return (scan << 32) | event.vk;
}

// Runs without the mutex. Each key release is built from the stored press event with its modifiers
// cleared and repeat off, and each entry is erased only if the handler accepts it.
void ViewerInputState::deliver(Owed& owed, std::uint64_t now_ms) {
    for (auto it = owed.keys.begin(); it != owed.keys.end();) {
        ViewerInputEvent release = it->second;
        release.type = ViewerInputEventType::key_up;
        release.modifiers = 0;
        release.timestamp = now_ms;
        release.repeated = false;
        // erase returns the next iterator. A refused key is skipped and stays in owed for the
        // caller to keep.
        it = call(owed.handler, release) ? owed.keys.erase(it) : std::next(it);
    }
    // A button release needs coordinates, so with no known position every owed button is left
    // untouched.
    if (owed.buttons == 0 || !owed.position) {
        return;
    }
    // A fixed left-to-x2 order, so several held buttons are released in a predictable sequence.
    static constexpr RemoteMouseButton order[] = {RemoteMouseButton::left, RemoteMouseButton::right,
                                                  RemoteMouseButton::middle, RemoteMouseButton::x1,
                                                  RemoteMouseButton::x2};
    for (RemoteMouseButton button : order) {
        const std::uint32_t bit = button_mask_bit(button);
        if ((owed.buttons & bit) == 0) {
            continue;
        }
        ViewerInputEvent release;
        release.type = ViewerInputEventType::button_up;
        release.button = button;
        release.x = owed.position->x;
        release.y = owed.position->y;
        release.timestamp = now_ms;
        // The bit is cleared only on acceptance, so a refused button stays owed.
        if (call(owed.handler, release)) {
            owed.buttons &= ~bit;
        }
    }
}

// Called with the mutex held. The key's whole press event is stored because deliver later turns it
// into the release. A button bit of 0 leaves the mask unchanged.
void ViewerInputState::mark_pressed_locked(const ViewerInputEvent& event, std::uint64_t key,
                                           std::uint32_t bit) {
    if (is_pointer_input_event(event.type)) {
        pressed_buttons_ |= bit;
    } else {
        pressed_keys_[key] = event;
    }
}

// Builds a record with the single item that `event` left with `handler`; a pointer event supplies
// its own coordinates as the release position.
ViewerInputState::Owed ViewerInputState::owed_for(std::uint64_t generation,
                                                  const ViewerInputHandler& handler,
                                                  const ViewerInputEvent& event, std::uint64_t key,
                                                  std::uint32_t bit) {
    Owed owed;
    owed.generation = generation;
    owed.handler = handler;
    if (is_pointer_input_event(event.type)) {
        owed.buttons = bit;
        owed.position = ViewerPoint{event.x, event.y};
    } else {
        owed.keys[key] = event;
    }
    return owed;
}

// Any debt clears input_released_. Records of one generation merge into a single slot. A key that
// the slot already holds stays behind in the incoming map and is discarded, and once 16 slots are
// in use a record of a new generation is dropped.
void ViewerInputState::owe_locked(Owed&& owed) {
    input_released_ = false;
    for (Owed& slot : owed_) {
        if (slot.generation == owed.generation) {
            slot.keys.merge(owed.keys);
            slot.buttons |= owed.buttons;
            if (owed.position) slot.position = owed.position;
            if (!slot.handler) slot.handler = std::move(owed.handler);
            return;
        }
    }
    if (owed_.size() < release_slot_count) {
        owed_.push_back(std::move(owed));
    }
}

// Swaps owed_ out under the lock and delivers without it, so handlers never run locked; records
// owed meanwhile land in the fresh owed_. Returns false only when a current-generation slot still
// holds something.
bool ViewerInputState::drain(std::uint64_t now_ms) {
    std::vector<Owed> slots;
    std::uint64_t current = 0;
    {
        std::lock_guard lock(mutex_);
        slots.swap(owed_);
        current = generation_;
    }
    bool all = true;
    for (Owed& slot : slots) {
        deliver(slot, now_ms);
        if (!holds_something(slot.keys, slot.buttons)) {
            continue;
        }
        // An older generation had its one retry: the slot goes.
        if (slot.generation < current) {
            continue;
        }
        // The slot goes back through owe_locked, which merges it with any record of the same
        // generation owed while the lock was released.
        all = false;
        std::lock_guard lock(mutex_);
        owe_locked(std::move(slot));
    }
    return all;
}

// Reports released only when the last pass delivered everything and nothing is left owed.
void ViewerInputState::note_result(bool delivered) {
    std::lock_guard lock(mutex_);
    input_released_ = delivered && owed_.empty();
}

// With no handler the event is neither delivered nor recorded. Example: a key_down for a key
// already held is still passed to the handler, but it is not recorded a second time.
bool ViewerInputState::dispatch(const ViewerInputEvent& event, std::uint64_t now_ms) {
    ViewerInputHandler handler;
    std::uint64_t generation = 0;
    bool duplicate = false;
    bool staged_release = false;
    const std::uint64_t key = key_identity(event);
    const std::uint32_t bit = button_mask_bit(event.button);
    {
        std::lock_guard lock(mutex_);
        if (!handler_) {
            return false;
        }
        // A copy, so the handler can run after the lock is released even if set_input_handler
        // replaces handler_ meanwhile.
        handler = handler_;
        generation = generation_;
        switch (event.type) {
            case ViewerInputEventType::key_down:
                duplicate = pressed_keys_.contains(key);
                break;
            case ViewerInputEventType::button_down:
                duplicate = (pressed_buttons_ & bit) != 0;
                break;
            case ViewerInputEventType::key_up:
                // A release is staged before the call by removing the press, so a
                // set_input_handler running meanwhile does not release it again. It is restored if
                // the handler refuses.
                staged_release = pressed_keys_.erase(key) != 0;
                break;
            case ViewerInputEventType::button_up:
                staged_release = (pressed_buttons_ & bit) != 0;
                pressed_buttons_ &= ~bit;
                break;
            default:
                break;
        }
    }
    // Called outside the lock, so the handler may call back into this object.
    const bool delivered = call(handler, event);
    Owed late;  // a press that went through a handler replaced meanwhile
    {
        std::lock_guard lock(mutex_);
        // Not current means set_input_handler ran during the call, or is still running, and its
        // record already took the pressed state.
        const bool current = generation == generation_ && handler_ != nullptr;
        // Only pointer events the current handler accepted move last_pointer_, which later
        // supplies coordinates for button releases.
        if (is_pointer_input_event(event.type) && delivered && current) {
            last_pointer_ = ViewerPoint{event.x, event.y};
        }
        switch (event.type) {
            case ViewerInputEventType::key_down:
            case ViewerInputEventType::button_down:
                // A refused press leaves nothing to release, and a duplicate press was recorded
                // earlier.
                if (!delivered || duplicate) {
                    return delivered && current;
                }
                if (current) {
                    mark_pressed_locked(event, key, bit);
                    return true;
                }
                // The press went through the old handler after its pressed state was swapped out,
                // so its release is owed to that handler and is delivered below, outside the lock.
                late = owed_for(generation, handler, event, key, bit);
                break;
            case ViewerInputEventType::key_up:
            case ViewerInputEventType::button_up:
                // An accepted release is finished, and a refused release that staged nothing has
                // nothing to restore.
                if (delivered || !staged_release) {
                    return delivered && current;
                }
                if (current) {
                    // The current handler refused the release, so the press is put back to be
                    // released later.
                    mark_pressed_locked(event, key, bit);  // rolled back: still pressed
                    return false;
                }
                // The old handler refused and its state has already moved on, so the release is
                // owed to it for the next drain.
                owe_locked(owed_for(generation, handler, event, key, bit));
                return false;
            default:
                return delivered && current;
        }
    }
    // Returns false even if the handler took the press, because the press did not reach the
    // current handler.
    deliver(late, now_ms);
    if (holds_something(late.keys, late.buttons)) {
        std::lock_guard lock(mutex_);
        owe_locked(std::move(late));
    }
    return false;
}

// Drains first so that earlier debts go out before the new releases. The handler is copied, not
// taken, so it stays installed.
bool ViewerInputState::release_pressed_input(std::uint64_t now_ms) {
    bool ok = drain(now_ms);
    Owed record;
    {
        std::lock_guard lock(mutex_);
        record.generation = generation_;
        record.handler = handler_;
        record.keys.swap(pressed_keys_);
        record.buttons = pressed_buttons_;
        pressed_buttons_ = 0;
        record.position = last_pointer_;
    }
    deliver(record, now_ms);
    if (holds_something(record.keys, record.buttons)) {
        std::lock_guard lock(mutex_);
        owe_locked(std::move(record));
        // owe_locked has already cleared input_released_.
        return false;
    }
    note_result(ok);
    return ok;
}

// Drains, detaches the old handler together with the pressed state and bumps the generation under
// one lock, delivers the releases through the old handler without the lock, and then installs the
// new handler.
void ViewerInputState::set_input_handler(ViewerInputHandler handler, std::uint64_t now_ms) {
    const bool ok = drain(now_ms);
    Owed record;
    std::uint64_t installed_generation = 0;
    {
        std::lock_guard lock(mutex_);
        record.generation = generation_;
        record.handler = std::move(handler_);
        // With handler_ empty, a dispatch arriving during the replacement returns false instead of
        // reaching either handler.
        handler_ = nullptr;
        record.keys.swap(pressed_keys_);
        record.buttons = pressed_buttons_;
        pressed_buttons_ = 0;
        record.position = last_pointer_;
        // The bump makes any dispatch that already copied the old handler see itself as not
        // current.
        ++generation_;
        installed_generation = generation_;
    }
    deliver(record, now_ms);
    bool delivered = ok;
    {
        std::lock_guard lock(mutex_);
        if (holds_something(record.keys, record.buttons)) {
            owe_locked(std::move(record));
            delivered = false;
        }
        // Of two overlapping replacements the later one wins.
        if (generation_ == installed_generation && !handler_) {
            handler_ = std::move(handler);
        }
        // Released only if the drain and this delivery both succeeded and no slot remains.
        input_released_ = delivered && owed_.empty();
    }
}

bool ViewerInputState::input_released() const {
    std::lock_guard lock(mutex_);
    return input_released_;
}

bool ViewerInputState::has_handler() const {
    std::lock_guard lock(mutex_);
    return handler_ != nullptr;
}

std::size_t ViewerInputState::owed_slots() const {
    std::lock_guard lock(mutex_);
    return owed_.size();
}

// An unknown button has bit 0, so it always reads as not pressed.
bool ViewerInputState::button_pressed(RemoteMouseButton button) const {
    std::lock_guard lock(mutex_);
    return (pressed_buttons_ & button_mask_bit(button)) != 0;
}

std::optional<ViewerPoint> ViewerInputState::last_pointer() const {
    std::lock_guard lock(mutex_);
    return last_pointer_;
}

}  // namespace brenmarlow::client
