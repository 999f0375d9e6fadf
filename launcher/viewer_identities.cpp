/*
 * Builds the relay device ids for the launcher's own viewers and the default allow list. Plain ids
 * come from a slot number. Scoped ids append "~" and a random hex suffix that is made once and
 * shared by every scoped id in the process. The allow list joins the plain ids with ", ".
 */
#include "launcher/viewer_identities.h"

#include <stdexcept>
#include <vector>

#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"
#include "protocol/crypto/crypto.h"

namespace brenmarlow::launcher {

// Any failure of random_bytes, and a short result, is reported as std::runtime_error(message), so
// callers see a single error.
std::string generate_guid_hex(const std::string& message) {
    protocol::Bytes random;
    try {
        random = protocol::random_bytes(16);
    } catch (const std::exception&) {
        throw std::runtime_error(message);
    }
    if (random.size() != 16) {
        throw std::runtime_error(message);
    }
    // The masks force the version and variant bits, so the 32 digits form a valid random UUID; a
    // byte 6 of 0xAB becomes 0x4B.
    random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);  // version 4
    random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string hex = to_lower_hex(std::string(random.begin(), random.end()));
    // Only the raw bytes are wiped; the returned hex still carries them.
    protocol::secure_wipe(random);
    return hex;
}

std::u16string wall_viewer_id(std::int32_t slot) {
    return utf8_to_wide("viewer-wall-" + three_digit_number(slot));
}

std::u16string control_viewer_id(std::int32_t slot) {
    return utf8_to_wide("viewer-control-" + three_digit_number(slot));
}

const std::u16string& process_viewer_suffix() {
    // A throwing initialiser leaves the static uninitialised, so the next call tries again.
    static const std::u16string suffix = utf8_to_wide(
        generate_guid_hex("Could not generate a unique control-console Viewer identity."));
    return suffix;
}

std::u16string scoped_wall_viewer_id(std::int32_t slot) {
    // The same suffix goes on every slot's id, for example viewer-wall-001~ followed by the 32
    // digits for slot 0.
    return wall_viewer_id(slot) + u"~" + process_viewer_suffix();
}

std::u16string scoped_control_viewer_id(std::int32_t slot) {
    return control_viewer_id(slot) + u"~" + process_viewer_suffix();
}

std::u16string default_allowed_viewers() {
    std::vector<std::u16string> names{u"viewer-001"};
    // A linear scan skips names already present, so first-seen order is kept.
    const auto add = [&names](std::u16string name) {
        for (const std::u16string& existing : names) {
            if (existing == name) {
                return;
            }
        }
        names.push_back(std::move(name));
    };
    for (std::int32_t slot = 0; slot < 100; ++slot) {
        add(wall_viewer_id(slot));
        add(control_viewer_id(slot));
    }
    std::u16string joined;
    for (const std::u16string& name : names) {
        // The separator goes only between names, so there is no leading or trailing ", ".
        if (!joined.empty()) {
            joined += u", ";
        }
        joined += name;
    }
    return joined;
}

}  // namespace brenmarlow::launcher
