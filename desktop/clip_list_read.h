#pragma once
// The clip list of a running series is a file of megabytes rewritten for every
// clip that moves on, while a page follows it once a second. Reading it again
// parses only the records whose text changed since the last reading and keeps
// the others as they are. The text goes into storage kept from one reading to
// the next (fresh memory costs more than the reading itself), and the last
// reading's text is kept beside it: what the two share at their start and end
// is the same records as before, so only the part between is looked through.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace desktop {

class ClipListRead {
public:
    // Brings `records` to the list in the file, as parsing the whole file
    // would. `records` must be what the previous call left there (else call
    // forget() first). False when the file is missing, unreadable, not UTF-8,
    // no valid JSON or no list: `records` is then left as it was.
    bool refresh(const std::filesystem::path& path, app::Json& records);
    // The records were replaced from elsewhere: the next reading parses all.
    void forget();
    // Changes whenever a reading changed the records or forget() was called:
    // what is worked out from them holds while it stays the same.
    std::uint64_t generation() const { return generation_; }
    // How many records the last reading had to parse: what following the list costs.
    std::size_t parsed_last() const { return parsed_last_; }

private:
    using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
    // Only the part of the new text between what it shares with the last one
    // at its start and at its end; false when that part does not fit between
    // the records around it (the whole text is then looked through).
    bool refresh_between(app::Json& records);
    // The whole new text looked through; `known`: `records` are the last reading's.
    bool refresh_whole(app::Json& records, bool known);

    std::string text_;  // the last good reading
    std::string next_;  // the reading being looked at
    Spans spans_;       // (offset, length) of each record in text_
    const void* array_ = nullptr;  // the list they describe
    std::uint64_t generation_ = 0;
    std::size_t parsed_last_ = 0;
};

// The (offset, length) of each element of the JSON list that makes up the
// whole text, found without parsing them; nothing when the text is not such a
// list as far as its brackets, strings and separators go.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> list_element_spans(std::string_view text);

}  // namespace desktop
