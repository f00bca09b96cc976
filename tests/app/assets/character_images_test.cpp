/*
 * Runs portrait lookup, file naming, uploads and index rewriting on real files in temporary
 * folders and checks what is left on disk. An upload stores the picture in the portrait folder and
 * rewrites a JSON index; a lookup reads that index first and then falls back on file names. Both
 * sides share the id, which may be a number or a string, so the tests feed hand-written indexes as
 * well as ones the import wrote. The last two upload tests send the same bad input or read-only
 * target through the still import too, and one of them through the voice import, because error
 * texts and paths have to agree.
 */
#include <gtest/gtest.h>

#include "app/assets/asset_images.h"
#include "app/assets/character_images.h"
#include "app/base/errors.h"
#include "app/media/voice_refs.h"
#include "app/project/storage.h"
#include "tests/support/full_disk.h"
#include "tests/support/pictures.h"
#include "tests/support/sounds.h"
#include "tests/support/temp_dir.h"

#include <functional>

using app::Json;
using namespace app::character_images;
using test_support::TempDir;
using test_support::write_file;
namespace stdfs = std::filesystem;

// The steps build on one another: files pile up in one folder and each new one has to outrank
// those before it, so the order of the writes matters.
TEST(PortraitLookup, IndexFirstThenTheExactFileName) {
    TempDir dir;
    const stdfs::path images = image_folder(dir.path());
    EXPECT_FALSE(character_image_path(dir.path(), Json("C01")));
    write_file(images / "C01.png", "png");
    EXPECT_EQ(*character_image_path(dir.path(), Json("C01")), images / "C01.png");
    // Legacy names sort by code point: upper-case extensions first, then jpeg < jpg < png.
    write_file(images / "C01.jpg", "jpg");
    // "jpeg" and "jpg" first differ at their third letter, and e sorts before g, so the newest
    // file wins here by name and not by age.
    write_file(images / "C01.jpeg", "jpeg");
    EXPECT_EQ(character_image_path(dir.path(), Json("C01"))->filename(), "C01.jpeg");
    // J (0x4A) sorts before j (0x6A). This needs a case-sensitive file system; on another one
    // C01.JPG and C01.jpg would be a single file.
    write_file(images / "C01.JPG", "JPG");
    EXPECT_EQ(character_image_path(dir.path(), Json("C01"))->filename(), "C01.JPG");
    // A name with a further dot may be another id's portrait: never adopted.
    write_file(images / "C02.5.png", "other");
    EXPECT_FALSE(character_image_path(dir.path(), Json("C02")));
    // Records: failed never counts, a completed record whose file is gone is skipped.
    write_file(images / "mine.webp", "webp");
    write_file(dir / "outside.png", "x");
    // The one usable record stands last. The first points to a real file but failed, the second
    // names a file that is not there, and the third names an existing file outside the portrait
    // folder.
    app::storage::write_json(index_path(dir.path()),
                             Json::array({Json{{"id", 9}, {"status", "failed"}, {"path", (images / "mine.webp").string()}},
                                          Json{{"id", "9"}, {"status", "completed"}, {"path", (images / "gone.png").string()}},
                                          Json{{"id", "9"}, {"status", "completed"}, {"path", (dir / "outside.png").string()}},
                                          Json{{"id", "9"}, {"status", "completed"}, {"path", (images / "mine.webp").string()}}}));
    // The file name mine.webp has nothing in common with the id, so only the index can lead to it.
    // The number 9 also has to match the string "9" in the record.
    EXPECT_EQ(*character_image_path(dir.path(), Json(9)), images / "mine.webp");
    // Valid JSON that is an object where a list is expected counts as no records and does not
    // throw.
    write_file(index_path(dir.path()), R"({"id": "C01"})");
    EXPECT_TRUE(load_character_records(dir.path()).empty());
}

// The link targets exist and are readable, so a refusal comes from where they lie and not from a
// dangling link.
TEST(PortraitLookup, LinksOutOfThePortraitFolderAreRefused) {
    TempDir dir, elsewhere;
    const stdfs::path images = image_folder(dir.path());
    write_file(elsewhere / "private.png", "secret");
    // create_symlink does not make parent folders, so the portrait folder has to exist first.
    stdfs::create_directories(images);
    // Both the generated name and the legacy stem name, each a link outside.
    stdfs::create_symlink(elsewhere / "private.png", images / "林晚.png");
    stdfs::create_symlink(elsewhere / "private.png", images / "C01.png");
    EXPECT_FALSE(character_image_path(dir.path(), Json("林晚")));
    EXPECT_FALSE(character_image_path(dir.path(), Json("C01")));
    // A link recorded in the index fares no better.
    app::storage::write_json(index_path(dir.path()),
                             Json::array({Json{{"id", "C01"}, {"status", "completed"}, {"path", (images / "C01.png").string()}}}));
    // Index and file name now both lead to the same link, so neither route may accept it.
    EXPECT_FALSE(character_image_path(dir.path(), Json("C01")));
    write_file(images / "C01.jpg", "inside");
    // The index still records the link. A refused record therefore does not end the search: the
    // lookup goes on to the file names and finds the regular file.
    EXPECT_EQ(*character_image_path(dir.path(), Json("C01")), images / "C01.jpg");
}

TEST(PortraitNames, OrdinaryIdsKeptOthersNeutralised) {
    EXPECT_EQ(portrait_stem(Json("C01")), "C01");
    EXPECT_EQ(portrait_stem(Json("林晚")), "林晚");
    // Both kinds of slash become an underscore, so an id cannot add a folder level on either style
    // of path.
    EXPECT_EQ(portrait_stem(Json("a/b\\c")), "a_b_c");
    // Covers climbing paths, a control character, a drive colon, reserved Windows device names in
    // both cases, an overlong id, an empty one and null. The loop asserts properties and not exact
    // stems, so the replacement scheme may change as long as these hold.
    for (const Json& odd : {Json(".."), Json("../x"), Json("a\nb"), Json("C:x"), Json("CON"), Json("lpt1"),
                            Json(std::string(200, 'x')), Json(""), Json()}) {
        const std::string stem = portrait_stem(odd);
        EXPECT_EQ(stem.find(".."), std::string::npos) << odd.dump();
        EXPECT_EQ(stem.find(':'), std::string::npos) << odd.dump();
        // size() counts bytes, so the 200-character id has to be shortened. An id in Chinese uses
        // three bytes for each common character and reaches the limit sooner.
        EXPECT_LE(stem.size(), 100u);
        // An equal parent path shows that no separator survived: with "../x" left as it is, the
        // parent would be a different path.
        EXPECT_EQ(portrait_target("/p", odd, "png").parent_path(), stdfs::path("/p/04_character_images"));
    }
    // Ids that differ only in case must keep separate stems, or one character's portrait would
    // land on the other's.
    EXPECT_NE(portrait_stem(Json("CON")), portrait_stem(Json("con")));
}

TEST(PortraitUpload, OneRecordAtTheEndKeepingNameAndPrompt) {
    TempDir dir;
    const stdfs::path project = dir / "p";
    write_file(dir / "face.JPG", test_support::jpeg_bytes());
    write_file(dir / "face.gif", "gif");
    EXPECT_THROW(import_character_upload(project, Json("C01"), dir / "face.gif"), app::ValueError);
    EXPECT_THROW(import_character_upload(project, Json("C01"), dir / "nope.png"), app::FileError);
    // The project folder was not created beforehand, so its absence shows that both refusals
    // happen before anything is written.
    EXPECT_FALSE(stdfs::exists(project));
    // Two records of C01 surround one of C02, so the import has to remove both and also choose
    // which of them hands on its name and prompt.
    app::storage::write_json(index_path(project),
                             Json::array({Json{{"id", "C01"}, {"name", "林晚"}, {"prompt", "短发"}, {"status", "failed"}},
                                          Json{{"id", "C02"}, {"status", "completed"}},
                                          Json{{"id", "C01"}, {"name", "旧"}}}));
    const stdfs::path stored = import_character_upload(project, Json("C01"), dir / "face.JPG");
    // The stored extension is lower case although the source is face.JPG; source_name below keeps
    // the user's spelling.
    EXPECT_EQ(stored, image_folder(project) / "C01.jpg");
    const Json records = load_character_records(project);
    // Three records came in, both of C01 left and one new one was added: 3 - 2 + 1 = 2.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["id"], "C02");
    // No name was passed, so name and prompt come from the first C01 record and not from the later
    // one. Its failed status gives way to completed.
    EXPECT_EQ(records[1], (Json{{"id", "C01"}, {"name", "林晚"}, {"status", "completed"}, {"path", stored.string()},
                                {"prompt", "短发"}, {"source", "upload"}, {"source_name", "face.JPG"}}));
    import_character_upload(project, Json("C09"), dir / "face.JPG");
    // Without an earlier record the name falls back on the id, and the prompt is stored as an
    // empty string, not left out. C09 is at position 2, behind C02 and C01.
    EXPECT_EQ(load_character_records(project)[2]["name"], "C09");
    EXPECT_EQ(load_character_records(project)[2]["prompt"], "");
    // Chinese ids no longer share one upload file.
    const stdfs::path a = import_character_upload(project, Json("林晚"), dir / "face.JPG");
    const stdfs::path b = import_character_upload(project, Json("周叙"), dir / "face.JPG");
    EXPECT_NE(a, b);
}

namespace {

// An index as hand edits and older versions leave it: entries that are not
// records, two records of one other character, a float and an odd key order.
const char* MIXED_INDEX = R"([7, {"path": "a.png", "id": "C2", "status": "completed", "w": 1.5},
 {"id": "C2", "status": "completed", "path": "b.png"}, {"id": "C1", "status": "failed", "error": "超时"}, "备注"])";

// Every entry but the character's own stays as it was, in order; its new record is last.
void expect_only_c1_replaced(const stdfs::path& project, const Json& c1) {
    // Parses the same text the caller wrote as the index, so a caller has to start from
    // MIXED_INDEX for this comparison to mean anything.
    const Json before = Json::parse(MIXED_INDEX);
    // Reads the file directly and not through load_character_records, so that entries which are
    // not records, such as 7 and the closing note, are compared too.
    const Json after = Json::parse(test_support::read_file(index_path(project)));
    // Five entries before and after: one C1 record leaves and one is added. A failed ASSERT
    // returns from this helper only, which still keeps the indexing below within range.
    ASSERT_EQ(after.size(), 5u) << after.dump();
    // Compares serialised text, so a changed number format such as that of 1.5 shows up as well as
    // a changed value.
    for (std::size_t i : {0, 1, 2}) EXPECT_EQ(after[i].dump(), before[i].dump());
    // The note moves from position 4 to 3, because the old C1 record at 3 is gone.
    EXPECT_EQ(after[3].dump(), before[4].dump());
    EXPECT_EQ(after[4], c1);
}

}  // namespace

TEST(PortraitIndexRewrite, UploadReplacesOnlyItsOwnCharacter) {
    TempDir dir;
    const stdfs::path project = dir / "p";
    write_file(dir / "face.png", test_support::png_bytes());
    write_file(index_path(project), MIXED_INDEX);
    const stdfs::path stored = import_character_upload(project, Json("C1"), dir / "face.png", "林晚");
    // The earlier C1 record held neither name nor prompt: the name comes from the argument and the
    // prompt becomes empty. Its error text must not survive into the completed record.
    expect_only_c1_replaced(project, Json{{"id", "C1"}, {"name", "林晚"}, {"status", "completed"},
                                          {"path", stored.string()}, {"prompt", ""}, {"source", "upload"},
                                          {"source_name", "face.png"}});
}

TEST(PortraitIndexRewrite, OnlyTheCharactersOwnRecordsLeave) {
    TempDir dir;
    write_file(index_path(dir.path()), MIXED_INDEX);
    Json seen;
    const Json record{{"id", "C1"}, {"status", "completed"}, {"path", "c1.png"}};
    // The callback gets the earlier record and returns the new one, which is both stored and
    // handed back to the caller.
    EXPECT_EQ(replace_character_record(dir.path(), "C1", [&](const Json& earlier) {
                  seen = earlier;
                  return record;
              }),
              record);
    EXPECT_EQ(seen["error"], "超时");
    expect_only_c1_replaced(dir.path(), record);
    // A numeric id is the character of its digits; the first earlier record is the one handed over.
    write_file(index_path(dir.path()), R"([{"id": 1, "name": "甲"}, {"id": 10}, {"id": "1", "name": "乙"}])");
    // The first and third records both belong to character "1" and leave together, while 10 stays:
    // ids are compared whole, not by prefix.
    replace_character_record(dir.path(), "1", [&](const Json& earlier) {
        seen = earlier;
        return Json{{"id", "1"}};
    });
    EXPECT_EQ(seen["name"], "甲");
    // The stored record is exactly what the callback returned. The earlier name is not merged in,
    // so a callback has to copy whatever it wants to keep.
    EXPECT_EQ(Json::parse(test_support::read_file(index_path(dir.path()))), Json::parse(R"([{"id": 10}, {"id": "1"}])"));
}

// An upload into a project that cannot be written names the file it would
// have become: not the user's own picture, not the side file beside it.
TEST(PortraitUpload, IntoAReadOnlyProjectNamesTheFileItWouldBecome) {
    test_support::ReadOnlyFolder disk;
    if (!disk.mounted()) GTEST_SKIP() << "mounting a read-only folder needs root";
    const stdfs::path project = disk.path() / "雾港来信";
    // The folders are made before seal(), so that the upload fails on writing the file and not on
    // creating its folder.
    stdfs::create_directories(image_folder(project));
    stdfs::create_directories(app::asset_images::image_folder(project));
    stdfs::create_directories(app::voice_refs::voice_dir(project));
    disk.seal();
    // The source files live in a separate writable folder, which also lets the path checks tell
    // the user's picture from the project's file.
    TempDir dir;
    write_file(dir / "林舟.png", test_support::png_bytes());
    test_support::write_sound(dir / "林舟.wav", "wav");
    test_support::write_sound(dir / "林舟.mp3", "mp3");
    // An empty expected path, as for the still, skips the exact comparison and leaves only the
    // general checks. Both voice uploads expect the same target, so the mp3 has to name the final
    // voice file and not an intermediate one.
    const std::vector<std::tuple<const char*, std::function<void()>, stdfs::path>> uploads = {
        {"portrait", [&] { import_character_upload(project, Json("C01"), dir / "林舟.png"); },
         image_folder(project) / "C01.png"},
        {"still", [&] { app::asset_images::import_upload(project, Json("locations"), Json("L1"), dir / "林舟.png", "ark"); },
         stdfs::path()},
        {"voice", [&] { app::voice_refs::import_voice_upload(project, "C01", dir / "林舟.wav"); },
         app::voice_refs::voice_path(project, "C01")},
        {"voice to convert", [&] { app::voice_refs::import_voice_upload(project, "C01", dir / "林舟.mp3"); },
         app::voice_refs::voice_path(project, "C01")},
    };
    for (const auto& [name, upload, expected] : uploads) {
        SCOPED_TRACE(name);
        try {
            upload();
            ADD_FAILURE() << "the upload went through";
        } catch (const app::FileError& e) {
            const stdfs::path named = e.path();
            if (!expected.empty()) EXPECT_EQ(named, expected);
            // The named file lies two levels down, as project/folder/file. A path in the source
            // folder fails here.
            EXPECT_EQ(named.parent_path().parent_path(), project);
            EXPECT_NE(named.filename().string().front(), '.');
            EXPECT_EQ(std::string(e.what()), "只读文件系统：" + named.string());
        }
    }
}

// A broken upload never replaces a good portrait or still: each kind is
// refused by what its bytes are, naming the file and why, and the old file
// and its index record stay byte for byte.
TEST(BrokenUploads, AreRefusedAndTheOldPictureAndRecordStay) {
    TempDir dir;
    const stdfs::path project = dir / "p";
    write_file(dir / "good.png", test_support::png_bytes(40, 40, 9));
    import_character_upload(project, Json("C_ZK"), dir / "good.png", "周凯", "寸头");
    app::asset_images::import_upload(project, Json("locations"), Json("L01"), dir / "good.png");
    // Index texts are captured after both good imports, so the loop can compare whole files and
    // notice even a reordered or re-dated record.
    const std::string portraits = test_support::read_file(index_path(project));
    const std::string stills = test_support::read_file(app::asset_images::index_path(project));
    const std::string too_large = "图片为 30000×30000 像素，超过图片与视频服务可接受的每边 6000 像素";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty.png", ""},
        {"notes.png", "这不是图片，是一段文字。"},
        {"cut.png", test_support::cut_in_half(test_support::png_bytes(300, 300))},
        {"notes.webp", "RIFF but no picture"},
        {"huge.png", test_support::huge_canvas_png()},
    };
    // Paired with cases by position: a case added above needs its cause at the same index here.
    const std::vector<std::string> causes = {"文件是空的", "内容不是 PNG、JPEG 或 WebP 图片", "图片数据不完整或已损坏",
                                             "内容不是 PNG、JPEG 或 WebP 图片", too_large};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [name, bytes] = cases[i];
        SCOPED_TRACE(name);
        write_file(dir / name, bytes);
        const std::string expected = "图片「" + name + "」无法使用：" + causes[i];
        // Both importers get the same file and have to give the same message, so the wording
        // cannot drift apart between portraits and stills.
        try {
            import_character_upload(project, Json("C_ZK"), dir / name, "周凯");
            ADD_FAILURE() << "portrait taken";
        } catch (const app::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        try {
            app::asset_images::import_upload(project, Json("locations"), Json("L01"), dir / name);
            ADD_FAILURE() << "still taken";
        } catch (const app::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        EXPECT_EQ(test_support::read_file(image_folder(project) / "C_ZK.png"), test_support::png_bytes(40, 40, 9));
        EXPECT_EQ(test_support::read_file(app::asset_images::image_folder(project) / "locations_L01.png"), test_support::png_bytes(40, 40, 9));
        EXPECT_EQ(test_support::read_file(index_path(project)), portraits);
        EXPECT_EQ(test_support::read_file(app::asset_images::index_path(project)), stills);
    }
    // Only C_ZK.png may be here. Hidden side files would be counted too, so this also covers
    // cleanup after a refusal.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(image_folder(project)), {}), 1);  // no copy of a refused file
    // A WebP that decodes whole is taken.
    write_file(dir / "face.webp", test_support::webp_bytes());
    // Runs after the count above, since it stores a picture under another extension.
    EXPECT_EQ(import_character_upload(project, Json("C_ZK"), dir / "face.webp"), image_folder(project) / "C_ZK.webp");
}
