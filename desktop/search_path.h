#pragma once
// The program search path of the packaged application: its own folder first,
// so programs started by bare name (ffmpeg) are found beside the executable.
#include <string>

namespace desktop {

// "folder:old" or, when the old value is empty, the folder alone.
std::string packaged_search_path(const std::string& folder, const std::string& old_path);
// Puts the running executable's resolved folder first on PATH.
void prepend_executable_folder_to_path();

}  // namespace desktop
