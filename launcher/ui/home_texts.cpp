/*
 * All step texts sit in one constant table, and every step accessor goes through `step_at`, so the
 * title, hint, tag and tag colour of one index always come from the same row.
 */
#include "launcher/ui/home_texts.h"

namespace brenmarlow::launcher {
namespace {

struct HomeStep {
    std::u16string_view title;
    std::u16string_view hint;
    bool automatic;
};

// Rows 0 and 1 are flagged automatic and rows 2 and 3 optional; both the tag text and its colour
// follow this flag.
constexpr HomeStep home_steps[] = {
    {u"Step 1  Agent ID", u"发给要连接你的人 / Share with controller", true},
    {u"Step 2  允许群控台 ID", u"默认允许这个主控端 / Keep default for first use", true},
    {u"Step 3  服务器地址", u"局域网不用填服务器 / LAN does not need a server", false},
    {u"Step 4  令牌文件", u"公网服务器要求时才选 / Public server only", false},
};

const HomeStep& step_at(std::int32_t step) {
    // Index 3 is reached through the fallback branch, not the range test; so are -1 and 7, which
    // therefore read row 3.
    return step >= 0 && step <= 2 ? home_steps[step] : home_steps[3];
}

}  // namespace

std::u16string_view home_card_title() { return u"被控端入网 / Agent onboarding"; }

std::u16string_view home_card_subtitle() {
    return u"本机作为 Agent 注册到服务器，群控台可以在设备列表中找到它。 / Register this PC as an "
           u"Agent.";
}

std::u16string_view home_setup_hint() {
    return u"Agent ID 已自动生成，首次使用保持默认即可入网。 / Agent defaults are ready.";
}

std::u16string_view home_step_title(std::int32_t step) { return step_at(step).title; }

std::u16string_view home_step_hint(std::int32_t step) { return step_at(step).hint; }

std::u16string_view home_step_tag(std::int32_t step) {
    return step_at(step).automatic ? u"Auto" : u"Optional";
}

RgbColor home_step_tag_color(std::int32_t step, BuildFlavor flavor) {
    return step_at(step).automatic ? product_accent_color(flavor) : muted_text_color;
}

}  // namespace brenmarlow::launcher
