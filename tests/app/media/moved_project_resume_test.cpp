// A clip whose remote task is recorded keeps that task when only the project
// folder's place changes (renamed, moved, restored from a copy): the hosted
// workflow, ComfyUI-instance and Zealman panel clients against loopback fakes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/base/digest.h"
#include "app/base/fs.h"
#include "app/base/json.h"
#include "app/base/process.h"
#include "app/media/autodl_api.h"
#include "app/media/autodl_comfyui.h"
#include "app/media/media_core.h"
#include "app/media/zealman.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/workflow_fakes.h"

namespace {

namespace stdfs = std::filesystem;
namespace api = app::autodl_api;
namespace ac = app::autodl_comfyui;
namespace zm = app::zealman;
using app::Json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The hosted workflow API: one task, running until `done`.
struct HostedTask {
    test_support::FakeServer server;
    // The route handlers run on the server's threads while the test thread reads and sets these,
    // hence the atomics.
    std::atomic<int> submits{0};
    std::atomic<bool> done{false};
    std::string video = std::string(4096, 'h');
    HostedTask() {
        auto& s = server.server();
        s.Post(R"(/api/v1/comfyui/comfyui_workflow/([^/]+))", [this](const httplib::Request&, httplib::Response& res) {
            ++submits;
            res.set_content(Json{{"code", "Success"}, {"data", {{"task_id", "T1"}}}}.dump(), "application/json");
        });
        s.Get(R"(/api/v1/comfyui/comfyui_workflow/result/(.+))", [this](const httplib::Request&, httplib::Response& res) {
            Json data = {{"status", done ? "SUCCESS" : "RUNNING"}};
            // The results appear once done is set, and their address leads back to this same
            // server, so the download ends at the /v.mp4 route below.
            if (done) data["results"] = Json::array({{{"type", "video"}, {"url", server.base_url() + "/v.mp4"}}});
            res.set_content(Json{{"code", "Success"}, {"data", data}}.dump(), "application/json");
        });
        s.Get("/v.mp4", [this](const httplib::Request&, httplib::Response& res) { res.set_content(video, "video/mp4"); });
        server.start();
    }
    // Stopping here ends the handlers while the members they use still exist. Members are
    // destroyed in reverse order of declaration, so video and the atomics would otherwise go
    // before server.
    ~HostedTask() { server.stop(); }
};

// The files of one continuing clip, at the project's current place.
struct ClipFiles {
    // The three paths below are built from this on each call, so assigning a new project is enough
    // to make them all follow a move.
    stdfs::path project;
    stdfs::path still() const { return project / "04_asset_images" / "locations_L01.png"; }
    stdfs::path previous() const { return project / "06_video_clips" / "E01_C01.mp4"; }
    // make_project does not create this file. Its stem also names the task and marker files, see
    // beside.
    stdfs::path target() const { return project / "06_video_clips" / "E01_C02.mp4"; }
};

// One client: its fake's counters, a run of the clip (at most one poll), its
// per-clip file names and the fingerprint it recorded before files counted
// by place and content (paths as given then, modification times).
struct Client {
    std::string name;
    std::function<int()> submits;
    // True lets the recorded task complete, false holds it unfinished. The hosted fake takes the
    // flag itself; the other two take a number, 0 or 1 << 30 (1073741824), far beyond the single
    // poll a run makes.
    std::function<void(bool)> finish;
    std::function<void(const ClipFiles&, const std::vector<std::string>& earlier)> run;
    std::string task_suffix, marker_suffix;
    // Call it while the files are still at the given paths: the zealman one reads their
    // modification times from disk.
    std::function<std::string(const ClipFiles&)> old_fingerprint;
    std::string video;
};

// Keys are sorted before hashing, so the digest does not depend on the order in which the record
// was put together.
std::string sorted_sha(const Json& record) {
    app::json::DumpOptions o;
    o.sort_keys = true;
    return app::digest::sha256_hex(app::json::dump(record, o));
}

long long mtime(const stdfs::path& p) { return app::fs::mtime_ns(p).value(); }

// Holds the three fakes and walks the clients over them. The submit counters belong to the fakes,
// not to a Client, so they run on from one clients() list to the next within a test. A test that
// visits a client more than once has to zero them between passes, while a new test starts with a
// new fixture.
class MovedProject : public ::testing::Test {
protected:
    void SetUp() override {
        // The scale is not part of the fixture and outlasts it, which is why TearDown puts it back
        // to 1.0.
        app::media::set_pause_scale(0.001);
        write_file(d / "w.json",
                   app::json::dump_line(Json{{"workflow", test_support::i2v_workflow()},
                                             {"bindings", {{"first_frame", "20.image"}, {"reference_images", {"21.image"}}}}}));
        // The fakes are members, so they are already constructed when SetUp runs and their
        // addresses can be read here.
        hosted_cfg.base_url = hosted.server.base_url();
        hosted_cfg.api_key = "tok";
        hosted_cfg.workflow_id = "wf1";
        comfy_cfg.workflow_json = (d / "w.json").string();
        comfy_cfg.base_url = comfy.server.base_url();
        panel_cfg.base_url = panel.server.base_url();
        panel_cfg.workflow_id = "API-U08";
    }
    void TearDown() override { app::media::set_pause_scale(1.0); }

    // A project at `name` with a location still and the clip before this one.
    ClipFiles make_project(const std::string& name) {
        const ClipFiles f{d / name};
        write_file(f.still(), "still v1");
        // ffmpeg does not create missing directories, so the clip's folder has to exist before it
        // runs.
        stdfs::create_directories(f.previous().parent_path());
        app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x64:d=1", "-pix_fmt",
                           "yuv420p", f.previous().string()});
        return f;
    }

    // The lambdas capture the fixture and read its configs when called, so a Client must not
    // outlive the fixture, and SetUp must have run before one is used.
    std::vector<Client> clients() {
        return {
            {"autodl_api", [this] { return hosted.submits.load(); }, [this](bool done) { hosted.done = done; },
             [this](const ClipFiles& f, const std::vector<std::string>& earlier) {
                 api::GenerateOptions o;
                 o.poll_interval = 0.001;
                 // With the task unfinished, one poll uses up the allowance and the run throws;
                 // with it finished, the same single poll is enough to go on to the download.
                 o.max_polls = 1;
                 o.earlier_project_dirs = earlier;
                 // The inputs given here ("p", 12, the pair of 5 and the still, the previous clip)
                 // have to agree with those in the old fingerprint below, or that fingerprint
                 // would describe another clip.
                 api::generate(hosted_cfg, "p", 12, f.target(), Json::array({Json::array({5, f.still().string()})}),
                               f.previous().string(), {}, o);
             },
             ".autodl_api_task.json", ".autodl_api_submit_pending.json",
             [this](const ClipFiles& f) {
                 // The "768p竖" and the empty object are not passed by the run above, so they have
                 // to equal what generate uses when they are left out.
                 return api::_fingerprint(api::service_url(hosted_cfg.base_url), "wf1", "p", 12, "768p竖",
                                          Json::object(), {{5, f.still().string()}}, {}, f.previous().string());
             },
             hosted.video},
            {"autodl_comfyui", [this] { return comfy.submits.load(); },
             [this](bool done) { comfy.pending = done ? 0 : 1 << 30; },
             [this](const ClipFiles& f, const std::vector<std::string>& earlier) {
                 ac::GenerateOptions o;
                 o.poll_interval = 0.001;
                 o.max_polls = 1;
                 o.earlier_project_dirs = earlier;
                 ac::generate(comfy_cfg, "p", 5, f.target(), {f.still().string()}, f.previous(), {}, o);
             },
             ".comfy_task.json", ".comfy_submit_pending.json",
             [this](const ClipFiles& f) {
                 const auto [workflow, bindings] = ac::load_workflow(comfy_cfg.workflow_json);
                 // As with the hosted client, "9:16" is a value the run leaves to generate, so the
                 // two must agree for the old record to match.
                 return ac::_fingerprint(workflow, bindings, "p", 5, "9:16", {f.still().string()}, f.previous());
             },
             comfy.video},
            {"zealman", [this] { return panel.submits.load(); },
             [this](bool done) { panel.pending = done ? 0 : 1 << 30; },
             [this](const ClipFiles& f, const std::vector<std::string>& earlier) {
                 zm::GenerateOptions o;
                 o.poll_interval = 0.001;
                 o.max_polls = 1;
                 o.earlier_project_dirs = earlier;
                 zm::generate(panel_cfg, "p", 5, f.target(), {f.still().string()}, f.previous(), {}, o);
             },
             ".zealman_task.json", ".zealman_submit_pending.json",
             [this](const ClipFiles& f) {
                 // The panel's inputs are what the submission carried besides
                 // the prompt, the duration and the pictures.
                 Json extra = panel.last_submit()["input_values"];
                 for (const char* key : {"prompt", "value", "ref_image_0", "ref_image_1"}) extra.erase(key);
                 // Full paths and modification times go into this digest, so the same clip in
                 // another folder gives a different one. The extra part comes from the panel's
                 // last submission, so record_task has to come first.
                 return sorted_sha(Json{{"workflow_id", "API-U08"},
                                        {"root", zm::service_url(panel_cfg.base_url)},
                                        {"prompt", "p"},
                                        {"duration", 5},
                                        {"extra", extra},
                                        {"refs", Json::array({Json::array({f.still().string(), mtime(f.still())})})},
                                        {"previous", Json::array({f.previous().string(), mtime(f.previous())})}});
             },
             panel.video},
        };
    }

    static stdfs::path beside(const stdfs::path& target, const std::string& suffix) {
        // The suffix replaces the extension: E01_C02.mp4 with ".comfy_task.json" gives
        // E01_C02.comfy_task.json in the same folder.
        return target.parent_path() / (target.stem().string() + suffix);
    }

    // The clip's task created (paid) and recorded, not yet downloaded.
    void record_task(Client& c, const ClipFiles& f) {
        c.finish(false);
        // The throw is the expected way out: the create went through, but the task is still
        // unfinished when the one poll is spent.
        EXPECT_ANY_THROW(c.run(f, {}));
        // Compares the total, not a difference, so the client's counter must be 0 on entry.
        ASSERT_EQ(c.submits(), 1);
        ASSERT_TRUE(stdfs::exists(beside(f.target(), c.task_suffix)));
    }

    // The call after the move follows the recorded task: no new create.
    void expect_followed(Client& c, const ClipFiles& f, const std::vector<std::string>& earlier = {}) {
        c.finish(true);
        EXPECT_NO_THROW(c.run(f, earlier));
        // The 1 is the create made by record_task; a second create would show as 2.
        EXPECT_EQ(c.submits(), 1) << "paid again for an unchanged clip";
        EXPECT_EQ(read_file(f.target()), c.video);
    }

    TempDir d;
    HostedTask hosted;
    test_support::FakeComfy comfy;
    test_support::FakePanel panel;
    api::VideoConfig hosted_cfg;
    app::models::VideoConfig comfy_cfg, panel_cfg;
};

}  // namespace

// No earlier place is passed to the run after the move, so the record has to match without any
// hint of where the project used to be.
TEST_F(MovedProject, ARecordedTaskIsFollowedWhereverTheProjectFolderIs) {
    // How the folder reaches its new place: renamed, or restored from a copy
    // whose files all carry new modification times.
    const std::vector<std::pair<std::string, std::function<void(const stdfs::path&, const stdfs::path&)>>> moves = {
        {"renamed", [](const stdfs::path& from, const stdfs::path& to) { stdfs::rename(from, to); }},
        {"restored copy",
         [](const stdfs::path& from, const stdfs::path& to) {
             stdfs::copy(from, to, stdfs::copy_options::recursive);
             // With the source gone, nothing can be picked up from the old place by its former
             // path.
             stdfs::remove_all(from);
         }},
    };
    for (const auto& [how, move] : moves) {
        for (auto& c : clients()) {
            SCOPED_TRACE(how + " " + c.name);
            const ClipFiles before = make_project(c.name + " " + how);
            record_task(c, before);
            const ClipFiles after{d / (c.name + " " + how + " moved")};
            move(before.project, after.project);
            expect_followed(c, after);
            stdfs::remove_all(after.project);
            // The next pass uses the same fakes, and record_task expects to see exactly one
            // submit.
            comfy.submits = 0, panel.submits = 0, hosted.submits = 0;
        }
    }
}

TEST_F(MovedProject, AResumeFileOfTheEarlierFormStillMatches) {
    // Recorded before files counted by place and content; then left in place
    // or moved, with the earlier place named by the project's records.
    for (const bool moved : {false, true}) {
        for (auto& c : clients()) {
            SCOPED_TRACE(c.name + (moved ? " moved" : " in place"));
            const ClipFiles before = make_project(c.name + (moved ? " m" : " p"));
            record_task(c, before);
            const stdfs::path task = beside(before.target(), c.task_suffix);
            Json state = app::json::parse(read_file(task));
            // Only the fingerprint is swapped, so the task id and the rest of the record stay as
            // the client wrote them. It is computed before the rename below, while the old paths
            // still exist.
            state["fingerprint"] = c.old_fingerprint(before);
            write_file(task, state.dump());
            ClipFiles now = before;
            std::vector<std::string> earlier;
            if (moved) {
                now.project = d / (c.name + " elsewhere");
                stdfs::rename(before.project, now.project);
                // The old fingerprint contains the former full paths, so after a move the client
                // needs the former folder to arrive at the same value. The rename itself leaves
                // the files' modification times alone.
                earlier = {before.project.string()};
            }
            expect_followed(c, now, earlier);
            stdfs::remove_all(now.project);
            comfy.submits = 0, panel.submits = 0, hosted.submits = 0;
        }
    }
}

TEST_F(MovedProject, AnUnconfirmedSubmitOfTheEarlierFormStillBlocksAfterAMove) {
    for (auto& c : clients()) {
        SCOPED_TRACE(c.name);
        const ClipFiles before = make_project(c.name + " unconfirmed");
        // The panel's inputs come from a submission; the other clients need none.
        if (c.name == "zealman") record_task(c, before);
        // This is 1 for zealman, which has just recorded a task, and 0 for the other two.
        const int paid = c.submits();
        // Leaves the marker as the sole trace of the submission. For the clients that recorded no
        // task there is nothing to remove, which is not an error.
        stdfs::remove(beside(before.target(), c.task_suffix));
        write_file(beside(before.target(), c.marker_suffix),
                   Json{{"fingerprint", c.old_fingerprint(before)}, {"submitted_at", "2026-01-01T00:00:00+00:00"}}.dump());
        const ClipFiles now{d / (c.name + " unconfirmed moved")};
        stdfs::rename(before.project, now.project);
        EXPECT_THROW(c.run(now, {before.project.string()}), std::exception);
        // A run that did submit and then ran out of polls would throw as well, so the unchanged
        // count is what shows that nothing was sent.
        EXPECT_EQ(c.submits(), paid) << "a submission that may exist was sent again";
        // The marker has to survive the refused run, or the next one would be free to submit.
        EXPECT_TRUE(stdfs::exists(beside(now.target(), c.marker_suffix)));
    }
}

TEST_F(MovedProject, AChangedPictureIsRenderedAgain) {
    for (auto& c : clients()) {
        SCOPED_TRACE(c.name);
        const ClipFiles before = make_project(c.name + " changed");
        record_task(c, before);
        const ClipFiles after{d / (c.name + " changed moved")};
        stdfs::rename(before.project, after.project);
        // Both texts are 8 bytes long, so the change shows in the content and not in the file's
        // size.
        write_file(after.still(), "still v2");
        c.finish(true);
        // The earlier folder is named here too, so the move alone cannot account for the new
        // create.
        EXPECT_NO_THROW(c.run(after, {before.project.string()}));
        // One create from record_task and one for the changed still make 2.
        EXPECT_EQ(c.submits(), 2) << "a changed still must be rendered again";
    }
}
