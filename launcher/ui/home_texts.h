#pragma once
// The texts of the sharing build's home page: the onboarding card, the quick setup hint and the
// four numbered steps with their tags. Constant; any thread.

#include <cstdint>
#include <string_view>

#include "launcher/build_flavor.h"

namespace brenmarlow::launcher {

inline constexpr RgbColor muted_text_color{104, 114, 128};

std::u16string_view home_card_title();
std::u16string_view home_card_subtitle();
std::u16string_view home_setup_hint();
// Steps 0..3; any other index gives the last step's title and hint and the "Optional" tag.
std::u16string_view home_step_title(std::int32_t step);
std::u16string_view home_step_hint(std::int32_t step);
std::u16string_view home_step_tag(std::int32_t step);
// "Auto" tags take the product's accent colour, "Optional" tags the muted grey.
RgbColor home_step_tag_color(std::int32_t step, BuildFlavor flavor);

}  // namespace brenmarlow::launcher
