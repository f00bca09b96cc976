/*
 * Exercises project storage on a real file system: how titles become folder names, how JSON and
 * text are written and read back, and how locks behave. Many tests work in a TempDir of their own,
 * while those of project_dir() create folders under storage::DATA(). The writing tests rest on one
 * promise: content goes to a hidden temporary beside the target, which then changes as a whole, so
 * a failure, a killed writer or a parallel reader meets the old file or the new one. To force
 * those cases the tests take away permissions, fork writers and hold locks, and leftovers() shows
 * whether a temporary stayed behind.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/text.h"
#include "app/project/runtime_paths.h"
#include "app/project/storage.h"
#include "app/base/fs.h"
#include "tests/support/child_process.h"
#include "tests/support/full_disk.h"
#include "tests/support/temp_dir.h"

using app::Json;
namespace storage = app::storage;
using test_support::TempDir;

namespace {
// Lists the hidden .tmp files directly in dir. Subfolders are not searched, so the caller passes
// the folder that holds the target itself.
std::vector<std::string> leftovers(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        // The length test leaves out a file called just ".tmp", whose single full stop would serve
        // as both the prefix and part of the ending.
        if (name.size() > 4 && name[0] == '.' && name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
}
}  // namespace

TEST(SafeName, ForbiddenCharactersTrimAndCut) {
    // Each forbidden character becomes one underscore, spaces and full stops go from both ends,
    // and an empty result takes the fallback title. So "../../etc" loses its first two full stops
    // and ends as "_.._etc", while the ideographic space U+3000 is kept. The NUL case needs its
    // explicit length, since the literal alone would end at the NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a/b:c?.  ", "a_b_c_"},
        {"...", "未命名短剧"},
        {"   ", "未命名短剧"},
        {"", "未命名短剧"},
        {"a\tb\nc", "a_b_c"},
        {"..", "未命名短剧"},
        {"../../etc", "_.._etc"},
        {"/abs/path", "_abs_path"},
        {"C:\\x", "C__x"},
        {"<>|\"*", "_____"},
        {"\u3000短剧\u3000", "\u3000短剧\u3000"},
        {std::string("a\0b", 3), "a_b"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(storage::safe_name(in), want) << in;
    std::string seventy;
    for (int i = 0; i < 70; ++i) seventy += "剧";
    // The limit counts characters, not bytes: 70 characters of three bytes are cut to 60, which is
    // 180 bytes.
    EXPECT_EQ(app::text::length(storage::safe_name(seventy)), 60u);
    // Trimming happens before the cut, so a cut name can end in a full stop.
    EXPECT_EQ(storage::safe_name(std::string(59, 'a') + ". b"), std::string(59, 'a') + ".");
}

TEST(SafeName, BytesThatAreNoUtf8BecomeReplacementCharacters) {
    // Each undecodable byte gets its own replacement character, not each broken sequence: E5 89
    // begins a three-byte character and gives two.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xFF短剧", "\uFFFD短剧"},
        {"a\xC0\x80" "b", "a\uFFFD\uFFFDb"},        // overlong NUL
        {"\xED\xA0\x80x", "\uFFFD\uFFFD\uFFFDx"},  // a surrogate
        {"剧\xE5\x89", "剧\uFFFD\uFFFD"},          // cut inside a character
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(storage::safe_name(in), want) << in;
    // The folder of such a title takes its status like any other.
    const auto dir = storage::project_dir("雨夜\xB0\xA1欠条", "abcdef1234");
    EXPECT_TRUE(app::text::valid_utf8(dir.filename().string()));
    storage::write_json(dir / "status.json", Json{{"title", dir.filename().string()}});
    // The two stray bytes became two replacement characters and the id was cut to its first eight
    // characters, so the name can be stored as JSON text, which has to be UTF-8.
    EXPECT_EQ(storage::read_json(dir / "status.json")["title"], "雨夜\uFFFD\uFFFD欠条_abcdef12");
}

TEST(SafeName, ProjectFolderNeverLeavesTheProjectsFolder) {
    for (const std::string title : {"..", "../x", "/etc/passwd", "a/../../b", ".", " .. ", "\\..\\.."}) {
        const auto dir = storage::project_dir(title, "1234567890abcdef");
        EXPECT_EQ(dir.parent_path(), storage::DATA()) << title;
        // The check above compares the path only as text. canonical() follows links and ".." on
        // disk and fails on a path that does not exist, so this also proves that the folder was
        // made.
        EXPECT_EQ(std::filesystem::canonical(dir).parent_path(), std::filesystem::canonical(storage::DATA())) << title;
    }
}

TEST(ProjectDir, NamesAndReuse) {
    const auto a = storage::project_dir("我的短剧", "1234567890abcdef");
    EXPECT_EQ(a.filename().string(), "我的短剧_12345678");
    // The same title and id lead back to the same folder, although it exists by now.
    EXPECT_EQ(storage::project_dir("我的短剧", "1234567890abcdef"), a);
    EXPECT_EQ(storage::project_dir("t", "12345").filename().string(), "t_12345");
    EXPECT_EQ(storage::project_dir("t", "").filename().string(), "t_");
    // The id is cut in characters, never inside a character.
    EXPECT_EQ(storage::project_dir("t", "任务一二三四五六七八").filename().string(), "t_任务一二三四五六");
    // A plain file already stands where the folder "blocked_x" would go, so the call has to throw
    // and not return a path that cannot hold files.
    test_support::write_file(storage::DATA() / "blocked_x", "file");
    EXPECT_THROW(storage::project_dir("blocked", "x"), app::FileError);
}

TEST(WriteJson, ExactBytesOwnerOnlyAndNoLeftovers) {
    TempDir tmp;
    // Neither "deep" nor "er" exists yet; the write makes the parent folders itself.
    const auto path = tmp / "deep/er/01_story_bible.json";
    storage::write_json(path, Json{{"标题", "短剧"}});
    // The exact bytes matter: two spaces of indentation, Chinese text unescaped and no newline at
    // the end.
    EXPECT_EQ(test_support::read_file(path), "{\n  \"标题\": \"短剧\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(leftovers(path.parent_path()).empty());
    storage::write_json(path, Json::array({1, 2.5, nullptr}));
    EXPECT_EQ(storage::read_json(path), Json::array({1, 2.5, nullptr}));
    // Number types survive the round trip: 1 comes back as an integer, not as 1.0.
    EXPECT_TRUE(storage::read_json(path)[0].is_number_integer());
    EXPECT_TRUE(storage::read_json(path)[1].is_number_float());
}

TEST(ReadJson, MissingDefaultNullAndDamagedFiles) {
    TempDir tmp;
    EXPECT_TRUE(storage::read_json(tmp / "missing.json").is_null());
    EXPECT_EQ(storage::read_json(tmp / "missing.json", Json::array()), Json::array());
    test_support::write_file(tmp / "null.json", "null");
    // A file holding null has a value, so the default is not used; the default stands only for a
    // file that is absent.
    EXPECT_TRUE(storage::read_json(tmp / "null.json", Json::array()).is_null());
    // Damaged content must throw even with a default given. Otherwise a caller could take a broken
    // file for a missing one and write over it.
    for (const char* bad : {"", "\xEF\xBB\xBF{}", "{\"a\": [1, 2", "{\"a\": 1} trailing"}) {
        test_support::write_file(tmp / "bad.json", bad);
        EXPECT_THROW(storage::read_json(tmp / "bad.json", Json::object()), app::JsonParseError) << bad;
    }
    try {
        test_support::write_file(tmp / "bom.json", "\xEF\xBB\xBF{}");
        storage::read_json(tmp / "bom.json");
        FAIL();
    } catch (const app::JsonParseError& e) {
        EXPECT_NE(std::string(e.what()).find("字节顺序标记"), std::string::npos) << e.what();
    }
    // E9 is an accented letter in Latin-1 but broken UTF-8 here, and is reported as a decoding
    // error, not as a JSON one.
    test_support::write_file(tmp / "latin.json", "\"\xE9t\xE9\"");
    EXPECT_THROW(storage::read_json(tmp / "latin.json"), app::DecodeError);
    std::filesystem::create_directories(tmp / "folder.json");
    try {
        storage::read_json(tmp / "folder.json", Json::object());
        FAIL() << "a folder is no file";
    } catch (const app::FileError& e) {
        EXPECT_NE(std::string(e.what()).find("是文件夹"), std::string::npos) << e.what();
    }
    // A link to nothing is nothing: the default.
    std::filesystem::create_symlink(tmp / "nowhere.json", tmp / "dangling.json");
    EXPECT_EQ(storage::read_json(tmp / "dangling.json", Json::array()), Json::array());
    // A path that cannot be examined is not a missing file: no default.
    EXPECT_THROW(storage::read_json(tmp / (std::string(300, 'n') + ".json"), Json::array()), app::FileError);
    // Root passes permission checks, so this part runs for other users only. Mode 0 on the folder
    // blocks the lookup of anything below it, and the mode is given back so that the folder can be
    // cleaned up.
    if (::geteuid() != 0) {
        test_support::write_file(tmp / "locked/data.json", "[1]");
        ::chmod((tmp / "locked").c_str(), 0);
        EXPECT_THROW(storage::read_json(tmp / "locked/data.json", Json::array()), app::FileError);
        EXPECT_THROW(storage::read_text(tmp / "locked/data.json", "default"), app::FileError);
        ::chmod((tmp / "locked").c_str(), 0700);
    }
    try {
        test_support::write_file(tmp / "bad.json", "{");
        storage::read_json(tmp / "bad.json");
    } catch (const app::JsonParseError& e) {
        EXPECT_NE(std::string(e.what()).find("bad.json"), std::string::npos);
    }
}

TEST(WriteText, FailureKeepsOldContentAndLeavesNoTemporary) {
    if (::geteuid() == 0) {
        // Root ignores folder permissions; a file standing where the folder should be fails for everyone.
        TempDir tmp;
        test_support::write_file(tmp / "not_a_dir", "x");
        EXPECT_THROW(storage::write_text(tmp / "not_a_dir/f.txt", "v"), app::FileError);
        // A file cannot be renamed over a folder. Wherever the write gives up, no temporary may be
        // left.
        std::filesystem::create_directories(tmp / "target.txt");
        EXPECT_THROW(storage::write_text(tmp / "target.txt", "v"), app::FileError);
        EXPECT_TRUE(leftovers(tmp.path()).empty());
        return;
    }
    TempDir tmp;
    storage::write_text(tmp / "f.txt", "old");
    ::chmod(tmp.path().c_str(), 0500);
    // Only the folder lost its write permission, not f.txt, so writing in place would still
    // succeed. The failure shows that the writer needs to create a temporary beside the target.
    EXPECT_THROW(storage::write_text(tmp / "f.txt", "new"), app::FileError);
    ::chmod(tmp.path().c_str(), 0700);
    EXPECT_EQ(test_support::read_file(tmp / "f.txt"), "old");
    EXPECT_TRUE(leftovers(tmp.path()).empty());
}

// Whatever refuses the write, the message names the file the caller writes,
// never the temporary beside it.
TEST(WriteText, AFailedWriteNamesTheTargetFile) {
    test_support::ReadOnlyFolder disk;
    if (!disk.mounted()) GTEST_SKIP() << "mounting a read-only folder needs root";
    // The subfolder has to exist before seal(); otherwise the write would already fail at making
    // the folder and not at the file.
    std::filesystem::create_directories(disk.path() / "05_storyboards");
    disk.seal();
    const auto target = disk.path() / "05_storyboards" / "episode_001.json";
    try {
        storage::write_json(target, Json::object());
        FAIL() << "the write went through";
    } catch (const app::FileError& e) {
        EXPECT_EQ(std::string(e.what()), "只读文件系统：" + target.string());
        EXPECT_EQ(e.path(), target.string());
    }
}

// A held folder that has gone (moved or deleted) is never made again by a
// write below it; there again, writes work as before.
TEST(WriteText, NothingIsMadeBelowAHeldFolderThatHasGone) {
    TempDir tmp;
    const auto project = tmp / "雾港来信_1";
    // This write also creates the project folder, which must be there before it can be held.
    storage::write_text(project / "status.json", "{}");
    app::fs::FolderHold hold(project);
    std::filesystem::rename(project, tmp / "moved");
    // One target lies directly in the held folder and one in a subfolder that never existed, where
    // making the parents would bring the project folder back.
    for (const auto& target : {project / "status.json", project / "05_storyboards" / "episode_001.json"}) {
        try {
            storage::write_text(target, "{}");
            FAIL() << target;
        } catch (const app::FolderGone& e) {
            EXPECT_EQ(std::string(e.what()), "项目文件夹已不在原处（已被移动或删除）：" + project.string());
        }
    }
    EXPECT_FALSE(std::filesystem::exists(project));
    // Folders that are not held are made as before, beside and above it.
    storage::write_text(tmp / "other" / "a.json", "{}");
    // Moved back, it is the same folder as before, so the old hold accepts it and no new one is
    // needed.
    std::filesystem::rename(tmp / "moved", project);
    storage::write_text(project / "05_storyboards" / "episode_001.json", "{}");
    EXPECT_EQ(test_support::read_file(project / "05_storyboards" / "episode_001.json"), "{}");
    // Deleted and made anew empty at its path: the new folder is not the one held.
    std::filesystem::remove_all(project);
    std::filesystem::create_directory(project);
    EXPECT_THROW(storage::write_text(project / "05_storyboards" / "episode_001.json", "{}"), app::FolderGone);
    EXPECT_THROW(storage::write_text(project / "status.json", "{}"), app::FolderGone);
    EXPECT_TRUE(std::filesystem::is_empty(project));
    {
        // Held as it is now (a window opened on the new folder), it is written.
        app::fs::FolderHold again(project);
        storage::write_text(project / "status.json", "{}");
    }
    // The inner hold ended with its block, so after this release nothing holds the path and a
    // write may create the folder again.
    hold.release();
    std::filesystem::remove_all(project);
    storage::write_text(project / "status.json", "{}");
    EXPECT_TRUE(std::filesystem::exists(project / "status.json"));
}

TEST(WriteText, RefusesInvalidUtf8AndKeepsTarget) {
    TempDir tmp;
    storage::write_text(tmp / "f.txt", "old");
    EXPECT_THROW(storage::write_text(tmp / "f.txt", "\xFF"), app::DecodeError);
    EXPECT_EQ(test_support::read_file(tmp / "f.txt"), "old");
}

TEST(WriteText, KilledWriterLeavesOldOrNewNeverTorn) {
    TempDir tmp;
    const auto path = tmp / "status.json";
    // A large record so a write takes long enough to be interrupted mid-way.
    Json big = Json::array();
    for (int i = 0; i < 20000; ++i) big.push_back(Json{{"i", i}, {"text", "第" + std::to_string(i) + "条"}});
    // A complete file is in place before the first kill, so reading works even if a child dies
    // during its very first write.
    storage::write_json(path, Json{{"generation", -1}, {"rows", big}});
    // The delays run from 30 ms to 98 ms in steps of 17 ms, so the kills fall at different points
    // of the writing.
    for (int round = 0; round < 5; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The loop has no end, so the child never returns into the test runner; the kill is
            // what stops it.
            for (int g = 0;; ++g) storage::write_json(path, Json{{"generation", g}, {"rows", big}});
        }
        ::usleep(30000 + round * 17000);
        ::kill(pid, SIGKILL);
        // Waiting for the child makes sure that the writer is gone before the file is read.
        int status = 0;
        ::waitpid(pid, &status, 0);
        const Json back = storage::read_json(path);  // must parse
        // Every generation holds all 20000 rows, so the count is right whichever one survived.
        EXPECT_EQ(back["rows"].size(), 20000u);
    }
}

TEST(WriteText, StaleTemporariesGoUnlessAWriterHoldsThem) {
    TempDir tmp;
    const auto stale = tmp / ".01_story_bible-abc_1234.tmp";
    const auto held = tmp / ".status-zz9_0000.tmp";
    // It has the shape of a temporary but not the ending, so no sweep may touch it.
    const auto other = tmp / ".notes-12345678.txt";
    for (const auto& p : {stale, held, other}) test_support::write_file(p, "half a file");
    // A live writer (here: this test) holds its temporary under a lock.
    const int fd = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A flock belongs to the opened file and not to the process, so this test can play another
    // writer without forking.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    storage::write_json(tmp / "status.json", Json::object());
    // The stale file was left by a write of another target, so writing status.json sweeps the
    // whole folder and not just its own temporaries.
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(held));
    EXPECT_TRUE(std::filesystem::exists(other));
    ::close(fd);  // the writer is gone
    storage::write_json(tmp / "status.json", Json::object());
    EXPECT_FALSE(std::filesystem::exists(held));
    EXPECT_TRUE(std::filesystem::exists(other));

    // Subfolders are swept when asked, as when a project is opened.
    test_support::write_file(tmp / "03_scripts" / ".episode_001-aaaaaaaa.tmp", "{");
    // The result is the number of files removed. Without the second argument only the folder
    // itself is swept, hence 0 and then 1.
    EXPECT_EQ(storage::remove_stale_temporaries(tmp.path()), 0u);
    EXPECT_EQ(storage::remove_stale_temporaries(tmp.path(), true), 1u);
    EXPECT_FALSE(std::filesystem::exists(tmp / "03_scripts" / ".episode_001-aaaaaaaa.tmp"));
}

TEST(FileLock, HeldAcrossProcessesAndDroppedWithAKilledHolder) {
    TempDir tmp;
    const auto lock_file = tmp / ".job.lock";
    {
        auto first = storage::FileLock::try_acquire(lock_file);
        ASSERT_TRUE(first);
        // The refusal must hold within one process too, which rules out fcntl record locks: those
        // belong to the process and would be granted a second time.
        EXPECT_FALSE(storage::FileLock::try_acquire(lock_file)) << "a second holder in this process";
        // The child has its own memory, so it reports through its exit code; 3 stands for a
        // refused lock.
        EXPECT_EQ(test_support::run_in_child([&] { return storage::FileLock::try_acquire(lock_file) ? 0 : 3; }), 3);
    }
    // The first holder went out of scope with the block above, which released the lock.
    EXPECT_TRUE(storage::FileLock::try_acquire(lock_file));
    // A holder killed while it holds the lock leaves nothing stale behind.
    EXPECT_EQ(test_support::run_in_child([&] {
                  auto held = storage::FileLock::acquire(lock_file);
                  ::raise(SIGKILL);
                  return 0;
              }),
              128 + SIGKILL);
    EXPECT_TRUE(storage::FileLock::try_acquire(lock_file));
}

TEST(WriteText, ManyThreadsNeverSeePartialFiles) {
    TempDir tmp;
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                // Each thread writes its own file and reads its neighbour's, with thread 7 reading
                // f0, so every file has one writer and one reader at work together.
                const auto mine = tmp / ("f" + std::to_string(t) + ".json");
                const auto other = tmp / ("f" + std::to_string((t + 1) % 8) + ".json");
                // A write also sweeps the folder, so this checks as well that no thread removes a
                // temporary another one is still using.
                storage::write_json(mine, Json{{"t", t}, {"i", i}, {"pad", std::string(2000, 'x')}});
                try {
                    // The default holds "pad" too, because a neighbour that has not written yet is
                    // no error.
                    const Json v = storage::read_json(other, Json{{"pad", ""}});
                    if (!v.contains("pad")) bad = true;
                } catch (...) {
                    bad = true;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(bad);
    EXPECT_TRUE(leftovers(tmp.path()).empty());
}

TEST(UniquePath, NeverReusesAnExistingName) {
    TempDir tmp;
    EXPECT_EQ(storage::unique_path(tmp / "a.json"), tmp / "a.json");
    test_support::write_file(tmp / "a.json", "1");
    // The number goes before the extension and starts at 2; names already taken are passed over,
    // which gives a-3 below.
    EXPECT_EQ(storage::unique_path(tmp / "a.json"), tmp / "a-2.json");
    test_support::write_file(tmp / "a-2.json", "1");
    EXPECT_EQ(storage::unique_path(tmp / "a.json"), tmp / "a-3.json");
}
