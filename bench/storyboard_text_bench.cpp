// The storyboard editor's cost per board: rendering a 12-clip board with its
// asset library, the passive look on a flush, a real merge of an edited text
// (also one with a clip block deleted, one with two blocks joined, and one
// with a block cut, saved and pasted back typed into), and the look for lines
// not saved, in boards per second.
#include <benchmark/benchmark.h>

#include <string>

#include "app/storyboard/storyboard_text.h"

namespace st = app::storyboard_text;
using app::Json;

namespace {

const Json& library() {
    static const Json lib = [] {
        Json out = {{"characters", Json::array()}, {"locations", Json::array()}, {"props", Json::array()}};
        const char* people[] = {"林晚", "周川", "沈砚", "许宁", "陈叔", "阿梅"};
        for (int i = 0; i < 6; ++i)
            out["characters"].push_back(
                Json{{"id", "c" + std::to_string(i)}, {"name", people[i]}, {"aliases", Json::array({"@c" + std::to_string(i)})}});
        const char* props[] = {"旧钥匙", "铁盒", "合同", "雨伞"};
        for (int i = 0; i < 4; ++i) out["props"].push_back(Json{{"id", "p" + std::to_string(i)}, {"name", props[i]}});
        return out;
    }();
    return lib;
}

const Json& board() {
    static const Json b = [] {
        Json out = {{"episode", 7}, {"title", "雨夜对质"}, {"plan_format", 2}, {"clips", Json::array()}};
        for (int c = 1; c <= 12; ++c) {
            Json clip = {{"clip_id", "E07_C" + std::string(c < 10 ? "0" : "") + std::to_string(c)},
                         {"duration_seconds", 15},
                         {"scene", "老宅客厅·夜"},
                         {"dramatic_purpose", "对质升级，林晚逼周川交出钥匙"},
                         {"characters", Json::array({"c0", "周川"})},
                         {"props", Json::array({"旧钥匙", "p1"})},
                         {"spatial_anchor", "客厅沙发左侧，窗在人物身后"},
                         {"continuity_in", "林晚站在窗前"},
                         {"continuity_out", "周川握着钥匙"},
                         {"video_prompt", "雨夜老宅客厅，暖黄台灯，两人对峙"},
                         {"camera_plan", {{"axis", "锁定180度轴线"}, {"lens", "35mm"}}},
                         {"shots", Json::array()},
                         {"dialogue", Json::array()},
                         {"sound", Json::array({"雨声", "钟摆声"})}};
            for (int s = 1; s <= 3; ++s)
                clip["shots"].push_back(Json{{"shot_no", s}, {"duration_seconds", 5}, {"framing", "中景"},
                                             {"composition", "林晚在左，周川在右"}, {"action", "林晚伸手索要钥匙"},
                                             {"movement", "缓推"}, {"transition", "周川抬头"},
                                             {"lighting", "侧光"}, {"prop_states", Json::array()}});
            for (int d = 0; d < 4; ++d)
                clip["dialogue"].push_back(Json{{"source_line_id", "D00" + std::to_string(10 + d)},
                                                {"speaker", d % 2 ? "周川" : "c0"},
                                                {"line", "你到底还要瞒我多久，钥匙就在你手里"},
                                                {"delivery", "压低声音"},
                                                {"shot_no", 1 + d % 3},
                                                {"start_second", 0.35 + 3.5 * d},
                                                {"end_second", 3.2 + 3.5 * d}});
            out["clips"].push_back(std::move(clip));
        }
        return out;
    }();
    return b;
}

void BM_Render(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(st::render(board(), library()));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("boards");
}
BENCHMARK(BM_Render);

void BM_PassiveLook(benchmark::State& state) {
    const std::string text = st::render(board(), library());
    for (auto _ : state) benchmark::DoNotOptimize(st::apply_edits(board(), text, library()));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("boards");
}
BENCHMARK(BM_PassiveLook);

void BM_MergeEdit(benchmark::State& state) {
    std::string text = st::render(board(), library());
    text.replace(text.find("对质升级"), std::string("对质升级").size(), "对质失控");
    for (auto _ : state) benchmark::DoNotOptimize(st::apply_edits(board(), text, library()));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("boards");
}
BENCHMARK(BM_MergeEdit);

// The same board with every clip, shot and line of a text of its own, as real boards are.
const Json& distinct_board() {
    static const Json b = [] {
        Json out = board();
        for (std::size_t c = 0; c < out["clips"].size(); ++c) {
            Json& clip = out["clips"][c];
            const std::string n = std::to_string(c + 1);
            clip["dramatic_purpose"] = clip["dramatic_purpose"].get<std::string>() + "，第" + n + "回合";
            for (std::size_t s = 0; s < clip["shots"].size(); ++s)
                clip["shots"][s]["action"] = "林晚第" + n + "次伸手索要钥匙，镜头" + std::to_string(s + 1);
            for (std::size_t d = 0; d < clip["dialogue"].size(); ++d)
                clip["dialogue"][d]["line"] = "第" + n + "遍：你到底还要瞒我多久" + std::to_string(d);
        }
        return out;
    }();
    return b;
}

// One clip block deleted and a line of another edited in the same save: the
// clips are paired by their texts, the runs of unequal length by likeness.
void BM_MergeDeletedClip(benchmark::State& state) {
    std::string text = st::render(distinct_board(), library());
    const auto first = text.find("\n\n###", text.find("\n\n###") + 1);
    const auto second = text.find("\n\n###", first + 1);
    text.erase(first, second - first);
    text.replace(text.find("第7回合"), std::string("第7回合").size(), "第七回合");
    for (auto _ : state) benchmark::DoNotOptimize(st::apply_edits(distinct_board(), text, library()));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("boards");
}
BENCHMARK(BM_MergeDeletedClip);

// Two clip blocks joined by deleting a header line, a shot's seconds edited
// in the same save: the shots and lines of the clip joined away are paired
// across the board.
void BM_MergeJoinedClips(benchmark::State& state) {
    std::string text = st::render(distinct_board(), library());
    const auto header = text.find("###【第7集-07");
    text.erase(header, text.find('\n', header) + 1 - header);
    const auto shot = text.find("镜头2：5秒", text.find("###【第7集-06"));
    text.replace(shot, std::string("镜头2：5秒").size(), "镜头2：6秒");
    for (auto _ : state) benchmark::DoNotOptimize(st::apply_edits(distinct_board(), text, library()));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("boards");
}
BENCHMARK(BM_MergeJoinedClips);

// A clip block cut and saved, then pasted above the first and typed into:
// it is found among the clips the editor's earlier boards held (a session's
// worth of them, each save typed into another clip), by likeness.
void BM_MergePastedAfterSave(benchmark::State& state) {
    const std::string opened = st::render(distinct_board(), library());
    st::EarlierBoards earlier;
    earlier.add(distinct_board(), library());
    Json held = distinct_board();
    for (int c = 1; c <= 12; ++c) {
        std::string typed = st::render(held, library());
        const std::string at = "第" + std::to_string(c) + "回合";
        typed.replace(typed.find(at), at.size(), at + "改");
        held = st::apply_edits(held, typed, library(), &earlier);
        earlier.add(held, library(), typed);
    }
    std::string text = st::render(held, library());
    const auto first = text.find("\n\n###");
    const auto fifth = text.find("\n\n###【第7集-05");
    const auto sixth = text.find("\n\n###", fifth + 1);
    const std::string block = text.substr(fifth, sixth - fifth);
    text.erase(fifth, sixth - fifth);
    const Json cut = st::apply_edits(held, text, library(), &earlier);
    earlier.add(cut, library(), text);
    std::string pasted = block;
    pasted.replace(pasted.find("第5次伸手"), std::string("第5次伸手").size(), "第5次再伸手");
    text.insert(first, pasted);
    for (auto _ : state) benchmark::DoNotOptimize(st::apply_edits(cut, text, library(), &earlier));
    state.SetItemsProcessed(state.iterations());
    // Which clip the pasted block was taken for: its own, E07_C05.
    state.SetLabel("boards, pasted block as " +
                   st::apply_edits(cut, text, library(), &earlier)["clips"][0]["clip_id"].get<std::string>());
}
BENCHMARK(BM_MergePastedAfterSave);

// The editor's look for lines not saved, made after each pause in typing.
void BM_UnreadLines(benchmark::State& state) {
    std::string text = st::render(distinct_board(), library());
    text.replace(text.find("第7次伸手"), std::string("第7次伸手").size(), "第7次\n伸手");
    st::EarlierBoards earlier;
    earlier.add(distinct_board(), library());
    for (auto _ : state) benchmark::DoNotOptimize(st::unread_lines(distinct_board(), text, library(), &earlier));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("boards");
}
BENCHMARK(BM_UnreadLines);

}  // namespace

BENCHMARK_MAIN();
