#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <cstdlib>
#include <memory>

#include "app/media/picture_check.h"
#include "tests/support/temp_dir.h"

using test_support::TempDir;

namespace {

// How a program holds its application object when it leaves main.
enum class Application { none, ended_before_exit, alive_at_exit };

struct ExitCase {
    const char* name;
    Application application;
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

// Checks a picture the way the engine does, with Qt's pool at work, and
// leaves through exit so the handlers run as they do after main returns.
bool picture_checks_sound() {
    TempDir dir;
    // Large enough that Qt splits its conversion across the pool's threads.
    QImage picture(1600, 1200, QImage::Format_ARGB32);
    picture.fill(Qt::darkCyan);
    const auto path = dir / "still.png";
    return picture.convertToFormat(QImage::Format_RGB888).save(QString::fromStdString(path.string())) &&
           !app::media::picture_problem(path);
}

// Checks a picture the way the engine does, with Qt's pool at work, and
// leaves through exit so the handlers run as they do after main returns.
[[noreturn]] void check_a_picture_and_exit(Application application) {
    static int argc = 1;
    static char name[] = "qt_pool_test";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<QGuiApplication> app;
    if (application != Application::none) app = std::make_unique<QGuiApplication>(argc, argv);
    const bool sound = picture_checks_sound();
    if (application == Application::ended_before_exit) app.reset();
    if (application == Application::alive_at_exit) (void)app.release();  // as a program with a static application does
    std::exit(sound ? 0 : 3);
}

class QtPoolExit : public ::testing::TestWithParam<ExitCase> {};

}  // namespace

// A fresh process per case: the handler under test runs once, at exit.
TEST_P(QtPoolExit, ProgramEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_a_picture_and_exit(GetParam().application), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Applications, QtPoolExit,
                         ::testing::Values(ExitCase{"without_application", Application::none},
                                           ExitCase{"application_ended_before_exit", Application::ended_before_exit},
                                           ExitCase{"application_alive_at_exit", Application::alive_at_exit}),
                         [](const auto& info) { return std::string(info.param.name); });
