#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/base/errors.h"
#include "app/project/brand.h"
#include "app/project/core_skills.h"
#include "app/project/runtime_paths.h"
#include "tests/support/temp_dir.h"

namespace rp = app::runtime_paths;
namespace sk = app::core_skills;
using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;

namespace {
// Runs initialisation with VNT_USER_DATA_DIR set (or unset) for the call only.
rp::Paths init_with(const char* user_dir, const std::filesystem::path& root, bool release = false) {
    const char* old = getenv("VNT_USER_DATA_DIR");
    const std::string saved = old ? old : "";
    if (user_dir) setenv("VNT_USER_DATA_DIR", user_dir, 1);
    else unsetenv("VNT_USER_DATA_DIR");
    struct Restore {
        bool had;
        std::string v;
        ~Restore() {
            if (had) setenv("VNT_USER_DATA_DIR", v.c_str(), 1);
            else unsetenv("VNT_USER_DATA_DIR");
        }
    } restore{old != nullptr, saved};
    return rp::initialise(root, release);
}
}  // namespace

TEST(RuntimePaths, UserDataDirWithTildeIsCreatedAndSeeded) {
    TempDir home, root;
    write_file(root / "desktop_config.json", "{\"script\": {}}");
    const char* old_home = getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    setenv("HOME", home.path().c_str(), 1);
    auto p = init_with("~/vdata", root.path());
    setenv("HOME", saved_home.c_str(), 1);
    EXPECT_EQ(p.WRITABLE_ROOT, home / "vdata");
    EXPECT_TRUE(std::filesystem::is_directory(home / "vdata/projects"));
    EXPECT_TRUE(std::filesystem::is_directory(home / "vdata/credentials"));
    struct stat st {};
    ::stat((home / "vdata/credentials").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(home / "vdata/desktop_config.json"), "{\"script\": {}}");
    EXPECT_FALSE(p.PACKAGED);
}

TEST(RuntimePaths, EmptyVariableRelativeValueAndPackagedDefault) {
    TempDir root, work;
    // Empty: treated as unset, so a development run writes into the root.
    auto dev = init_with("", root.path());
    EXPECT_EQ(dev.WRITABLE_ROOT, root.path());
    EXPECT_TRUE(std::filesystem::is_directory(root / "projects"));
    // Relative: stays relative to the working folder.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    auto rel = init_with("rel/data", root.path());
    std::filesystem::current_path(cwd);
    EXPECT_EQ(rel.WRITABLE_ROOT, std::filesystem::path("rel/data"));
    EXPECT_TRUE(std::filesystem::is_directory(work / "rel/data/credentials"));
    // Packaged without the variable: the per-user Application Support folder.
    TempDir home;
    const std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    auto packaged = init_with(nullptr, root.path(), /*release=*/true);
    setenv("HOME", saved_home.c_str(), 1);
    EXPECT_TRUE(packaged.PACKAGED);
    EXPECT_EQ(packaged.WRITABLE_ROOT, home / "Library/Application Support/Vantorel");
}

TEST(RuntimePaths, SeedingNeverReplacesAndFallsBackToAppFolder) {
    TempDir root, data;
    write_file(root / "app/desktop_config.json", "second");
    auto p = init_with(data.path().c_str(), root.path());
    EXPECT_EQ(read_file(p.CONFIG_PATH), "second");
    write_file(root / "desktop_config.json", "first");
    write_file(p.CONFIG_PATH, "");
    rp::_seed_default_config(p);
    EXPECT_EQ(read_file(p.CONFIG_PATH), "");  // an existing (even empty) file stays
    TempDir data2;
    std::filesystem::create_directories(data2 / "desktop_config.json");
    EXPECT_NO_THROW(init_with(data2.path().c_str(), root.path()));
    TempDir empty_root, data3;
    auto none = init_with(data3.path().c_str(), empty_root.path());
    EXPECT_FALSE(std::filesystem::exists(none.CONFIG_PATH));
    TempDir data4;
    write_file(data4 / "projects", "a file");
    EXPECT_THROW(init_with(data4.path().c_str(), root.path()), app::FileError);
}

TEST(RuntimePaths, MacBundleDetection) {
    EXPECT_TRUE(rp::_is_macos_app_bundle("/Applications/Vantorel.app/Contents/MacOS"));
    EXPECT_TRUE(rp::_is_macos_app_bundle("/x/MACOS/a/b/contents/c"));
    EXPECT_FALSE(rp::_is_macos_app_bundle("/x/Contents.app/MacOS"));
    EXPECT_FALSE(rp::_is_macos_app_bundle("/home/user/vantorel"));
}

TEST(CoreSkills, ReadResourceDecodingAndNewlines) {
    TempDir root;
    write_file(root / "skills/a/SKILL.md", "\xEF\xBB\xBF---\nname: a\n---\r\nbody\rend");
    EXPECT_EQ(sk::read_resource("skills/a/SKILL.md", root.path()), "---\nname: a\n---\nbody\nend");
    write_file(root / "prompts/two_bom.txt", "\xEF\xBB\xBF\xEF\xBB\xBFx");
    EXPECT_EQ(sk::read_resource("prompts/two_bom.txt", root.path()), "\uFEFFx");
    write_file(root / "prompts/empty.txt", "");
    EXPECT_EQ(sk::read_resource("prompts/empty.txt", root.path()), "");
    write_file(root / "prompts/bad.txt", "\xFF\xFE");
    EXPECT_THROW(sk::read_resource("prompts/bad.txt", root.path()), app::DecodeError);
    EXPECT_THROW(sk::read_resource("prompts/missing.txt", root.path()), app::FileError);
    std::filesystem::create_directories(root / "skills/empty");
    EXPECT_THROW(sk::read_resource("skills/empty/SKILL.md", root.path()), app::FileError);
    EXPECT_FALSE(sk::available("skills/empty/SKILL.md", root.path()));
    EXPECT_FALSE(sk::available("skills/a", root.path()));
    EXPECT_TRUE(sk::available("skills/a/SKILL.md", root.path()));
    // A changed file is seen at the next read.
    write_file(root / "prompts/empty.txt", "new");
    EXPECT_EQ(sk::read_resource("prompts/empty.txt", root.path()), "new");
}

TEST(CoreSkills, PathsThatClimbOutAreRefused) {
    TempDir root;
    write_file(root / "outside.txt", "secret");
    std::filesystem::create_directories(root / "res/skills");
    for (const std::string rel : {"../outside.txt", "/etc/passwd", "skills/../../outside.txt", "a\\b"}) {
        EXPECT_THROW(sk::read_resource(rel, root / "res"), app::FileError) << rel;
        EXPECT_FALSE(sk::available(rel, root / "res")) << rel;
    }
    for (const std::string& name : std::vector<std::string>{"..", "../x", "/abs", "a\\b", std::string("a\0b", 3)})
        EXPECT_THROW(sk::load(name), app::FileError) << name;
}

TEST(Brand, ConstantsAndWindowTitle) {
    EXPECT_EQ(std::string(app::brand::APP_TAGLINE), "智能创作 · 批量生成 · 连续性控制 · 一键成片");
    EXPECT_EQ(app::brand::ICON_PNG(), rp::ROOT() / "brand" / "vantorel.png");
    EXPECT_TRUE(std::filesystem::exists(app::brand::ICON_PNG()));
    EXPECT_TRUE(std::filesystem::exists(app::brand::ICON_ICO()));
    EXPECT_EQ(app::brand::window_title("  我的剧 ", "我的剧_1234"), "Vantorel — 我的剧  ·  我的剧_1234");
    EXPECT_EQ(app::brand::window_title(" ", ""), "Vantorel — 未创建项目");
    EXPECT_EQ(app::brand::window_title("{suffix}", ""), "Vantorel — {suffix}");
}

TEST(RuntimePaths, ProcessValuesHonourTheTestDataDir) {
    EXPECT_EQ(rp::WRITABLE_ROOT(), std::filesystem::path(getenv("VNT_USER_DATA_DIR")));
    EXPECT_EQ(rp::PROJECTS_DIR(), rp::WRITABLE_ROOT() / "projects");
    EXPECT_TRUE(std::filesystem::exists(rp::ROOT() / "app"));
    // The shipped default configuration carries no key or token.
    const std::string shipped = read_file(rp::ROOT() / "app" / "desktop_config.json");
    EXPECT_EQ(shipped.find("key"), std::string::npos);
    EXPECT_EQ(shipped.find("token"), std::string::npos);
}
