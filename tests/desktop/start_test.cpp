// The start of the program with a user data folder it cannot make or write.
// The folder is settled once per process, so each case runs this test program
// again as a child with its own VNT_USER_DATA_DIR, where the child role calls
// desktop::run with the dialogs answered by the seam.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/dialogs/message_dialogs.h"
#include "desktop/main_window.h"
#include "desktop/theme.h"
#include "tests/desktop/desktop_fixtures.h"
#include "tests/desktop/seam_fakes.h"
#include "tests/support/child_process.h"
#include "tests/support/full_disk.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;

constexpr const char* ROLE = "VNT_TEST_START_ROLE";      // "refused" or "starts"
constexpr const char* CAUSE = "VNT_TEST_START_CAUSE";    // the cause the refusal must name

// This test again in a fresh process with the user data folder and the role
// given; its exit code (0 when the child's expectations held).
int run_child(const std::string& data_dir, const std::string& role, const std::string& cause) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("VNT_USER_DATA_DIR=", 0) != 0 && entry.rfind("VNT_TEST_START_", 0) != 0) env.push_back(entry);
    }
    env.push_back("VNT_USER_DATA_DIR=" + data_dir);
    env.push_back(std::string(ROLE) + "=" + role);
    env.push_back(std::string(CAUSE) + "=" + cause);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    const std::string filter =
        std::string("--gtest_filter=") + ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
        "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter_arg = filter;
    argv = {self.data(), filter_arg.data(), nullptr};
    return test_support::run_in_child([&] {
        ::execve("/proc/self/exe", argv.data(), envp.data());
        return 127;
    });
}

// The answers of the seam, each notice also built as the real box the user
// gets (its frame, its icons), only not waited on.
struct BuiltNotices : seam_fakes::ScriptedDialogs {
    int built = 0;
    int unlike_the_programs = 0;  // how far the box is drawn from one over a window
    void notice(QWidget* parent, const QString& title, const QString& message) override {
        ScriptedDialogs::notice(parent, title, message);
        desktop::NoticeDialog box(parent, title, message);
        ++built;
        // The same box over a window of the program, styled as every dialog is.
        QWidget window;
        window.setStyleSheet(desktop::QSS());
        desktop::NoticeDialog styled(&window, title, message);
        const QSize size = box.sizeHint().expandedTo(styled.sizeHint()).expandedTo(box.minimumSizeHint());
        box.resize(size);
        styled.resize(size);
        unlike_the_programs = desktop_fixtures::largest_channel_difference(box.grab().toImage(), styled.grab().toImage());
    }
};

// The child's part: start the program and see what the user is told.
void child_role(const std::string& role) {
    seam_fakes::SeamScope seams;
    BuiltNotices boxes;
    desktop::set_dialogs(&boxes);
    desktop_fixtures::app();
    if (role == "starts") {
        // The window comes up; the program is then ended as the user would.
        QTimer up;
        up.setInterval(10);
        QObject::connect(&up, &QTimer::timeout, [] {
            for (const auto& w : desktop::_windows())
                if (w && w->isVisible()) QApplication::exit(0);
        });
        up.start();
        EXPECT_EQ(desktop::run(), 0);
        EXPECT_FALSE(desktop::_windows().isEmpty());
        for (const auto& told : boxes.shown) EXPECT_NE(told.title, "无法启动");
        return;
    }
    EXPECT_EQ(desktop::run(), 1);
    EXPECT_TRUE(desktop::_windows().isEmpty());
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.built, 1);
    // Drawn as the program's boxes are: its close button shows on the title bar.
    EXPECT_LE(boxes.unlike_the_programs, 8);
    const auto& told = boxes.shown[0];
    EXPECT_EQ(told.kind, "notice");
    EXPECT_EQ(told.title, "无法启动");
    // The folder by name, and the cause in the system's Chinese wording.
    EXPECT_TRUE(told.message.contains(QString::fromLocal8Bit(std::getenv("VNT_USER_DATA_DIR")))) << told.message.toStdString();
    EXPECT_TRUE(told.message.contains(QString::fromUtf8(std::getenv(CAUSE)))) << told.message.toStdString();
}

}  // namespace

TEST(Start, AUserDataFolderThatCannotBeMadeIsToldAndTheProgramEnds) {
    if (const char* role = std::getenv(ROLE)) return child_role(role);
    test_support::TempDir tmp;
    const stdfs::path file = tmp.path() / "一个文件";
    std::ofstream(file) << "不是文件夹";
    // A part of the path is a file: nothing can be made below it.
    EXPECT_EQ(run_child((file / "数据").string(), "refused", "路径中有一段不是文件夹：" + (file / "数据").string()), 0);

    test_support::ReadOnlyFolder read_only;
    if (!read_only.mounted()) GTEST_SKIP() << "mounting a read-only folder needs root";
    // A read-only folder that lacks the keys folder: it cannot be made.
    stdfs::create_directories(read_only.path() / "空" / "projects");
    // One that already holds what the program needs starts as before.
    stdfs::create_directories(read_only.path() / "齐全" / "projects");
    stdfs::create_directories(read_only.path() / "齐全" / "credentials");
    read_only.seal();
    const stdfs::path bare = read_only.path() / "空";
    EXPECT_EQ(run_child(bare.string(), "refused", "只读文件系统：" + (bare / "credentials").string()), 0);
    EXPECT_EQ(run_child((read_only.path() / "齐全").string(), "starts", ""), 0);
}
