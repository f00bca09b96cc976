// The disk thumbnail cache: sizes, versions, keys, pruning and the safety of
// its folder in the shared temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <QImageReader>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "desktop/thumb_cache.h"
#include "desktop_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace desktop::thumb_cache;
namespace stdfs = std::filesystem;

namespace {

// Members are built in the order they are declared: the folder path needs dir, and scope needs the
// folder path. They go in reverse, so the scope ends before the temporary folder does. The cache
// folder itself is not created here, and tests rely on finding it missing.
class ThumbCache : public ::testing::Test {
protected:
    void SetUp() override { desktop_fixtures::app(); }
    test_support::TempDir dir;
    stdfs::path cache = dir.path() / "cache";
    ScopedCacheDir scope{cache};

    // The file name's extension picks the format. Saving under a name already used overwrites that
    // picture, which is how a test gets a new version of the same source. A failed save marks the
    // test failed but does not stop it.
    QString picture(const std::string& name, int w, int h, QColor colour = Qt::darkCyan) {
        const stdfs::path p = dir.path() / name;
        QImage img(w, h, QImage::Format_RGB32);
        img.fill(colour);
        EXPECT_TRUE(img.save(QString::fromStdString(p.string())));
        return QString::fromStdString(p.string());
    }
    // Lists whatever lies in the folder, not only thumbnails, so leftovers show up in the counts.
    // The error code makes a missing folder give an empty list instead of an exception.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (stdfs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        // Directory order is unspecified; the binary searches and the list comparison need sorted
        // names.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A negative value dates the file in the future.
void age(const stdfs::path& p, int seconds_ago) {
    stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

}  // namespace

// Height is width * h / w, rounded, and at least 1. 1920x1080 gives 106.875, so 107; 1024x768
// gives 142.5, which goes to the even 142, while 4x1 gives 47.5, which goes to the even 48.
// 10000x10 gives 0.19, raised to 1.
TEST_F(ThumbCache, SizesRoundHalfToEven) {
    const std::tuple<int, int, int, QSize> cases[] = {
        {1000, 1500, 190, {190, 285}}, {1920, 1080, 190, {190, 107}}, {1024, 768, 190, {190, 142}},
        {4, 1, 190, {190, 48}},        {10000, 10, 190, {190, 1}},    {100, 50, 190, {190, 95}},
    };
    int n = 0;
    for (const auto& [w, h, width, expected] : cases) {
        const QString source = picture("p" + std::to_string(n++) + ".png", w, h);
        EXPECT_EQ(_thumb_height(w, h, width), expected.height());
        const QImage thumb = thumb_image(source, width);
        EXPECT_EQ(thumb.size(), expected) << w << "x" << h;
        // Looked up only after thumb_image has stored the entry, as cached_image makes nothing
        // itself.
        EXPECT_EQ(cached_image(source, width).size(), expected);
    }
}

TEST_F(ThumbCache, EntriesPerVersionAndWidth) {
    const QString source = picture("a.png", 400, 600);
    EXPECT_TRUE(cached_image(source, 190).isNull());
    EXPECT_FALSE(stdfs::exists(cache));  // created only by the first write
    EXPECT_EQ(thumb_image(source, 190).size(), QSize(190, 285));
    EXPECT_EQ(thumb_image(source, 210).size(), QSize(210, 315));
    // Taken before the source is rewritten below, since both parts go into the key.
    const auto version = _version(source);
    ASSERT_TRUE(version);
    const std::string key = _key(source, 190, version->first, version->second);
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Which of the two keys sorts first is not known beforehand, so min and max put them in the
    // order of the listing.
    EXPECT_EQ(entries(), (std::vector<std::string>{std::min(key, _key(source, 210, version->first, version->second)) + ".png",
                                                   std::max(key, _key(source, 210, version->first, version->second)) + ".png"}));
    EXPECT_EQ(_path_for(source, 190, *version), cache / (key + ".png"));
    struct stat st {};
    ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
    // The mask drops the file type bits, and lstat would describe a link itself rather than its
    // target.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link to the same file shares the entry; a rewritten source is a new version.
    stdfs::create_symlink(dir.path() / "a.png", dir.path() / "link.png");
    EXPECT_FALSE(cached_image(QString::fromStdString((dir.path() / "link.png").string()), 190).isNull());
    picture("a.png", 400, 200, Qt::red);
    // Five seconds ahead, so the new time cannot equal that of the first write, however coarse the
    // file system's clock.
    age(dir.path() / "a.png", -5);
    EXPECT_TRUE(cached_image(source, 190).isNull());
    EXPECT_EQ(thumb_image(source, 190).size(), QSize(190, 95));
    // Widths 190 and 210 of the first version, and 190 of the second.
    EXPECT_EQ(entries().size(), 3u);  // the old entry waits for pruning

    // A stored entry that cannot be decoded stays empty; the source is not opened again.
    const auto now = _version(source);
    desktop_fixtures::write(_path_for(source, 190, *now), "cut short");
    EXPECT_TRUE(thumb_image(source, 190).isNull());
    EXPECT_EQ(test_support::read_file(_path_for(source, 190, *now)), "cut short");
}

TEST_F(ThumbCache, UnreadableSourcesWriteNothing) {
    desktop_fixtures::write(dir.path() / "notes.txt", "text");
    stdfs::create_directories(dir.path() / "folder.png");
    // The last path holds a NUL: cut there, as a C string would be, it would name the existing
    // notes.txt.
    for (const QString& source : {QString(), QString("relative/missing.png"),
                                  QString::fromStdString((dir.path() / "notes.txt").string()),
                                  QString::fromStdString((dir.path() / "folder.png").string()),
                                  QString::fromStdString((dir.path() / "gone.png").string()),
                                  QString::fromStdString((dir.path() / "notes.txt").string()) + QChar(0) + "x"}) {
        EXPECT_TRUE(thumb_image(source, 190).isNull()) << source.toStdString();
        EXPECT_TRUE(cached_image(source, 190).isNull());
    }
    EXPECT_TRUE(entries().empty());
}

TEST_F(ThumbCache, PruneKeepsTheNewest900) {
    stdfs::create_directories(cache);
    for (int i = 0; i < MAX_ENTRIES; ++i) {
        // Starting at 1000 keeps each number at four digits, so name order is also age order.
        const stdfs::path p = cache / ("old" + std::to_string(1000 + i) + ".png");
        desktop_fixtures::write(p, "x");
        age(p, 10000 - i);  // old1000 is the oldest
    }
    desktop_fixtures::write(cache / "keep.txt", "not an entry");
    // Older than every entry, so it would be the first to go if pruning took in files of other
    // kinds.
    age(cache / "keep.txt", 20000);
    thumb_image(picture("a.png", 40, 40), 190);
    auto names = entries();
    EXPECT_EQ(names.size(), 901u);  // 900 entries and the text file
    EXPECT_FALSE(std::binary_search(names.begin(), names.end(), "old1000.png"));
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "old1001.png"));
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "keep.txt"));

    // The count carried over from that listing still trims the next write.
    thumb_image(picture("b.png", 40, 40), 190);
    names = entries();
    EXPECT_EQ(names.size(), 901u);
    EXPECT_FALSE(std::binary_search(names.begin(), names.end(), "old1001.png"));

    // Removed behind our back, the folder is made again on the next miss.
    stdfs::remove_all(cache);
    EXPECT_FALSE(thumb_image(picture("c.png", 40, 40), 190).isNull());
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(ThumbCache, FolderMustBeOwnRealFolder) {
    // A link planted at the cache's name is never read or written through.
    const stdfs::path elsewhere = dir.path() / "elsewhere";
    stdfs::create_directories(elsewhere);
    stdfs::create_directory_symlink(elsewhere, cache);
    // Twice 190x285, so the thumbnail has the planted picture's size and only the colour tells
    // them apart.
    const QString source = picture("a.png", 380, 570);
    const auto version = _version(source);
    QImage planted(190, 285, QImage::Format_RGB32);
    planted.fill(Qt::red);
    // Stored under the exact name the cache would look up, so reading through the link would
    // return the red picture.
    planted.save(QString::fromStdString((elsewhere / _path_for(source, 190, *version).filename()).string()));
    EXPECT_TRUE(cached_image(source, 190).isNull());
    const QImage made = thumb_image(source, 190);
    EXPECT_EQ(made.size(), QSize(190, 285));  // still made, only not stored
    EXPECT_EQ(made.pixelColor(5, 5), QColor(Qt::darkCyan));
    // Removes the link and not its target, so that a real folder can take the name.
    stdfs::remove(cache);

    // Our own folder left open to others is closed to owner-only before use.
    stdfs::create_directories(cache);
    stdfs::permissions(cache, stdfs::perms::owner_all | stdfs::perms::group_all | stdfs::perms::others_all);
    EXPECT_FALSE(thumb_image(source, 190).isNull());
    EXPECT_EQ(stdfs::status(cache).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
    EXPECT_EQ(entries().size(), 1u);  // no side file left behind
}

TEST_F(ThumbCache, WorkersSharingAFullFolderKeepItAtTheLimit) {
    stdfs::create_directories(cache);
    // Two places are left for twelve new thumbnails: 898 + 12 is 910, so the ten oldest must go.
    // The old files are dated over two hours back, which keeps the new ones out of the pruning.
    for (int i = 0; i < MAX_ENTRIES - 2; ++i) {
        const stdfs::path p = cache / ("old" + std::to_string(1000 + i) + ".png");
        desktop_fixtures::write(p, "x");
        age(p, 10000 - i);
    }
    std::vector<QString> sources;
    // All sources are written before any worker starts, so the threads share only the cache folder
    // and the counter.
    for (int i = 0; i < 12; ++i) sources.push_back(picture("s" + std::to_string(i) + ".png", 30 + i, 40));
    std::vector<std::thread> workers;
    std::atomic<int> made = 0;
    // Worker t takes every fourth source from t on, as 1, 5 and 9 for t = 1, so no source is
    // handled twice. t is captured by value because the loop goes on changing it.
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            for (int i = t; i < 12; i += 4) made += thumb_image(sources[i], 190).isNull() ? 0 : 1;
        });
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(made, 12);
    EXPECT_EQ(entries().size(), static_cast<std::size_t>(MAX_ENTRIES));
    // Shows that pruning by one worker did not remove what another had just stored.
    for (const QString& source : sources) EXPECT_FALSE(cached_image(source, 190).isNull()) << source.toStdString();
}
