// The program the user starts: one optional argument, the project folder.
#include <QString>

#include "app/pipeline/job_thread.h"
#include "app/project/runtime_paths.h"
#include "desktop/main_window.h"
#include "desktop/search_path.h"

int main(int argc, char** argv) {
    // Settles the writable data root (folders, first-launch configuration) first.
    (void)app::runtime_paths::paths();
    if (app::runtime_paths::PACKAGED()) desktop::prepend_executable_folder_to_path();
    const QString project_dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    // A production job still running does not keep the program open.
    app::pipeline::end_process(desktop::run(project_dir));
}
