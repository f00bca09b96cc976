/*
 * These tests drive UsageLedger, which stores the token use and cost of model answers in a JSON
 * array file and refuses new requests once a spending limit is reached. Most of them prepare or
 * damage cost_ledger.json in a temporary folder, open a ledger on it, feed it answers through
 * on_response, and compare the view in memory with the file on disk. The fixture gives each test
 * its own folder and clears the environment variable that can set a limit. Further tests cover
 * threads, separate processes, damaged files and writes that fail and are retried.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "app/llm/cost.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

using app::Json;
using app::cost::BudgetExceeded;
using app::cost::UsageLedger;
using test_support::TempDir;
namespace cost = app::cost;
namespace stdfs = std::filesystem;

namespace {

// An empty model leaves the key out, which makes the ledger fall back to the default model given
// to its constructor. The cached count is a share of input and does not come on top of it.
Json chat_answer(const std::string& model, long long input, long long output, long long cached = 0) {
    Json a = Json::object();
    if (!model.empty()) a["model"] = model;
    a["usage"] = {{"prompt_tokens", input}, {"completion_tokens", output}, {"prompt_cache_hit_tokens", cached}};
    return a;
}

// The parameters are Json so that tests can pass null or wrongly typed values. A null stage drops
// the key, whereas a null cost is stored as null. Token counts other than output are absent, and
// the ledger has to total them as 0.
Json entry(const Json& stage, const Json& cost_cny, const Json& output) {
    Json e = Json::object();
    if (!stage.is_null()) e["stage"] = stage;
    e["model"] = "deepseek-chat";
    e["output"] = output;
    e["cost_cny"] = cost_cny;
    return e;
}

// The order of directory_iterator is unspecified, so the names are sorted to make them comparable
// with a fixed list; the dot puts the lock file first.
std::vector<std::string> names_in(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Gives the refusal text, or an empty string when the check passes. Exceptions of another type go
// on to the caller and fail the test.
std::string refusal(UsageLedger& ledger) {
    try {
        ledger.check_budget();
    } catch (const BudgetExceeded& e) {
        return e.what();
    }
    return "";
}

class LedgerTest : public ::testing::Test {
protected:
    // A limit inherited from the shell would apply to ledgers built without one and change their
    // results, so it is cleared before the test as well as after it.
    void SetUp() override { unsetenv("VNT_COST_LIMIT_CNY"); }
    void TearDown() override { unsetenv("VNT_COST_LIMIT_CNY"); }
    TempDir dir;
    stdfs::path file() const { return dir / "cost_ledger.json"; }
    void write_entries(const Json& entries) { test_support::write_file(file(), app::json::dump_pretty(entries)); }
};

}  // namespace

TEST_F(LedgerTest, BudgetRefusalsAndTheirText) {
    // Reaching the limit exactly is already a refusal: 5.0 against 5.0. The message shows the
    // limit with two decimals and the total with four, so 5.012346 appears below as 5.0123.
    write_entries(Json::array({entry("a", 5.0, 1)}));
    UsageLedger at_limit(file(), 5.0);
    EXPECT_EQ(refusal(at_limit), "成本硬上限 ¥5.00 已触及（累计 ¥5.0000），拒绝发起新请求");

    write_entries(Json::array({entry("a", 5.012346, 1)}));
    UsageLedger above(file(), 5.0);
    EXPECT_EQ(refusal(above), "成本硬上限 ¥5.00 已触及（累计 ¥5.0123），拒绝发起新请求");

    // At four decimals this total would read 5.0000, yet it must pass: the comparison is not made
    // on the figure rounded for the message.
    write_entries(Json::array({entry("a", 4.999999, 1)}));
    UsageLedger below(file(), 5.0);
    EXPECT_NO_THROW(below.check_budget());

    // A limit of 0 is a real limit, not a sign for "none", so it refuses before anything has been
    // spent. The empty path gives a ledger without a file.
    UsageLedger zero({}, 0.0);
    EXPECT_EQ(refusal(zero), "成本硬上限 ¥0.00 已触及（累计 ¥0.0000），拒绝发起新请求");

    write_entries(Json::array({entry("a", 1000.0, 1)}));
    UsageLedger unlimited(file());
    EXPECT_NO_THROW(unlimited.check_budget());
    EXPECT_TRUE(unlimited.summary()["budget_limit_cny"].is_null());

    // Earlier runs count: three entries of 1.0 against a limit of 3 from the environment.
    write_entries(Json::array({entry("a", 1.0, 1), entry("b", 1.0, 1), entry("c", 1.0, 1)}));
    setenv("VNT_COST_LIMIT_CNY", "3", 1);
    UsageLedger from_env(file(), std::nullopt, "deepseek-chat");
    EXPECT_THROW(from_env.check_budget(), BudgetExceeded);
    EXPECT_EQ(from_env.summary()["budget_limit_cny"], 3.0);
}

TEST_F(LedgerTest, RecordsEntriesInOrderAndFileLayout) {
    UsageLedger ledger(file(), std::nullopt, "deepseek-chat");
    ledger.on_response(chat_answer("", 10000, 2000, 4000));  // no model named, no stage set yet
    ledger.current_stage = "episode_script";
    ledger.on_response(chat_answer("deepseek-v4-pro", 2000, 1000, 1500));
    ledger.on_response(chat_answer("gpt-6-sol", 300, 20));
    ledger.on_response(chat_answer("deepseek-v4-flash", 10, 0, 10));  // a fraction of a fen
    // An answer with zero tokens and one without usage leave no entry, so six answers produce
    // four.
    ledger.on_response(Json{{"model", "deepseek-chat"}, {"usage", {{"prompt_tokens", 0}}}});
    ledger.on_response(Json{{"id", "no usage"}});

    const Json on_disk = app::json::parse(test_support::read_file(file()));
    ASSERT_EQ(on_disk.size(), 4u);
    // Memory and file must agree as values, and the next check also pins the exact bytes to the
    // dump_pretty layout.
    EXPECT_EQ(on_disk, ledger.entries());
    EXPECT_EQ(test_support::read_file(file()), app::json::dump_pretty(on_disk));
    // The keys are compared in sequence, so this also fails if the Json type stops keeping
    // insertion order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : on_disk[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"stage", "model", "peak", "input", "output", "cached", "reasoning",
                                              "cost_cny", "at"}));
    // The stage is taken at the moment of the answer: the first one came before current_stage was
    // set and stays "unknown" afterwards.
    EXPECT_EQ(on_disk[0]["stage"], "unknown");
    EXPECT_EQ(on_disk[0]["model"], "deepseek-chat");
    // The price depends on when the test runs. A peak entry costs twice as much, 0.02816 against
    // 0.01408, so the expected value is chosen by the flag stored in the entry itself.
    EXPECT_DOUBLE_EQ(on_disk[0]["cost_cny"].get<double>(), on_disk[0]["peak"].get<bool>() ? 0.02816 : 0.01408);
    EXPECT_EQ(on_disk[1]["stage"], "episode_script");
    EXPECT_EQ(on_disk[1]["model"], "deepseek-v4-pro");
    EXPECT_DOUBLE_EQ(on_disk[1]["cost_cny"].get<double>(), on_disk[1]["peak"].get<bool>() ? 0.03195 : 0.015975);
    // A null cost differs from a cost of zero: this entry has no amount at all, while the next one
    // has an amount too small to show and is stored as the float 0.0.
    EXPECT_TRUE(on_disk[2]["cost_cny"].is_null());
    EXPECT_TRUE(on_disk[3]["cost_cny"].is_number_float());
    EXPECT_EQ(on_disk[3]["cost_cny"].get<double>(), 0.0);
    EXPECT_EQ(on_disk[0]["at"].get<std::string>().size(), 19u);
    // The full listing also shows that rewriting leaves no temporary file behind; the lock file
    // stays.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".cost_ledger.json.lock", "cost_ledger.json"}));

    const Json summary = ledger.summary();
    EXPECT_EQ(summary["calls"], 4);
    EXPECT_EQ(summary["by_stage"]["episode_script"]["calls"], 3);
    // Entries without a cost still count their tokens: input is 10000 + 2000 + 300 + 10 = 12310
    // and cached is 4000 + 1500 + 10 = 5510.
    EXPECT_EQ(app::json::dump_compact(ledger.total_tokens()),
              R"({"input":12310,"output":3020,"reasoning":0,"cached":5510})");
}

TEST_F(LedgerTest, SummaryOfLoadedEntries) {
    write_entries(Json::array({entry(nullptr, nullptr, 5), entry("series_outline_batch", 0.1, 10),
                               entry("series_outline_batch", 0.2, 20)}));
    UsageLedger ledger(file());
    // In binary floating point 0.1 + 0.2 is 0.30000000000000004, so the expected 0.3 holds only if
    // the sums are rounded. The entry with null cost counts as a call and adds 0.0.
    EXPECT_EQ(app::json::dump_compact(ledger.summary()),
              R"({"calls":3,"total_cost_cny":0.3,"tokens":{"input":0,"output":35,"reasoning":0,"cached":0},)"
              R"("budget_limit_cny":null,"by_stage":{"unknown":{"calls":1,"cost_cny":0.0,"output":5},)"
              R"("series_outline_batch":{"calls":2,"cost_cny":0.3,"output":30}}})");

    UsageLedger empty;
    EXPECT_EQ(empty.total_cost(), 0.0);
    EXPECT_EQ(app::json::dump_compact(empty.summary()),
              R"({"calls":0,"total_cost_cny":0.0,"tokens":{"input":0,"output":0,"reasoning":0,"cached":0},)"
              R"("budget_limit_cny":null,"by_stage":{}})");

    // Values a hand-edited file may hold: numeric texts and true are read; others fail the totals.
    write_entries(Json::array({entry("a", "0.5", "7"), entry("b", true, true)}));
    // The text "0.5" plus true read as 1 gives 1.5, and the outputs "7" and true give 8.
    UsageLedger lenient(file());
    EXPECT_EQ(lenient.total_cost(), 1.5);
    EXPECT_EQ(lenient.total_tokens()["output"], 8);
    write_entries(Json::array({entry("a", "很多", 1), 3}));
    // One cost is not a number and one element is not an object. The budget check must throw as
    // well, since skipping such values would understate the spend and let requests through.
    UsageLedger broken(file(), 10.0);
    EXPECT_THROW(broken.total_cost(), std::exception);
    EXPECT_THROW(broken.check_budget(), std::exception);
}

TEST_F(LedgerTest, UnreadableFileIsMovedAsideNotLost) {
    // An object instead of an array, an array cut inside its first entry, and a byte-order mark
    // before an empty array: none holds an entry to recover.
    const std::vector<std::string> contents = {R"({"entries": []})", "[{\"stage\": ", "\xEF\xBB\xBF[]"};
    for (const auto& content : contents) {
        // Each content gets its own folder, otherwise files set aside by earlier rounds would be
        // counted too.
        TempDir folder;
        const auto path = folder / "cost_ledger.json";
        test_support::write_file(path, content);
        UsageLedger ledger(path);
        EXPECT_EQ(ledger.summary()["calls"], 0) << content;
        ledger.on_response(chat_answer("deepseek-chat", 100, 10));
        EXPECT_EQ(app::json::parse(test_support::read_file(path)).size(), 1u) << content;
        // The former content survives under a dated name beside the ledger.
        int aside = 0;
        for (const auto& e : stdfs::directory_iterator(folder.path())) {
            const auto name = e.path().filename().string();
            // Only the prefix is compared, because the rest of the name varies with the time.
            if (name.rfind("cost_ledger.unreadable-", 0) == 0) {
                ++aside;
                EXPECT_EQ(test_support::read_file(e.path()), content);
            }
        }
        EXPECT_EQ(aside, 1) << content;
    }
}

TEST_F(LedgerTest, FolderCreatedAndWriteFailuresKeepEntriesInMemory) {
    UsageLedger nested(dir / "new" / "deeper" / "cost_ledger.json");
    // Opening a ledger creates nothing on disk; the folders appear with the first recorded answer.
    EXPECT_FALSE(stdfs::exists(dir / "new"));
    nested.on_response(chat_answer("deepseek-chat", 100, 10));
    EXPECT_TRUE(stdfs::exists(dir / "new" / "deeper" / "cost_ledger.json"));

    // A regular file in place of the folder makes the write fail for every user, whereas removed
    // permissions would not stop root.
    test_support::write_file(dir / "blocker", "a file where a folder should be");
    // The tiny limit is passed by a single answer, which shows that an entry that never reached
    // the disk still counts against the budget.
    UsageLedger blocked(dir / "blocker" / "cost_ledger.json", 0.000001);
    EXPECT_NO_THROW(blocked.on_response(chat_answer("deepseek-chat", 100000, 1000)));
    EXPECT_EQ(blocked.summary()["calls"], 1);
    EXPECT_THROW(blocked.check_budget(), BudgetExceeded);

    UsageLedger memory_only;
    memory_only.on_response(chat_answer("deepseek-chat", 100, 10));
    EXPECT_EQ(memory_only.summary()["calls"], 1);
}

TEST_F(LedgerTest, ConcurrentWritersLoseNothing) {
    // Two ledgers of one project (two jobs or windows), each with several threads.
    UsageLedger first(file(), std::nullopt, "deepseek-chat");
    UsageLedger second(file(), std::nullopt, "deepseek-chat");
    first.current_stage = "one";
    second.current_stage = "two";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Odd t uses second and even t uses first, so each ledger gets two threads of 25
            // answers: 50 per stage and 100 in all. Threads sharing a ledger test its own locking,
            // and the two ledgers test the locking of the file.
            UsageLedger& ledger = t % 2 ? second : first;
            for (int i = 0; i < 25; ++i) ledger.on_response(chat_answer("", 100 + i, 10));
        });
    }
    for (auto& th : threads) th.join();
    const Json on_disk = app::json::parse(test_support::read_file(file()));
    EXPECT_EQ(on_disk.size(), 100u);
    int one = 0;
    for (const auto& e : on_disk) one += e["stage"] == "one";
    EXPECT_EQ(one, 50);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".cost_ledger.json.lock", "cost_ledger.json"}));
    // A third ledger opened now sees the whole spend.
    UsageLedger later(file());
    EXPECT_EQ(later.summary()["calls"], 100);
}

TEST_F(LedgerTest, WritersInTwoProcessesLoseNothing) {
    // Two windows (or a window and a second job) of one project, each its own process.
    constexpr int APPENDS = 300;
    const auto writer = [&](const char* stage) {
        // stage is copied because it is a parameter of writer and is gone by the time the returned
        // lambda runs; the rest refers to the test body, which outlives both children.
        return [&, stage] {
            // The ledger is built inside the child, so the two processes have only the files in
            // common.
            UsageLedger ledger(file(), std::nullopt, "deepseek-chat");
            ledger.current_stage = stage;
            for (int i = 0; i < APPENDS; ++i) ledger.on_response(chat_answer("", 100 + i, 10));
            // A failed expectation in the child would not reach the parent's results, so a write
            // error is reported through the exit status.
            return ledger.write_error().empty() ? 0 : 1;
        };
    };
    const pid_t first = test_support::start_child(writer("one"));
    const pid_t second = test_support::start_child(writer("two"));
    EXPECT_EQ(test_support::wait_child(first), 0);
    EXPECT_EQ(test_support::wait_child(second), 0);
    const Json on_disk = app::json::parse(test_support::read_file(file()));
    ASSERT_EQ(on_disk.size(), 2u * APPENDS);
    int one = 0;
    for (const auto& e : on_disk) one += e["stage"] == "one";
    EXPECT_EQ(one, APPENDS);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".cost_ledger.json.lock", "cost_ledger.json"}));
}

TEST_F(LedgerTest, DamagedLedgerKeepsEveryReadableEntry) {
    // Each cost alone exceeds the limit of 1.0 used below, so one recovered entry is enough for a
    // refusal.
    const std::string two = app::json::dump_pretty(Json::array({entry("a", 60.0, 1), entry("b", 40.0, 2)}));
    // rfind finds the opening brace of the second entry, and the cut falls a few characters behind
    // it, leaving one complete entry and one unfinished.
    const std::string cut = two.substr(0, two.rfind('{') + 12);  // the second entry is cut off
    struct Case {
        std::string name, content;
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {"byte-order mark", "\xEF\xBB\xBF" + two, 2},
        {"cut-off tail", cut, 1},
        {"trailing junk", two + "\n}}garbage", 2},
        {"broken middle entry", R"([{"stage": "a", "cost_cny": 60.0}, {"stage": oops}, {"stage": "b", "cost_cny": 40.0}])", 2},
    };
    for (const auto& c : cases) {
        TempDir folder;
        const auto path = folder / "cost_ledger.json";
        test_support::write_file(path, c.content);
        UsageLedger ledger(path, 1.0);
        EXPECT_EQ(ledger.summary()["calls"], c.kept) << c.name;
        // The recorded spend still counts against the limit.
        EXPECT_THROW(ledger.check_budget(), BudgetExceeded) << c.name;
        UsageLedger unlimited(path, std::nullopt);
        unlimited.on_response(chat_answer("deepseek-chat", 100, 10));
        // The rewritten file holds the recovered entries plus the new one, so recovery must
        // survive the next write.
        EXPECT_EQ(app::json::parse(test_support::read_file(path)).size(), c.kept + 1) << c.name;
        // Two ledgers opened the damaged file, yet exactly one copy may lie aside, with the
        // original bytes unchanged.
        EXPECT_EQ(test_support::contents_of_files_named(folder.path(), "cost_ledger.unreadable-"),
                  std::vector<std::string>{c.content})
            << c.name;
    }
}

TEST_F(LedgerTest, NothingReadableUnderALimitRefusesPaidCalls) {
    test_support::write_file(file(), "not a ledger at all");
    // With no entry recovered the earlier spend is unknown. Taking it as zero would grant the full
    // limit again, so the check refuses, unlike in the case of partial damage.
    UsageLedger limited(file(), 1.0);
    try {
        limited.check_budget();
        FAIL() << "a limit over an unreadable ledger must refuse";
    } catch (const BudgetExceeded& e) {
        // The message has to name the file, since the user must deal with it before work can go
        // on.
        EXPECT_NE(std::string(e.what()).find(file().string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("拒绝发起新请求"), std::string::npos) << e.what();
    }
    // The file stays where it is, so every later job refuses too, until the user acts.
    UsageLedger next_job(file(), 1.0);
    EXPECT_THROW(next_job.check_budget(), BudgetExceeded);
    // Without a limit the project goes on, the damaged file kept aside.
    UsageLedger unlimited(file(), std::nullopt);
    EXPECT_NO_THROW(unlimited.check_budget());
    unlimited.on_response(chat_answer("deepseek-chat", 100, 10));
    EXPECT_EQ(app::json::parse(test_support::read_file(file())).size(), 1u);
    EXPECT_EQ(test_support::contents_of_files_named(dir.path(), "cost_ledger.unreadable-").size(), 1u);
}

TEST_F(LedgerTest, FailedRewriteIsQueuedAndReported) {
    UsageLedger ledger(file(), std::nullopt, "deepseek-chat");
    ledger.on_response(chat_answer("", 100, 10));
    EXPECT_EQ(ledger.write_error(), "");
    EXPECT_NO_THROW(ledger.check_written());

    // The lock file cannot be opened: no rewrite can happen.
    stdfs::remove(dir / ".cost_ledger.json.lock");
    // A directory in the place of the lock file cannot be opened for writing, so each rewrite
    // fails while the ledger file itself stays intact.
    stdfs::create_directory(dir / ".cost_ledger.json.lock");
    for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(ledger.on_response(chat_answer("", 200 + i, 10)));
    EXPECT_NE(ledger.write_error(), "");
    // One entry written plus five queued make 6 calls in memory, against 1 on disk.
    EXPECT_EQ(ledger.summary()["calls"], 6);
    EXPECT_EQ(app::json::parse(test_support::read_file(file())).size(), 1u);
    try {
        ledger.check_written();
        FAIL() << "unwritten entries must stop the next paid request";
    } catch (const cost::LedgerWriteError& e) {
        EXPECT_NE(std::string(e.what()).find("5 条用量记录尚未写入"), std::string::npos) << e.what();
    }

    // Once the file can be written again, the queued entries reach it in order.
    stdfs::remove(dir / ".cost_ledger.json.lock");
    // The same call that threw above now writes the five queued entries and clears the error, with
    // no new answer needed.
    EXPECT_NO_THROW(ledger.check_written());
    EXPECT_EQ(ledger.write_error(), "");
    const Json on_disk = app::json::parse(test_support::read_file(file()));
    ASSERT_EQ(on_disk.size(), 6u);
    EXPECT_EQ(on_disk, ledger.entries());
}
