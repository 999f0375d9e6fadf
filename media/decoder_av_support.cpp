/*
 * Holds the libav error-text helper and the start-up scope, whose begin only marks it started.
 */
#include "media/decoder_av_support.h"

extern "C" {
#include <libavutil/error.h>
}

namespace brenmarlow::client {

bool MediaFoundationStartup::begin(std::string* /*error*/) {
    started_ = true;
    return true;
}

std::string FormatAvError(std::string_view step, int averror) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // av_strerror fails when it has no text for the code; the brackets then stay empty.
    if (av_strerror(averror, text, sizeof(text)) < 0) {
        text[0] = '\0';
    }
    std::string result(step);
    result += " failed with AVERROR ";
    result += std::to_string(averror);
    result += " (";
    result += text;
    result += ")";
    return result;
}

}  // namespace brenmarlow::client
