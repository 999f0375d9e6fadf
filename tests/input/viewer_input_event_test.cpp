/*
 * Covers the text form of viewer input events. format_viewer_input_event writes eleven name=value
 * lines in a fixed order. parse_viewer_input_event reads them back with set rules for missing,
 * empty, repeated and unknown lines. translate_input_to_desktop shifts pointer positions into
 * capture bounds. Refusals are checked by their exact messages, which parse_error returns.
 */
#include "input/viewer_input_event.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "tests/support/test_support.h"

namespace brenmarlow::client {
namespace {

using test_support::error_of;

std::string parse_error(const std::string& text) {
    return error_of<std::invalid_argument>([&] { parse_viewer_input_event(text); });
}

TEST(ViewerInputEventText, WritesAllElevenLinesInOrder) {
    ViewerInputEvent event;
    event.type = ViewerInputEventType::key_down;
    event.vk = 65;
    event.scan = 30;
    event.timestamp = 123456789;
    EXPECT_EQ(format_viewer_input_event(event),
              "type=3\nbutton=0\nx=0\ny=0\nvk=65\nscan=30\nmodifiers=0\nwheel_delta=0\n"
              "extended=0\nrepeated=0\ntimestamp=123456789\n");

    ViewerInputEvent widest;
    widest.type = ViewerInputEventType::horizontal_wheel;
    widest.button = RemoteMouseButton::x2;
    widest.x = widest.y = widest.wheel_delta = -2147483647 - 1;
    widest.vk = widest.scan = widest.modifiers = 4294967295U;
    widest.timestamp = 18446744073709551615ULL;
    widest.extended = widest.repeated = true;
    // Every field at its longest gives 7 + 9 + 14 + 14 + 14 + 16 + 21 + 24 + 11 + 11 + 31 = 172
    // bytes, well under the 2048 bytes the parser accepts.
    EXPECT_EQ(format_viewer_input_event(widest).size(), 172U);
}

struct RefusedText {
    const char* name;
    std::string text;
    std::string error;
};

TEST(ViewerInputEventText, RefusesEachBadTextWithItsSentence) {
    const std::string wheel_head = "type=5\nx=1\ny=2\n";
    // The size check comes first: a 15-byte head plus 2034 padding bytes is 2049, one over, and is
    // refused even when the text would not parse. Unsigned fields that fit in 64 bits but not 32
    // are out of range. Values past 64 bits, signed, padded, CR-ended or outside int32 are
    // invalid. Button events need a button from 1 to 5, and 6 is unknown on every type.
    const RefusedText cases[] = {
        {"too long", "type=0\nx=0\ny=0\n" + std::string(2049 - 15, '#'),
         "Remote input payload exceeds maximum size."},
        {"too long even when broken", std::string(2049, 'z'),
         "Remote input payload exceeds maximum size."},
        {"empty text", "", "Missing input field: type"},
        {"empty type value", "type=\nx=1\ny=1\n", "Missing input field: type"},
        {"type 7", "type=7\nx=1\ny=1\n", "Unknown remote input type."},
        {"type beyond 32 bits", "type=4294967296\n", "Numeric input field is out of range: type"},
        {"type beyond 64 bits", "type=18446744073709551616\n", "Invalid numeric input field: type"},
        {"negative type", "type=-1\n", "Invalid numeric input field: type"},
        {"plus sign", "type=+1\n", "Invalid numeric input field: type"},
        {"CR LF lines", "type=0\r\nx=1\r\ny=1\r\n", "Invalid numeric input field: type"},
        {"blank before equals", "type =0\nx=1\ny=1\n", "Missing input field: type"},
        {"button_down without button", "type=1\nx=1\ny=1\n", "Missing input field: button"},
        {"button_up with empty button", "type=2\nbutton=\nx=1\ny=1\n",
         "Missing input field: button"},
        {"button 0 on a button event", "type=1\nbutton=0\nx=1\ny=1\n",
         "Missing input field: button"},
        {"button 6 on a move", "type=0\nbutton=6\nx=1\ny=1\n", "Unknown remote mouse button."},
        {"button 6 on a key", "type=3\nbutton=6\n", "Unknown remote mouse button."},
        {"move without x", "type=0\ny=1\n", "Missing input field: x"},
        {"move without y", "type=0\nx=1\n", "Missing input field: y"},
        {"key with bad x", "type=3\nx=abc\n", "Invalid numeric input field: x"},
        {"x above int32", "type=0\nx=2147483648\ny=0\n", "Invalid numeric input field: x"},
        {"x below int32", "type=0\nx=-2147483649\ny=0\n", "Invalid numeric input field: x"},
        {"x with only a minus", "type=0\nx=-\ny=0\n", "Invalid numeric input field: x"},
        {"vk beyond 32 bits", "type=3\nvk=4294967296\n", "Numeric input field is out of range: vk"},
        {"scan with a blank", "type=3\nscan= 30\n", "Invalid numeric input field: scan"},
        {"extended 2", "type=3\nextended=2\n", "Invalid boolean input field: extended"},
        {"repeated huge", "type=3\nrepeated=4294967296\n",
         "Numeric input field is out of range: repeated"},
        {"wheel without delta", wheel_head, "Missing input field: wheel_delta"},
        {"horizontal wheel without delta", "type=6\nx=1\ny=2\n",
         "Missing input field: wheel_delta"},
        {"timestamp beyond 64 bits", "type=3\ntimestamp=18446744073709551616\n",
         "Invalid numeric input field: timestamp"},
        {"negative timestamp", "type=3\ntimestamp=-5\n", "Invalid numeric input field: timestamp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.text), c.error) << c.name;
    }
}

TEST(ViewerInputEventText, ReadsLenientShapesTheWayTheyAreDefined) {
    // Exactly 2048 bytes: padding lines without "=" are skipped.
    std::string exact = "type=0\nx=5\ny=6\n";
    exact += std::string(2048 - exact.size(), '#');
    ASSERT_EQ(exact.size(), 2048U);
    EXPECT_EQ(parse_viewer_input_event(exact).x, 5);

    // An empty vk reads as 0, whereas an empty type is refused. A leading zero still makes
    // extended true, and the last line needs no line end.
    const auto key = parse_viewer_input_event("type=3\nvk=\nextended=01\nx=7\nx=9");
    EXPECT_EQ(key.type, ViewerInputEventType::key_down);
    EXPECT_EQ(key.vk, 0U);
    EXPECT_TRUE(key.extended);
    EXPECT_EQ(key.x, 7);  // the first of two lines counts
    EXPECT_EQ(key.y, 0);

    // Lines may come in any order, and unknown keys and blank lines are skipped. Y is not y, so y
    // stays 3. The smallest int32 is accepted for x.
    const auto move = parse_viewer_input_event("x=-2147483648\nunknown=1\n\ntype=0\ny=3\nY=4");
    EXPECT_EQ(move.x, -2147483647 - 1);
    EXPECT_EQ(move.y, 3);
    EXPECT_EQ(move.wheel_delta, 0);

    // An unknown line whose value holds another = is skipped without error, and button 5 reads as
    // x2.
    const auto press = parse_viewer_input_event("type=1\nbutton=5\nx=1\ny=2\nnote=a=b\n");
    EXPECT_EQ(press.button, RemoteMouseButton::x2);

    // The first of two type lines counts, even when a later one would pass.
    EXPECT_EQ(parse_error("type=4294967296\ntype=3"), "Numeric input field is out of range: type");
}

TEST(ViewerInputEventText, RandomEventsSurviveTheRoundTrip) {
    // A fixed seed makes the 2000 events the same on every run, so a failing index can be
    // replayed.
    std::mt19937_64 random(20261213);
    for (int i = 0; i < 2000; ++i) {
        ViewerInputEvent event;
        event.type = static_cast<ViewerInputEventType>(random() % 7);
        const bool button_event = event.type == ViewerInputEventType::button_down ||
                                  event.type == ViewerInputEventType::button_up;
        // Button events draw 1 to 5 because the parser refuses 0 for them; other events may carry
        // any of 0 to 5.
        event.button =
            static_cast<RemoteMouseButton>(button_event ? 1 + random() % 5 : random() % 6);
        event.x = static_cast<std::int32_t>(random());
        event.y = static_cast<std::int32_t>(random());
        event.vk = static_cast<std::uint32_t>(random());
        event.scan = static_cast<std::uint32_t>(random());
        event.modifiers = static_cast<std::uint32_t>(random());
        event.wheel_delta = static_cast<std::int32_t>(random());
        event.timestamp = random();
        event.extended = random() % 2 == 1;
        event.repeated = random() % 2 == 1;
        ASSERT_EQ(parse_viewer_input_event(format_viewer_input_event(event)), event) << i;
    }
}

TEST(ViewerInputEventText, TranslatesPointerEventsIntoTheCaptureBounds) {
    // Input 0,0 lands at -1920,0 and 1919,1079 at -1,1079. So output is the bounds' corner plus
    // the input, and valid input runs from 0 to one less than each size.
    const InputCaptureBounds left_monitor{-1920, 0, 1920, 1080};
    ViewerInputEvent move;
    move.type = ViewerInputEventType::move;

    const auto origin = translate_input_to_desktop(move, left_monitor);
    EXPECT_EQ(origin.x, -1920);
    EXPECT_EQ(origin.y, 0);

    move.x = 1919;
    move.y = 1079;
    const auto corner = translate_input_to_desktop(move, left_monitor);
    EXPECT_EQ(corner.x, -1);
    EXPECT_EQ(corner.y, 1079);

    struct Refused {
        std::int32_t x, y;
        InputCaptureBounds bounds;
        const char* error;
    };
    // Input equal to the width or height, or below zero, is outside. A zero width or height means
    // no bounds. 2147483640 + 10 overflows int32 and is refused on each axis.
    const Refused refused[] = {
        {1920, 0, left_monitor, "Remote input coordinate is outside capture bounds."},
        {0, 1080, left_monitor, "Remote input coordinate is outside capture bounds."},
        {-1, 0, left_monitor, "Remote input coordinate is outside capture bounds."},
        {0, 0, {0, 0, 0, 1080}, "Remote input capture bounds are not available."},
        {0, 0, {0, 0, 1920, 0}, "Remote input capture bounds are not available."},
        {10, 0, {2147483640, 0, 100, 100}, "Translated input coordinate is out of range: x"},
        {0, 10, {0, 2147483640, 100, 100}, "Translated input coordinate is out of range: y"},
    };
    for (const auto& r : refused) {
        move.x = r.x;
        move.y = r.y;
        EXPECT_EQ(
            error_of<std::invalid_argument>([&] { translate_input_to_desktop(move, r.bounds); }),
            r.error)
            << r.x << "," << r.y;
    }

    // Keys carry no position: they pass even while the bounds are empty.
    ViewerInputEvent key;
    key.type = ViewerInputEventType::key_up;
    key.x = 99999;
    // The key comes back unchanged, its x of 99999 included.
    EXPECT_EQ(translate_input_to_desktop(key, {}), key);
}

}  // namespace
}  // namespace brenmarlow::client
