// The screen wall's workspace file: any text reads as a valid workspace, which writes back and
// reads again to the same workspace.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "launcher/ui/workspace_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenmarlow;
    const auto workspace = launcher::parse_screen_wall_workspace(fuzz::input_text(data, size));
    fuzz::check(workspace.device_ids.size() <= launcher::workspace_device_limit,
                "workspace holds more devices than the limit");
    fuzz::check(workspace.groups.size() <= launcher::workspace_group_limit,
                "workspace holds more groups than the limit");
    for (const auto& group : workspace.groups) {
        fuzz::check(!group.key.empty() && !group.name.empty(), "a stored group lacks key or name");
    }
    // Names that were read are valid UTF-16, so writing cannot fail here.
    const std::string text = launcher::format_screen_wall_workspace(workspace);
    fuzz::check(launcher::parse_screen_wall_workspace(text) == workspace,
                "workspace changed through a write and a read");
    return 0;
}
