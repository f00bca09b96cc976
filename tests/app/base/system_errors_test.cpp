// The one Chinese wording of the system's failures, and the file helpers and
// exceptions that go through it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/system_errors.h"
#include "tests/support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;

bool has_ascii_letter(const std::string& s) {
    for (const char c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return false;
}

TEST(SystemErrors, EachUsualCauseHasItsChineseWordsAndTheRestTheirNumber) {
    const std::pair<int, const char*> table[] = {
        {ENOSPC, "磁盘空间不足"}, {EACCES, "没有权限"},        {EPERM, "没有权限"},    {EROFS, "只读文件系统"},
        {ENOENT, "文件不存在"},   {EISDIR, "是文件夹"},        {EMFILE, "打开的文件过多"}, {ENFILE, "打开的文件过多"},
        {EIO, "读写错误"},        {EDQUOT, "磁盘配额已用完"},  {ENOTDIR, "路径中有一段不是文件夹"},
        {EXDEV, "不能跨文件系统移动文件"}, {ENOTEMPTY, "文件夹不是空的"},
        {EPROTO, "系统错误（错误号 71）"}, {12345, "系统错误（错误号 12345）"},
    };
    for (const auto& [code, text] : table) {
        EXPECT_EQ(app::system_error_text(code), text) << code;
        EXPECT_EQ(app::system_error_text(std::error_code(code, std::generic_category())), text) << code;
        EXPECT_EQ(app::system_error_text(std::error_code(code, std::system_category())), text) << code;
        EXPECT_FALSE(has_ascii_letter(app::system_error_text(code))) << code;
    }
    // A code of another library's own kind is not an errno value, whatever its number.
    EXPECT_EQ(app::system_error_text(std::error_code(ENOSPC, std::future_category())), "系统错误（错误号 28）");
}

TEST(SystemErrors, ExceptionsOfTheFileFunctionsReadAsCauseAndPath) {
    const test_support::TempDir dir;
    const stdfs::path missing = dir.path() / "缺失.txt";
    std::string shown;
    try {
        (void)stdfs::file_size(missing);
    } catch (const std::exception& e) {
        shown = app::error_text(e);
    }
    EXPECT_EQ(shown, "文件不存在：" + missing.string());
    try {
        throw std::system_error(std::error_code(ENOSPC, std::generic_category()), "write");
    } catch (const std::exception& e) {
        shown = app::error_text(e);
    }
    EXPECT_EQ(shown, "磁盘空间不足");
    // The engine's own errors and every other exception keep their words.
    EXPECT_EQ(app::error_text(app::ValueError("集数必须为 1–200")), "集数必须为 1–200");
    EXPECT_EQ(app::error_text(std::runtime_error("照原样")), "照原样");

    // The engine's file helpers raise FileError in the same words.
    try {
        (void)app::fs::read_bytes(dir.path());
    } catch (const app::FileError& e) {
        shown = e.what();
        EXPECT_EQ(e.code(), EISDIR);
    }
    EXPECT_EQ(shown, "是文件夹：" + dir.path().string());
    const stdfs::path file = dir.path() / "a.txt";
    std::ofstream(file) << "x";
    try {
        app::fs::make_dirs(file / "sub");
    } catch (const app::FileError& e) {
        shown = e.reason();
    }
    EXPECT_EQ(shown, "路径中有一段不是文件夹");
}

}  // namespace
