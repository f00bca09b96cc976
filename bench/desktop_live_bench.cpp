// Novel import and live-page cost:
//   import of a 5 MB and a 50 MB GB18030 novel, of a 50 MB UTF-16 novel
//   without byte-order mark and of a 2 MB .docx into a new project folder
//   (time per import, bytes per second of the input file);
//   one live refresh of the running page on a 60-episode project when nothing
//   changed on disk, per production step (what the 800 ms poll costs the GUI
//   thread), and the phase check that runs on every poll;
//   a resize of the window showing the 60 episode cards of a finished series
//   on step 7 (live and review page): the rows laid out again and painted.
// Runs under the offscreen platform with its own user data folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unicode/ucnv.h>
#include <zip.h>

#include <sys/stat.h>

#include <QApplication>
#include <QImage>
#include <QPointer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/base/json.h"
#include "app/base/text.h"
#include "app/project/runtime_paths.h"
#include "app/project/storage.h"
#include "desktop/main_window.h"
#include "desktop/novel_import.h"
#include "desktop/widgets/card_rows.h"
#include "desktop_bench.h"

namespace {

namespace fs = std::filesystem;
using app::Json;

fs::path scratch() { return app::runtime_paths::WRITABLE_ROOT() / "bench"; }

// Chinese prose from a fixed generator: common characters, punctuation and line breaks.
std::string prose(std::size_t characters) {
    std::uint32_t seed = 20261217;
    std::string out;
    out.reserve(characters * 3);
    for (std::size_t i = 0; i < characters; ++i) {
        seed = seed * 1664525u + 1013904223u;
        if (i % 97 == 96) {
            out += "\n　　";
        } else if (i % 23 == 22) {
            out += "，";
        } else {
            app::text::append_cp(out, 0x4E00 + (seed >> 8) % 6000);
        }
    }
    return out;
}

std::string encoded(const char* charset, const std::string& utf8) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out(utf8.size() * 2 + 16, '\0');
    const int32_t n = ucnv_convert(charset, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                   static_cast<int32_t>(utf8.size()), &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string gb18030(const std::string& utf8) { return encoded("GB18030", utf8); }

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A .docx of about `target` bytes: paragraphs of 180 characters, each in two runs.
fs::path make_docx(std::size_t target) {
    const fs::path path = scratch() / "长篇.docx";
    const std::string text = prose(target * 6 / 10);
    std::string body;
    const auto cps = app::text::to_u32(text);
    for (std::size_t i = 0; i < cps.size(); i += 180) {
        const std::u32string para = cps.substr(i, 180);
        body += "<w:p><w:r><w:t>" + app::text::from_u32(para.substr(0, 90)) +
                "</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>" + app::text::from_u32(para.substr(std::min<std::size_t>(90, para.size()))) +
                "</w:t></w:r></w:p>";
    }
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" + body + "</w:body></w:document>";
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    zip_file_add(z, "word/document.xml", zip_source_buffer(z, document.data(), document.size(), 0), 0);
    zip_close(z);
    return path;
}

void import_benchmark(benchmark::State& state, const fs::path& file) {
    const fs::path projects = scratch() / "projects";
    std::time_t now = 1'800'000'000;
    for (auto _ : state) {
        const auto result = desktop::novel_import::import_novels({file}, Json::object(), projects, ++now);
        benchmark::DoNotOptimize(result.characters);
        state.PauseTiming();
        fs::remove_all(result.folder);
        state.ResumeTiming();
    }
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["file_MB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}

void BM_ImportGb18030Novel(benchmark::State& state) {
    static const fs::path file = [] {
        const fs::path p = scratch() / "第1章.txt";
        write_file(p, gb18030(prose(5 * 1024 * 1024 / 2)));
        return p;
    }();
    import_benchmark(state, file);
}
BENCHMARK(BM_ImportGb18030Novel)->Unit(benchmark::kMillisecond);

void BM_ImportGb18030Novel50MB(benchmark::State& state) {
    static const fs::path file = [] {
        const fs::path p = scratch() / "长篇.txt";
        write_file(p, gb18030(prose(50 * 1024 * 1024 / 2)));
        return p;
    }();
    import_benchmark(state, file);
}
BENCHMARK(BM_ImportGb18030Novel50MB)->Unit(benchmark::kMillisecond);

// Without a mark the byte order is judged from the text.
fs::path utf16_novel(const char* charset, const char* name) {
    const fs::path p = scratch() / name;
    write_file(p, encoded(charset, prose(50 * 1024 * 1024 / 2)));
    return p;
}

void BM_ImportUtf16LeNovel50MB(benchmark::State& state) {
    static const fs::path file = utf16_novel("UTF-16LE", "长篇LE.txt");
    import_benchmark(state, file);
}
BENCHMARK(BM_ImportUtf16LeNovel50MB)->Unit(benchmark::kMillisecond);

void BM_ImportUtf16BeNovel50MB(benchmark::State& state) {
    static const fs::path file = utf16_novel("UTF-16BE", "长篇BE.txt");
    import_benchmark(state, file);
}
BENCHMARK(BM_ImportUtf16BeNovel50MB)->Unit(benchmark::kMillisecond);

void BM_ImportDocx(benchmark::State& state) {
    static const fs::path file = make_docx(2 * 1024 * 1024);
    import_benchmark(state, file);
}
BENCHMARK(BM_ImportDocx)->Unit(benchmark::kMillisecond);

// A project of 60 episodes at every live step's files: scripts, outline,
// portraits and stills, storyboards and joined episode videos.
fs::path sixty_episode_project() {
    const fs::path folder = app::runtime_paths::PROJECTS_DIR() / "六十集_20261217_080000";
    if (fs::exists(folder)) return folder;
    Json cards = Json::array(), characters = Json::array(), stills = Json::array();
    QImage picture(768, 1024, QImage::Format_RGB32);
    picture.fill(QColor("#3b5a7a"));
    for (int ep = 1; ep <= 60; ++ep) {
        char name[32];
        std::snprintf(name, sizeof name, "第%03d集.txt", ep);
        write_file(folder / "03_scripts_txt" / name, prose(1500));
        std::snprintf(name, sizeof name, "episode_%03d.json", ep);
        write_file(folder / "05_storyboards" / name, "{}");
        std::snprintf(name, sizeof name, "episode_%03d.mp4", ep);
        write_file(folder / "07_final_episodes" / name, "video");
        cards.push_back({{"episode", ep}, {"title", "第" + std::to_string(ep) + "集"}, {"synopsis", prose(120)}});
    }
    for (int i = 0; i < 24; ++i) {
        const fs::path p = folder / "04_character_images" / ("c" + std::to_string(i) + ".png");
        fs::create_directories(p.parent_path());
        picture.save(QString::fromStdString(p.string()));
        characters.push_back({{"id", "c" + std::to_string(i)}, {"name", "人物" + std::to_string(i)}, {"status", "completed"}, {"path", p.string()}});
        const fs::path s = folder / "04_asset_images" / ("s" + std::to_string(i) + ".png");
        fs::create_directories(s.parent_path());
        picture.save(QString::fromStdString(s.string()));
        stills.push_back({{"kind", "locations"}, {"id", "s" + std::to_string(i)}, {"name", "场景" + std::to_string(i)},
                          {"label", "场景"}, {"status", "completed"}, {"path", s.string()}});
    }
    app::storage::write_json(folder / "02_series_outline.json", {{"episode_cards", cards}});
    app::storage::write_json(folder / "04_character_images.json", characters);
    app::storage::write_json(folder / "04_asset_images.json", stills);
    app::storage::write_json(folder / "config.json", {{"title", "六十集"}, {"episode_count", 60}});
    write_file(folder / "source.txt", prose(2000));
    app::storage::write_json(folder / "status.json", {{"state", "running"}, {"stage", "逐集剧本"}, {"progress", 50}});
    return folder;
}

desktop::MainWindow& sixty_episode_window() {
    static desktop::MainWindow* window = [] {
        auto* w = new desktop::MainWindow(false, QString::fromStdString(sixty_episode_project().string()));
        // The job "runs" elsewhere only on paper: no poll may turn the page into another.
        w->job_timer->stop();
        w->_resume_timer->stop();
        w->show();
        QApplication::processEvents();
        return w;
    }();
    return *window;
}

// One poll's refresh of the box of a step, nothing changed since the last one.
void BM_LiveRefreshUnchanged(benchmark::State& state) {
    desktop::MainWindow& w = sixty_episode_window();
    const int step = static_cast<int>(state.range(0));
    if (!w.running_page) {
        state.SkipWithError("the running page is not shown");
        return;
    }
    for (int i = 0; i < 3; ++i) {  // fill once; the measured calls find nothing new
        w._refresh_live_boxes(step, true);
        QApplication::processEvents();
    }
    for (auto _ : state) {
        w._refresh_live_boxes(step, true);
        state.PauseTiming();
        QApplication::processEvents();  // a step-7 listing comes back here
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LiveRefreshUnchanged)->Arg(3)->Arg(4)->Arg(5)->Arg(6)->Arg(7)->Unit(benchmark::kMicrosecond);

// The phase check every poll makes before any refresh.
void BM_LiveCentreSyncUnchanged(benchmark::State& state) {
    desktop::MainWindow& w = sixty_episode_window();
    w._sync_live_center("running", 4);
    for (auto _ : state) w._sync_live_center("running", 4);
}
BENCHMARK(BM_LiveCentreSyncUnchanged)->Unit(benchmark::kMicrosecond);

// A finished series of 60 joined episodes with their covers, each file
// recorded as a checked join leaves it, so the listing decodes none.
fs::path finished_sixty_project() {
    const fs::path folder = app::runtime_paths::PROJECTS_DIR() / "六十集成片_20261217_090000";
    if (fs::exists(folder)) return folder;
    QImage cover(360, 640, QImage::Format_RGB32);
    Json joins = Json::array(), clips = Json::array();
    for (int ep = 1; ep <= 60; ++ep) {
        char name[32];
        std::snprintf(name, sizeof name, "episode_%03d.mp4", ep);
        const fs::path video = folder / "07_final_episodes" / name;
        write_file(video, "video " + std::to_string(ep));
        std::snprintf(name, sizeof name, "episode_%03d.jpg", ep);
        cover.fill(QColor::fromHsv(ep * 6 % 360, 120, 160));
        fs::create_directories(video.parent_path() / "thumbnails");
        cover.save(QString::fromStdString((video.parent_path() / "thumbnails" / name).string()), "JPG");
        struct stat st {};
        ::stat(video.c_str(), &st);
        const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        joins.push_back({{"episode", ep}, {"status", "completed"}, {"path", video.string()}, {"inputs", Json::array()},
                         {"video", Json::array({video.string(), static_cast<long long>(st.st_size), ns})}});
        clips.push_back({{"episode", ep}, {"clip_id", "E" + std::to_string(ep) + "_C01"}, {"status", "completed"}});
    }
    app::storage::write_json(folder / "07_final_episodes.json", joins);
    app::storage::write_json(folder / "06_video_jobs.json", clips);
    app::storage::write_json(folder / "config.json", {{"title", "六十集成片"}, {"episode_count", 60}, {"pilot_approved", true}});
    write_file(folder / "source.txt", prose(2000));
    app::storage::write_json(folder / "status.json", {{"state", "completed"}, {"stage", "全部完成"}, {"progress", 100}, {"step", 7}});
    return folder;
}

std::vector<QPointer<QWidget>> episode_cards(QWidget* page) {
    std::vector<QPointer<QWidget>> cards;
    for (auto* rows : page->findChildren<desktop::CardRows*>())
        for (int i = 0; i < rows->count(); ++i) cards.emplace_back(rows->itemAt(i)->widget());
    return cards;
}

// One resize of the window between its default 1536 x 960 and the 1232 x 760
// a 1280 x 800 screen gives it (every iteration goes the other way), with the
// 60 episode cards of step 7 shown: the rows laid out again and the window
// painted, as the user sees it. range(0): 0 the live page, 1 the review page.
void BM_VideoStepResize(benchmark::State& state) {
    static desktop::MainWindow* window = [] {
        auto* w = new desktop::MainWindow(false, QString::fromStdString(finished_sixty_project().string()));
        w->_resume_timer->stop();
        w->resize(1536, 960);
        w->show();
        return w;
    }();
    desktop::MainWindow& w = *window;
    w.resize(1536, 960);
    if (state.range(0)) w.show_step(7);
    else w.show_live_progress();
    QWidget* page = w.center_stack->currentWidget();
    for (int waited = 0; episode_cards(page).size() < 60 && waited < 60000; waited += 50) desktop_bench::settle(50);
    desktop_bench::settle(500);  // the covers in view are read on workers once painted
    const auto cards = episode_cards(page);
    if (cards.size() != 60) return state.SkipWithError("the 60 episode cards did not come");
    bool narrow = false;
    for (auto _ : state) {
        narrow = !narrow;
        w.resize(narrow ? QSize(1232, 760) : QSize(1536, 960));
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }
    const auto after = episode_cards(page);
    int kept = 0;
    for (std::size_t i = 0; i < cards.size() && i < after.size(); ++i) kept += cards[i] && after[i] == cards[i];
    state.counters["cards"] = static_cast<double>(after.size());
    state.counters["cards_kept"] = kept;
}
BENCHMARK(BM_VideoStepResize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string data = (fs::temp_directory_path() / "vnt-live-bench-XXXXXX").string();
    if (!getenv("VNT_USER_DATA_DIR") && mkdtemp(data.data())) setenv("VNT_USER_DATA_DIR", data.c_str(), 1);
    static int qt_argc = 1;
    static char name[] = "desktop_live_bench";
    static char* qt_argv[] = {name, nullptr};
    QApplication app(qt_argc, qt_argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(data, ec);
    return 0;
}
