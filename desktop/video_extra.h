#pragma once
// The panel_extra text of a video configuration: the user's extra workflow
// inputs with the aspect or resolution choice merged under the service's names.
#include <string>

#include "app/base/json.h"

namespace desktop {

std::string _video_extra(const app::Json& values, const std::string& mode);

}  // namespace desktop
