// Whole-text passes of the adaptation step over a generated 1.5M-character novel.
#include <benchmark/benchmark.h>

#include "app/base/text.h"
#include "app/story/adaptation.h"
#include "app/story/story_comparison.h"

using namespace app;

namespace {

// Keep the number of names even. `novel` picks the second person at 7i + 3, and with an even count
// that index never equals i modulo the count, so nobody meets himself: i = 0 gives entries 0 and
// 3, i = 1 gives 1 and 10.
const std::vector<std::string> NAMES = {"林秀", "王强", "陈默", "赵小满", "周建国", "孙丽", "李婶", "老郑",
                                        "许文", "钱多多", "吴队长", "冯律师", "韩梅", "杜峰", "沈一", "秦姐"};
const std::vector<std::string> PLACES = {"上海", "北京", "江城", "城南旧街", "滨江大厦", "老码头", "青石镇", "东湖"};
const std::vector<std::string> INDUSTRIES = {"会计师事务所", "外卖站", "律所", "建材市场", "医院", "出租车公司"};

// The text is built on the first call and shared by every pass after it. Nothing in it is random,
// so results from different runs compare the same input.
const std::string& novel() {
    static const std::string text = [] {
        std::string out;
        std::size_t i = 0, chars = 0;
        // The limit is on `text::length`, not on `out.size()`, which counts bytes, three for each
        // Chinese character in UTF-8. Sentences are added whole, so the text may end slightly
        // above the limit.
        while (chars < 1'500'000) {
            const auto& a = NAMES[i % NAMES.size()];
            const auto& b = NAMES[(i * 7 + 3) % NAMES.size()];
            const auto& p = PLACES[(i * 3) % PLACES.size()];
            const auto& w = INDUSTRIES[(i * 5) % INDUSTRIES.size()];
            std::string sentence = a + "在" + p + "的" + w + "里见到了" + b + "，两人为那笔" + std::to_string(1 + i % 97) +
                                   "万元的欠款争了半天，" + b + "说先还" + std::to_string(100 + i % 900) + "元，会计和司机都在旁边看着。\n";
            // The heading follows its sentence: the first one stands after sentence 0 as chapter
            // 1, the next after sentence 40 as chapter 2.
            if (i % 40 == 0) sentence += "\n第" + std::to_string(i / 40 + 1) + "章\n\n";
            chars += text::length(sentence);
            out += sentence;
            ++i;
        }
        return out;
    }();
    return text;
}

// One plan serves both rename passes. The aliases, such as "小林秀", do not occur in the generated
// text, so they add look-ups without matches.
Json rename_plan() {
    Json plan = Json::object();
    plan["characters"] = Json::array();
    for (std::size_t i = 0; i < NAMES.size(); ++i)
        plan["characters"].push_back({{"original_name", NAMES[i]}, {"new_name", "新名" + std::to_string(i)},
                                      {"aliases", Json::array({"小" + NAMES[i]})}});
    plan["locations"] = Json::array();
    for (std::size_t i = 0; i < PLACES.size(); ++i)
        plan["locations"].push_back({{"original_place", PLACES[i]}, {"new_place", "新地" + std::to_string(i)}});
    return plan;
}

// Starts from what `repair_mapping` makes of an empty table and adds to its lists. The place
// originals are the new names given by `rename_plan`, so keep the "新地" numbering the same in both;
// `novel` itself does not contain them.
Json setting_table() {
    Json plan = adaptation::repair_mapping(Json::object(), novel());
    for (std::size_t i = 0; i < INDUSTRIES.size(); ++i)
        plan["industries"].push_back({{"original", INDUSTRIES[i]}, {"new", "新行" + std::to_string(i)}});
    for (std::size_t i = 0; i < PLACES.size(); ++i)
        plan["locations"].push_back({{"original", "新地" + std::to_string(i)}, {"new", "设定地" + std::to_string(i)}});
    return plan;
}

void BM_RenameCharactersAndPlaces(benchmark::State& state) {
    const Json plan = rename_plan();
    // Places are renamed in the result of the character pass, so both are timed as one chain.
    // `DoNotOptimize` keeps the compiler from dropping a result nobody reads.
    for (auto _ : state) benchmark::DoNotOptimize(adaptation::_rename_places(adaptation::_rename_characters(novel(), plan), plan));
    // Throughput counts the bytes of the input text, not its characters and not the output.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * novel().size()));
}

void BM_RepairMapping(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(adaptation::repair_mapping(Json::object(), novel()));
}

// A long table: every entry's original is looked up in the whole novel.
void BM_RepairMappingLongTable(benchmark::State& state) {
    Json table = Json::object();
    table["locations"] = Json::array();
    // None of these 150 originals occurs in the text, so no search can end early on a match.
    for (int i = 0; i < 150; ++i)
        table["locations"].push_back({{"original", "原文没有的地方" + std::to_string(i)}, {"new", "新地" + std::to_string(i)}});
    for (auto _ : state) benchmark::DoNotOptimize(adaptation::repair_mapping(table, novel()));
}

void BM_ReplaceSettings(benchmark::State& state) {
    const Json plan = setting_table();
    for (auto _ : state) benchmark::DoNotOptimize(adaptation::_replace_settings(novel(), plan));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * novel().size()));
}

void BM_SourceFingerprint(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(adaptation::source_fingerprint(novel()));
}

void BM_SanitizeFingerprints(benchmark::State& state) {
    const auto fp = adaptation::source_fingerprint(novel());
    for (auto _ : state) benchmark::DoNotOptimize(adaptation::sanitize_fingerprints(novel(), fp));
}

void BM_ResidueCheck(benchmark::State& state) {
    // The novel is checked against its own fingerprint, so the text is full of source material.
    // The `Json` copy of the novel is made inside the loop and is part of the time.
    const auto fp = adaptation::source_fingerprint(novel());
    for (auto _ : state) benchmark::DoNotOptimize(adaptation::check_stages(fp, {{"改编稿", Json(novel())}}));
}

void BM_SelectTidyDraft(benchmark::State& state) {
    // The replaced phrase stands once in each sentence and its substitute is equally long, so the
    // candidate differs throughout but keeps the novel's length. It is prepared before the loop
    // and not timed.
    const std::string candidate = text::replace_all(novel(), "争了半天", "争执半天");
    const Json answer = {{"edit_needed", true}, {"adapted_novel", candidate}};
    for (auto _ : state) benchmark::DoNotOptimize(adaptation::select_tidy_draft(novel(), answer));
}

void BM_ComparisonExcerpt(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(story_comparison::_excerpt(novel(), 30000));
}

}  // namespace

// Passes run in the order registered here. Each goes over a text of megabytes, hence milliseconds
// in place of the default nanoseconds.
BENCHMARK(BM_RenameCharactersAndPlaces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepairMapping)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepairMappingLongTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceSettings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceFingerprint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeFingerprints)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidueCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectTidyDraft)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComparisonExcerpt)->Unit(benchmark::kMillisecond);

// Supplies `main` with the library's own flags: `--benchmark_filter=BM_Repair`, for example, runs
// just the two mapping passes.
BENCHMARK_MAIN();
