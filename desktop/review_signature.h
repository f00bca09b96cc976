#pragma once
// Cheap, comparable summaries of a step's stored output, so a viewed review
// page is rebuilt only when what it shows changed. Listings, sizes and
// modification times only; nothing is written. Step 5 is the window's (its
// asset pictures).
#include <filesystem>

#include "app/base/json.h"

namespace desktop::review_signature {

// [step, items...]; null for steps without one or when the folder could not
// be read consistently (a file caught half-written, a vanished listing).
// `joins`: the failed episode joins step 7 shows (manifest records).
app::Json of(const std::filesystem::path& folder, int step, const app::Json& tasks,
             const app::Json& joins = app::Json());

}  // namespace desktop::review_signature
