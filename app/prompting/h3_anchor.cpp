/*
 * Builds the anchor sentence from a picture label and puts it before a prompt; a blank label means
 * there is no frame to continue from and leaves the prompt as it is.
 */
#include "app/prompting/h3_anchor.h"

#include "app/base/text.h"
#include "app/base/value.h"

namespace app::h3_anchor {

std::string continuation_anchor(const Json& picture_label) {
    const std::string label = text::strip(value::text_or_empty(picture_label));
    if (label.empty()) return "";
    return "For the target video, at 0.00 seconds, " + label +
           " is the exact first frame to continue from: Shot 1 begins from the identical subjects, composition, "
           "props and screen direction in " +
           label + " and then develops forward. " + label +
           " is the OPENING frame only \u2014 never reproduce it as the ending or final frame of this clip.\n\n";
}

std::string apply_continuation_anchor(const std::string& prompt, const Json& picture_label) {
    const std::string anchor = continuation_anchor(picture_label);
    if (anchor.empty()) return prompt;
    // Searches without the anchor's closing blank line, so an anchor is still recognised when the
    // white space after it was changed.
    if (prompt.find(text::strip(anchor)) != std::string::npos) return prompt;
    return anchor + prompt;
}

}  // namespace app::h3_anchor
