// The program the user starts: one optional argument, the project folder.
#include <QString>

#include "app/pipeline/job_thread.h"
#include "desktop/main_window.h"

int main(int argc, char** argv) {
    const QString project_dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    // A production job still running does not keep the program open.
    app::pipeline::end_process(desktop::run(project_dir));
}
