/*
 * Checks how still pictures are named, recorded in the index, imported from uploads and how
 * service errors are cleaned before they are shown. The file tests work in a temporary folder and
 * go through the public calls, so what one call wrote is what the next one reads back. Names are
 * checked as plain text and need no files.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/assets/asset_images.h"
#include "app/assets/reference_sheets.h"
#include "app/base/errors.h"
#include "app/project/storage.h"
#include "tests/support/pictures.h"
#include "tests/support/temp_dir.h"

using app::Json;
using namespace app::asset_images;
using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;
namespace stdfs = std::filesystem;

namespace {

// Looks at the folder's direct entries only, and throws if the folder does not exist, so it is to
// be called after something was written there.
std::size_t corrupt_copies(const stdfs::path& folder) {
    std::size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(folder))
        if (e.path().filename().string().find(".corrupt-") != std::string::npos) ++n;
    return n;
}

}  // namespace

TEST(StillNames, SafeIdsKeysSuffixesAndTargets) {
    EXPECT_EQ(_safe_id(Json()), "asset");
    EXPECT_EQ(_safe_id(Json("")), "asset");
    // Both characters fall outside the allowed set, nothing is left after trimming, and the fixed
    // word takes over.
    EXPECT_EQ(_safe_id(Json("书房")), "asset");
    EXPECT_EQ(_safe_id(Json("loc 01")), "loc_01");
    EXPECT_EQ(_safe_id(Json("__L-01__")), "L-01");
    // The two leading characters and the slash become underscores, and the outer ones are trimmed:
    // "A_1" remains.
    EXPECT_EQ(_safe_id(Json("场景A/1")), "A_1");
    EXPECT_EQ(record_key(Json("props"), Json(7)), "props:7");
    EXPECT_EQ(split_key(Json("locations:L01")), (std::pair<std::string, std::string>{"locations", "L01"}));
    EXPECT_EQ(split_key(Json("props")), (std::pair<std::string, std::string>{"props", ""}));
    // The cut is at the first colon, so an id may contain colons itself. A key without one gives
    // an empty id.
    EXPECT_EQ(split_key(Json("a:b:c")), (std::pair<std::string, std::string>{"a", "b:c"}));
    EXPECT_EQ(split_key(Json()), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(image_suffix("krea2_local"), "png");
    EXPECT_EQ(image_suffix("ark"), "jpg");
    // An empty or unrecognised provider falls back to jpg, so the suffix is defined for any text.
    EXPECT_EQ(image_suffix(""), "jpg");
    EXPECT_EQ(image_suffix("APIZ"), "jpg");
    const stdfs::path t = target_path("/p", Json("locations"), Json("L01"));
    EXPECT_EQ(t, stdfs::path("/p/04_asset_images/locations_L01.jpg"));
    EXPECT_EQ(target_path("/p", Json("locations"), Json("L01"), "comfyui_local").extension(), ".png");
}

TEST(StillNames, ChangedIdsGetTheirOwnFile) {
    // Ordinary ids keep their names; ids the safe form changes never share a file.
    EXPECT_EQ(_file_id(Json("L01")), "L01");
    EXPECT_EQ(_file_id(Json(7)), "7");
    const std::string study = _file_id(Json("书房")), dock = _file_id(Json("码头"));
    // _safe_id turns both into "asset". Without a distinguishing suffix the second picture would
    // overwrite the first.
    EXPECT_NE(study, dock);
    EXPECT_EQ(study.rfind("asset_", 0), 0u);
    // The suffix has a fixed length of 8 characters after the safe form.
    EXPECT_EQ(study.size(), std::string("asset_").size() + 8);
    EXPECT_NE(_file_id(Json("loc 01")), _file_id(Json("loc/01")));
    // The plain name is left to an id that really is "loc_01"; a changed id taking it would share
    // that file.
    EXPECT_NE(_file_id(Json("loc 01")), "loc_01");
    // Every letter here is allowed, so length alone forces the change. File systems commonly limit
    // a name to 255 bytes, which 300 letters would exceed.
    const std::string longer = _file_id(Json(std::string(300, 'a')));
    EXPECT_LE(longer.size(), 100u);
    // Slashes and dots in an id must not lead out of the image folder, as ids come from generated
    // or edited data.
    EXPECT_EQ(target_path("/p", Json("props"), Json("../../etc/passwd")).parent_path(), stdfs::path("/p/04_asset_images"));
}

TEST(StillIndex, LenientReadsAndLookups) {
    TempDir dir;
    EXPECT_TRUE(load_records(dir.path()).empty());
    // Valid JSON that is not a list reads as no records, just as a missing index does.
    write_file(index_path(dir.path()), R"({"kind": "props"})");
    EXPECT_TRUE(load_records(dir.path()).empty());
    write_file(index_path(dir.path()), R"([3, {"kind": "props", "id": 7, "name": "怀表"}, "x", {"kind": "props"}])");
    // The number and the string are dropped. The record without an id is kept, which makes two.
    ASSERT_EQ(load_records(dir.path()).size(), 2u);
    // The stored id is the number 7 and the lookup uses text; ids are compared by their text form.
    EXPECT_EQ(find_record(dir.path(), Json("props"), Json("7"))->at("name"), "怀表");
    EXPECT_FALSE(find_record(dir.path(), Json("props"), Json("8")).has_value());
}

TEST(StillIndex, UpdateCreatesKeepsAndSerialises) {
    TempDir dir;
    const stdfs::path project = dir / "nested" / "project";
    // Neither folder exists yet, so the update has to create them. The id is stored as text, which
    // is why the later calls with "7" reach the same record.
    EXPECT_EQ(update_record(project, Json("props"), Json(7), Json{{"status", "pending"}}),
              (Json{{"kind", "props"}, {"id", "7"}, {"status", "pending"}}));
    update_record(project, Json("props"), Json("7"),
                  Json{{"status", "completed"}, {"path", "x.jpg"}, {"prompt", "p"}, {"source", "upload"}, {"source_name", "a.jpg"}});
    // An update merges into the record. A failed retry therefore still points to the earlier
    // picture and its origin.
    const Json failed = update_record(project, Json("props"), Json("7"), Json{{"status", "failed"}, {"error", "坏了"}});
    EXPECT_EQ(failed["path"], "x.jpg");
    EXPECT_EQ(failed["source"], "upload");
    EXPECT_EQ(failed["source_name"], "a.jpg");
    EXPECT_EQ(failed["status"], "failed");
    // Parallel writers of different fields lose nothing.
    std::vector<std::thread> threads;
    // Eight threads write ten values each, one field per thread. If reading and writing back were
    // not one locked step, a thread would restore an old copy and some field would be missing or
    // below 9. `t` is captured by value because the loop goes on changing it.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                update_record(project, Json("props"), Json("7"), Json{{"f" + std::to_string(t), i}});
        });
    for (auto& t : threads) t.join();
    const Json stored = *find_record(project, Json("props"), Json("7"));
    for (int t = 0; t < 8; ++t) EXPECT_EQ(stored["f" + std::to_string(t)], 9);
}

TEST(StillIndex, CorruptIndexIsMovedAsideNotReplaced) {
    TempDir dir;
    write_file(index_path(dir.path()), "{not json");
    update_record(dir.path(), Json("props"), Json("P01"), Json{{"status", "pending"}});
    // The unreadable index may still hold something worth recovering, so it is kept under another
    // name while a new one is started.
    EXPECT_EQ(corrupt_copies(dir.path()), 1u);
    EXPECT_EQ(load_records(dir.path()).size(), 1u);
    update_record(dir.path(), Json("props"), Json("P02"), Json{{"status", "pending"}});
    EXPECT_EQ(corrupt_copies(dir.path()), 1u);  // a good index is simply rewritten
    EXPECT_EQ(load_records(dir.path()).size(), 2u);
}

TEST(StillUpload, CopiesUnderTheSafeNameAndRecords) {
    TempDir dir;
    const stdfs::path project = dir / "p";
    // The upper-case suffix is deliberate: it must be accepted, and the stored copy gets a
    // lower-case one.
    write_file(dir / "photo.PNG", test_support::png_bytes());
    write_file(dir / "a.GIF", "gif");
    write_file(dir / "scan", "x");
    // EXPECT_THROW checks only the type, so the inner handler compares the text and throws again
    // for the outer check. The message repeats the suffix in the case the user gave it.
    EXPECT_THROW(
        {
            try {
                import_upload(project, Json("props"), Json("P01"), dir / "a.GIF");
            } catch (const app::ValueError& e) {
                EXPECT_STREQ(e.what(), "不支持的图片格式：.GIF");
                throw;
            }
        },
        app::ValueError);
    EXPECT_THROW(
        {
            try {
                // A file without a suffix is refused the same way, with nothing after the colon.
                import_upload(project, Json("props"), Json("P01"), dir / "scan");
            } catch (const app::ValueError& e) {
                EXPECT_STREQ(e.what(), "不支持的图片格式：");
                throw;
            }
        },
        app::ValueError);
    try {
        import_upload(project, Json("props"), Json("P01"), dir / "missing.png");
        // Reached only if nothing was thrown; FAIL ends the test there.
        FAIL();
    } catch (const app::FileError& e) {
        EXPECT_EQ(std::string(e.what()), "图片不存在：" + (dir / "missing.png").string());
    }
    // The three refusals above must come before anything is written, so not even the project
    // folder exists.
    EXPECT_FALSE(stdfs::exists(project));
    const Json record = import_upload(project, Json("props"), Json("P01"), dir / "photo.PNG");
    EXPECT_EQ(record["path"], (project / "04_asset_images" / "props_P01.png").string());
    EXPECT_EQ(record["source_name"], "photo.PNG");
    EXPECT_EQ(record["source"], "upload");
    EXPECT_EQ(record["status"], "completed");
    EXPECT_EQ(record["error"], "");
    EXPECT_EQ(read_file(project / "04_asset_images" / "props_P01.png"), test_support::png_bytes());
}

TEST(StillUpload, RecordedPathsOutsideTheImageFolderDoNotCount) {
    TempDir dir;
    const stdfs::path images = image_folder(dir.path());
    write_file(images / "locations_L01.png", "img");
    write_file(dir / "secret.png", "img");
    write_file(images / "empty.png", "");
    write_file(images / "notes.txt", "txt");
    // The link lies in the image folder but its target does not, so a check of the written path
    // alone would accept it.
    stdfs::create_symlink(dir / "secret.png", images / "link.png");
    EXPECT_TRUE(_usable_image(images, (images / "locations_L01.png").string()));
    EXPECT_FALSE(_usable_image(images, (dir / "secret.png").string()));
    // This path begins with the image folder as text and leaves it through "..", so it has to be
    // resolved before comparing.
    EXPECT_FALSE(_usable_image(images, (images / ".." / "secret.png").string()));
    EXPECT_FALSE(_usable_image(images, (images / "link.png").string()));
    // A file of zero bytes, as an interrupted download could leave, is not a finished picture.
    EXPECT_FALSE(_usable_image(images, (images / "empty.png").string()));
    EXPECT_FALSE(_usable_image(images, (images / "notes.txt").string()));
}

TEST(ErrorTexts, KeysAndSignedQueriesAreRemoved) {
    app::models::ImageConfig cfg;
    cfg.api_key = "sk-live-123456";
    const std::string raw =
        "请求失败 Authorization: Bearer sk-live-123456 下载 https://cdn.example.com/a.png?X-Amz-Signature=abc&Expires=1 "
        "api_key=sk-live-123456";
    // The key occurs twice in the text, as a bearer token and as a parameter, and neither may
    // remain. The address keeps its path and loses its query, so the message still tells which
    // download failed.
    const std::string clean = redact_error(raw, &cfg);
    EXPECT_EQ(clean.find("sk-live"), std::string::npos) << clean;
    EXPECT_EQ(clean.find("Signature"), std::string::npos) << clean;
    EXPECT_NE(clean.find("https://cdn.example.com/a.png"), std::string::npos) << clean;
    EXPECT_EQ(redact_error("人物图片接口没有返回图像"), "人物图片接口没有返回图像");
}
