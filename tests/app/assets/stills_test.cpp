/*
 * Covers the index of still images that a project keeps for its places and props. The index is
 * built from the asset library and merged with the previous one, then single records are filled by
 * generating or typesetting a picture, and finally stills are chosen as references for
 * storyboards. Each test works in its own temporary project, where the saved index and the files
 * in the image folder are the shared state. Many cases set these two at odds, since a record
 * counts as finished only if its file is there and not empty.
 */
#include <gtest/gtest.h>

#include "app/assets/asset_images.h"
#include "app/assets/reference_sheets.h"
#include "app/project/storage.h"
#include "tests/support/temp_dir.h"

using app::Json;
using namespace app::asset_images;
using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;
namespace stdfs = std::filesystem;

namespace {

// The bare text yields no record but still takes up a position, which is why 码头, third in the list
// and without an id, becomes locations_003. P01 carries visible_text and is therefore the prop
// that gets typeset.
Json stills_library() {
    return Json::parse(R"({
      "locations": [{"id": "L01", "name": "书房", "prompt": "一间书房"}, "text", {"name": "码头"}],
      "props": [
        {"id": "P01", "name": "欠条", "visible_text": {"title": "欠条", "lines": ["今借到人民币伍万元整"], "layout": "ledger"}},
        {"id": "P02", "name": "怀表"}
      ]
    })");
}

// A project whose previous index holds finished, failed and vanished stills.
struct Project {
    // Members are initialised in the order of declaration, so tmp has to stay first: dir and
    // images are both derived from its path.
    TempDir tmp;
    stdfs::path dir = tmp.path();
    stdfs::path images = image_folder(tmp.path());
};

// Takes an array whose elements become the clips of a single episode 1.
Json board(const Json& scenes_and_props) {
    Json clips = Json::array();
    for (const auto& c : scenes_and_props) clips.push_back(c);
    return Json::array({Json{{"episode", 1}, {"clips", clips}}});
}

}  // namespace

TEST(StillRecords, RebuildKeepsFinishedStillsAndDropsLeavers) {
    Project p;
    write_file(p.images / "locations_L01.png", "png");
    write_file(p.images / "props_P09.jpg", "old");
    // Each old record takes another path through the rebuild: L01 is finished and has its file,
    // P01 failed, P02 claims a file that was never written, and P09 is no longer in the library.
    save_records(p.dir, Json::array({
        Json{{"kind", "locations"}, {"id", "L01"}, {"status", "completed"}, {"path", (p.images / "locations_L01.png").string()},
             {"source", "upload"}, {"source_name", "mine.png"}, {"error", "旧错误"}},
        Json{{"kind", "props"}, {"id", "P01"}, {"status", "failed"}, {"error", "接口超时"}, {"source", "generated"}},
        Json{{"kind", "props"}, {"id", "P02"}, {"status", "completed"}, {"path", (p.images / "props_P02.jpg").string()}},
        Json{{"kind", "props"}, {"id", "P09"}, {"status", "completed"}, {"path", (p.images / "props_P09.jpg").string()}},
    }));
    const Json records = build_records(p.dir, stills_library(), "ark", "2D动画");
    // L01, 码头, P01 and P02 remain. The bare text and P09 give no record.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records, load_records(p.dir));
    const Json& study = records[0];
    EXPECT_EQ(study["status"], "completed");
    // A finished still loses its old error, while the source fields survive the rebuild.
    EXPECT_EQ(study["error"], "");
    EXPECT_EQ(study["source"], "upload");
    EXPECT_EQ(study["source_name"], "mine.png");
    EXPECT_EQ(study["label"], "场景");
    // The prompt is not carried over but composed again from the library entry and the style.
    EXPECT_EQ(study["prompt"], app::reference_sheets::prompt_for("locations", stills_library()["locations"][0], "2D动画"));
    EXPECT_EQ(records[1]["id"], "locations_003");
    EXPECT_EQ(records[1]["name"], "码头");
    EXPECT_EQ(records[1]["visible_text"], Json());
    EXPECT_EQ(records[2]["status"], "pending");
    // A failed still goes back to pending, yet the reason for the last failure is kept.
    EXPECT_EQ(records[2]["error"], "接口超时");
    EXPECT_EQ(records[2]["visible_text"]["layout"], "ledger");
    EXPECT_EQ(records[3]["status"], "pending");  // its file is gone
    EXPECT_EQ(records[3]["path"], "");
    EXPECT_TRUE(stdfs::exists(p.images / "props_P09.jpg"));  // a leaver's file stays
    const std::vector<std::string> keys = {"kind", "id", "name", "label", "prompt", "visible_text",
                                           "status", "path", "error", "source", "source_name"};
    std::vector<std::string> order;
    for (const auto& [k, v] : records[0].items()) order.push_back(k);
    // This holds only while Json keeps keys in the order of insertion; sorted keys would begin
    // with "error".
    EXPECT_EQ(order, keys);
}

TEST(StillGeneration, ExistingFileIsOnlyMarkedDone) {
    Project p;
    app::models::ImageConfig cfg;  // ark: jpg, no key, so any request would fail
    build_records(p.dir, stills_library());
    write_file(p.images / "props_P02.jpg", "made earlier");
    // A copy taken before generation. The same record is passed to both calls below, so the size
    // of the file on disk decides whether a request is made.
    const Json before = *find_record(p.dir, Json("props"), Json("P02"));
    const Json done = generate(p.dir, cfg, before);
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["path"], (p.images / "props_P02.jpg").string());
    EXPECT_EQ(done["prompt"], before["prompt"]);
    EXPECT_EQ(done["source"], "");
    EXPECT_EQ(read_file(p.images / "props_P02.jpg"), "made earlier");
    // A zero-byte file is no finished still: the image service is asked (and fails here).
    write_file(p.images / "props_P02.jpg", "");
    EXPECT_ANY_THROW(generate(p.dir, cfg, before));
    // The index still holds the path after the failed attempt.
    EXPECT_EQ(find_record(p.dir, Json("props"), Json("P02"))->at("path"), (p.images / "props_P02.jpg").string());
}

TEST(StillGeneration, PaperPropsAreTypesetOverGeneratedStills) {
    Project p;
    app::models::ImageConfig cfg;
    build_records(p.dir, stills_library());
    write_file(p.images / "props_P01.jpg", "from the image service");
    Json record = *find_record(p.dir, Json("props"), Json("P01"));
    // The source matters here: a still marked as generated may be replaced by a typeset one,
    // whereas typeset and uploaded ones are left alone.
    record["source"] = "generated";
    const Json done = generate(p.dir, cfg, record);
    EXPECT_EQ(done["source"], "typeset");
    EXPECT_EQ(done["source_name"], "");
    const std::string bytes = read_file(p.images / "props_P01.jpg");
    // The placeholder text has 22 bytes, so a size above 1000 shows that the file was really
    // rewritten.
    ASSERT_GT(bytes.size(), 1000u);
    // The cast is needed because char may be signed, in which case the byte 0xFF would compare as
    // -1.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);  // a JPEG now
    // Typeset and uploaded stills stand unless forced.
    const auto stamp = stdfs::last_write_time(p.images / "props_P01.jpg");
    // The returned record now says "typeset", so this call must not write, which the unchanged
    // file time confirms.
    generate(p.dir, cfg, done);
    EXPECT_EQ(stdfs::last_write_time(p.images / "props_P01.jpg"), stamp);
}

TEST(ReferenceStills, IndexOrderFolderSearchAndLimit) {
    Project p;
    const Json assets = Json::parse(R"({
      "locations": [{"id": "L01", "name": "书房"}, {"id": "L02", "name": "码头"}, {"id": "L07", "name": "仓库"}],
      "props": [{"id": "P01", "name": "欠条"}, {"id": "P09", "name": "怀表"}, {"id": "P10", "name": "钥匙"}]
    })");
    write_file(p.images / "locations_L01.png", "1");
    write_file(p.images / "locations_L02.jpg", "2");
    write_file(p.images / "props_P01.jpg", "3");
    save_records(p.dir, Json::array({
        Json{{"kind", "locations"}, {"id", "L01"}, {"status", "completed"}, {"path", (p.images / "locations_L01.png").string()}},
        Json{{"kind", "locations"}, {"id", "L02"}, {"status", "completed"}, {"path", (p.images / "locations_L02.jpg").string()}},
        Json{{"kind", "props"}, {"id", "P01"}, {"status", "failed"}},
    }));
    // The clips name 码头 (L02) before 书房 (L01), the reverse of the index, so the results show that
    // index order beats order of use.
    const Json boards = board(Json::array({Json{{"scene", "码头"}, {"props", {"欠条"}}}, Json{{"scene", "书房"}}}));
    const auto three = reference_images(p.dir, assets, boards);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].first.second, "L01");
    EXPECT_EQ(three[1].first.second, "L02");
    EXPECT_EQ(three[2].first, (std::pair<std::string, std::string>{"props", "P01"}));  // failed, file found by name
    // The limit cuts the list after ordering, and without boards nothing counts as used.
    EXPECT_EQ(reference_images(p.dir, assets, boards, 2).size(), 2u);
    EXPECT_TRUE(reference_images(p.dir, assets, Json()).empty());

    // Unindexed stills: first name in code-point order; only image suffixes; empty files skipped.
    write_file(p.images / "locations_L07.png", "png");
    write_file(p.images / "locations_L07.jpeg", "jpeg");
    // "gif" sorts before "jpeg", so this file would win if its suffix were accepted. Of the other
    // two, .jpeg comes before .png because j precedes p.
    write_file(p.images / "locations_L07.gif", "gif");
    // Suffixes are compared without regard to case, and the file keeps its own spelling in the
    // result.
    write_file(p.images / "props_P09.JPG", "JPG");
    write_file(p.images / "props_P10.webp", "");
    // P10 has just an empty picture and a text file, so it drops out and two stills are left of
    // three assets.
    write_file(p.images / "props_P10.txt", "txt");
    const Json more = board(Json::array({Json{{"scene", "仓库"}, {"props", {"钥匙", "怀表"}}}}));
    const auto found = reference_images(p.dir, assets, more, 200);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(stdfs::path(found[0].second).filename(), "locations_L07.jpeg");
    EXPECT_EQ(stdfs::path(found[1].second).filename(), "props_P09.JPG");
    // A completed record with an empty file gives way to a non-empty file by name.
    write_file(p.images / "locations_L01.png", "");
    write_file(p.images / "locations_L01.webp", "webp");
    EXPECT_EQ(stdfs::path(reference_images(p.dir, assets, board(Json::array({Json{{"scene", "书房"}}})))[0].second).filename(),
              "locations_L01.webp");
}

// A picture under the asset's own file name that is a link out of the project
// would be sent to the video service: only files inside the folder count,
// and the next name in order serves instead.
TEST(ReferenceStills, LinksOutOfTheImageFolderAreRefused) {
    Project p;
    TempDir elsewhere;
    write_file(elsewhere / "private.png", "secret");
    // Lies inside the project but outside the image folder, which is the boundary that counts.
    write_file(p.dir / "notes.png", "project but not a still");
    const Json assets = Json::parse(R"({"locations": [{"id": "L01", "name": "书房"}],
                                        "props": [{"id": "P01", "name": "欠条"}]})");
    // create_symlink makes no parent folders, and no still has been written there yet.
    stdfs::create_directories(p.images);
    stdfs::create_symlink(elsewhere / "private.png", p.images / "locations_L01.png");
    // .jpg comes first in order for P01. As the link leaves the folder it is passed over, and .png
    // is taken.
    stdfs::create_symlink(p.dir / "notes.png", p.images / "props_P01.jpg");
    write_file(p.images / "props_P01.png", "inside");
    // This link stays inside the folder but sorts after .png, so it is not chosen in the first
    // round.
    stdfs::create_symlink(p.images / "props_P01.png", p.images / "props_P01.webp");
    const Json boards = board(Json::array({Json{{"scene", "书房"}, {"props", {"欠条"}}}}));
    const auto found = reference_images(p.dir, assets, boards, 200);
    // The only candidate for L01 is a link out, so the location is left out altogether and the
    // prop alone remains.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(stdfs::path(found[0].second).filename(), "props_P01.png");
    // A link that stays inside the folder is an ordinary still.
    stdfs::remove(p.images / "props_P01.png");
    // The target's name does not end in an image suffix, so the result shows that the link's own
    // name decides whether it is a picture.
    write_file(p.images / "props_P01.png.bak", "inside");
    // The old link now points at a removed file but still occupies the name, and create_symlink
    // fails on an existing name.
    stdfs::remove(p.images / "props_P01.webp");
    stdfs::create_symlink(p.images / "props_P01.png.bak", p.images / "props_P01.webp");
    stdfs::remove(p.images / "props_P01.jpg");
    const auto linked = reference_images(p.dir, assets, boards, 200);
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(stdfs::path(linked[0].second).filename(), "props_P01.webp");
}
