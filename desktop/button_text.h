#pragma once
// The face rule of every push button but a dialog's answers: at most four characters on the button,
// the long wording belongs in the tooltip or the status line.
#include <string>

#include "app/base/json.h"

namespace desktop {

std::string _short_button_text(const app::Json& text);
std::string _short_button_text(const std::string& text);

}  // namespace desktop
