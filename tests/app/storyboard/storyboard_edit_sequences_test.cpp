// Seeded sequences of the edits a writer makes in the storyboard editor (cut,
// paste, delete, typing, undo and redo, autosaves falling between them) on
// boards as the storyboard stage writes them, saved as the editor saves (the
// merge save_edits makes when nobody else writes, onto the board it last
// wrote), remembering each board in its EarlierBoards. Every clip, shot and dialogue line whose text is still
// there, edited or not, keeps its own hidden fields and id; undone to the
// opened text, the board is the opened one in every field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/base/text.h"
#include "app/storyboard/storyboard_text.h"
#include "tests/support/board_fixtures.h"
#include "tests/support/storyboard_fixtures.h"

using app::Json;
namespace st = app::storyboard_text;

namespace edit_sequences {

struct Rng {
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
    std::size_t below(std::size_t n) { return n ? next() % n : 0; }
    bool chance(int percent) { return static_cast<int>(next() % 100) < percent; }
};

// The editor's text as units: each clip, shot and dialogue line with the
// place of its stored entry (the opened board's, from 0 in board order) and
// its lines as the text holds them now.
struct Unit {
    int id = -1;
    std::vector<std::string> lines;
};
struct Clip {
    int id = -1;
    std::vector<std::string> head;  // the blank line, the header line and the six field lines
    std::vector<Unit> shots;
    std::string heading;  // "台词：" or "台词：无"
    std::vector<Unit> lines;
    std::string sound;
};
struct Doc {
    std::string header;
    std::vector<Clip> clips;
    bool operator==(const Doc& o) const { return text() == o.text(); }
    std::string text() const {
        std::string out = header;
        const auto add = [&](const std::string& line) { out += "\n" + line; };
        for (const Clip& clip : clips) {
            for (const auto& l : clip.head) add(l);
            for (const Unit& shot : clip.shots)
                for (const auto& l : shot.lines) add(l);
            add(clip.heading);
            for (const Unit& line : clip.lines) add(line.lines[0]);
            add(clip.sound);
        }
        return out;
    }
};

std::vector<std::string> split(const std::string& text) { return app::text::split(text, "\n"); }

bool starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The rendered text of a board as units; the board's lines are all one line each.
Doc doc_of(const std::string& text) {
    const std::vector<std::string> lines = split(text);
    Doc doc;
    doc.header = lines[0];
    int clips = 0, shots = 0, said = 0;
    for (std::size_t i = 1; i < lines.size();) {
        Clip clip;
        clip.id = clips++;
        clip.head.assign(lines.begin() + i, lines.begin() + i + 8);
        i += 8;
        while (starts(lines[i], "镜头")) {
            clip.shots.push_back({shots++, {lines.begin() + i, lines.begin() + i + 5}});
            i += 5;
        }
        clip.heading = lines[i++];
        while (starts(lines[i], "  @")) clip.lines.push_back({said++, {lines[i++]}});
        clip.sound = lines[i++];
        doc.clips.push_back(std::move(clip));
    }
    return doc;
}

// An entry's fields the text does not show (a clip's shots and lines left out).
Json hidden(const Json& entry, std::initializer_list<const char*> shown) {
    Json out = Json::object();
    for (auto it = entry.begin(); it != entry.end(); ++it)
        if (std::find_if(shown.begin(), shown.end(), [&](const char* k) { return it.key() == k; }) == shown.end())
            out[it.key()] = it.value();
    return out;
}
Json clip_hidden(const Json& clip) {
    return hidden(clip, {"scene", "duration_seconds", "characters", "props", "spatial_anchor", "dramatic_purpose",
                         "sound", "shots", "dialogue"});
}
// A shot's, with the number a merge gives one that has none left out.
Json shot_hidden(const Json& shot, bool numbered) {
    Json h = hidden(shot, {"duration_seconds", "framing", "composition", "action", "movement", "transition"});
    if (!numbered) h.erase("shot_no");
    return h;
}
Json line_hidden(const Json& line) {
    Json h = hidden(line, {"speaker", "start_second", "end_second", "line"});
    if (h.value("delivery", Json()) == Json("")) h.erase("delivery");
    return h;
}

// The opened board's entries by place, as their hidden fields.
struct Stored {
    std::vector<Json> clips, shots, lines;
    std::vector<bool> numbered;  // the shot had a number of its own
    // Entries whose text is another's too: which of the two keeps which fields is not told by the text.
    std::vector<bool> same_clip, same_shot, same_line;
};

Stored stored_of(const Json& board, const Doc& doc) {
    Stored s;
    for (const auto& clip : board["clips"]) {
        s.clips.push_back(clip_hidden(clip));
        for (const auto& shot : clip["shots"]) {
            s.numbered.push_back(shot.contains("shot_no"));
            s.shots.push_back(shot_hidden(shot, s.numbered.back()));
        }
        for (const auto& line : clip.value("dialogue", Json::array())) s.lines.push_back(line_hidden(line));
    }
    std::map<std::string, int> clip_texts, shot_texts, line_texts;
    std::vector<std::string> cs, ss, ls;
    for (const Clip& c : doc.clips) {
        std::string t;
        for (const auto& l : c.head) t += l + "\n";
        for (const Unit& u : c.shots)
            for (const auto& l : u.lines) t += l + "\n";
        cs.push_back(t);
        for (const Unit& u : c.shots) ss.push_back(u.lines[0] + u.lines[1] + u.lines[2] + u.lines[3] + u.lines[4]);
        for (const Unit& u : c.lines) ls.push_back(u.lines[0]);
    }
    for (const auto& t : cs) ++clip_texts[t];
    for (const auto& t : ss) ++shot_texts[t];
    for (const auto& t : ls) ++line_texts[t];
    for (const auto& t : cs) s.same_clip.push_back(clip_texts[t] > 1);
    for (const auto& t : ss) s.same_shot.push_back(shot_texts[t] > 1);
    for (const auto& t : ls) s.same_line.push_back(line_texts[t] > 1);
    return s;
}

// Where the saved board and the text's units disagree, in words; empty when every entry has its own.
std::string faults(const Json& saved, const Doc& doc, const Stored& s) {
    std::ostringstream out;
    const Json& clips = saved["clips"];
    if (clips.size() != doc.clips.size()) return "clips: " + std::to_string(clips.size());
    for (std::size_t n = 0; n < doc.clips.size(); ++n) {
        const Clip& c = doc.clips[n];
        const Json& clip = clips[n];
        if (!s.same_clip[c.id] && clip_hidden(clip) != s.clips[c.id])
            out << "clip " << n << " (was " << c.id << "): " << clip_hidden(clip).dump() << "\n";
        const Json& shots = clip["shots"];
        if (shots.size() != c.shots.size()) {
            out << "clip " << n << " shots " << shots.size() << "\n";
            continue;
        }
        for (std::size_t m = 0; m < c.shots.size(); ++m) {
            const int id = c.shots[m].id;
            if (!s.same_shot[id] && shot_hidden(shots[m], s.numbered[id]) != s.shots[id])
                out << "shot " << n << "-" << m << " (was " << id << "): " << shot_hidden(shots[m], s.numbered[id]).dump()
                    << "\n";
        }
        const Json& lines = clip["dialogue"];
        if (lines.size() != c.lines.size()) {
            out << "clip " << n << " lines " << lines.size() << "\n";
            continue;
        }
        for (std::size_t k = 0; k < c.lines.size(); ++k) {
            const int id = c.lines[k].id;
            if (!s.same_line[id] && line_hidden(lines[k]) != s.lines[id])
                out << "line " << n << "-" << k << " (was " << id << "): " << line_hidden(lines[k]).dump() << "\n";
        }
    }
    return out.str();
}

// The characters typed, and the labels of the lines typed into.
const char* const TYPED[] = {"改", "雾", "夜", "港", "信"};
const char* const CLIP_LABELS[] = {"场景：", "空间：", "情绪与目的："};
const char* const SHOT_LABELS[] = {"画面内容：", "动作："};

// Inserts one or two characters into the value of `line`, after `label`'s end.
void type_into(std::string& line, std::size_t value_at, Rng& rng) {
    std::vector<std::size_t> places = {line.size()};
    for (std::size_t i = value_at; i < line.size(); ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) places.push_back(i);
    const std::size_t at = places[rng.below(places.size())];
    std::string typed = TYPED[rng.below(5)];
    if (rng.chance(50)) typed += TYPED[rng.below(5)];
    line.insert(at, typed);
}

enum class Kind { clip, shot, line };

// Runs one seeded sequence on `board`; empty when every save kept every entry's own fields.
// A board with its text as units and its entries' hidden fields.
struct Opened {
    Json board;
    Doc doc;
    Stored stored;
    explicit Opened(Json b) : board(std::move(b)), doc(doc_of(st::render(board))), stored(stored_of(board, doc)) {}
};

std::string run_sequence(const Opened& opened, std::uint64_t seed) {
    Rng rng{seed * 0x9E3779B97F4A7C15ULL + 1};
    const Json& board = opened.board;
    const Doc& first = opened.doc;
    const Stored& stored = opened.stored;
    st::EarlierBoards earlier;
    earlier.add(board);
    Json held = board;
    Doc doc = first;
    std::vector<Doc> undo, redo;
    std::optional<Clip> clip_board;
    std::optional<Unit> shot_board, line_board;
    std::optional<Kind> clipboard;
    std::ostringstream log;
    const auto save = [&]() -> std::string {
        const std::string text = doc.text();
        if (text == st::render(held)) return {};
        log << "save; ";
        // The editor's save with nobody else writing: its merge (the file is left out, the merge is what is tested).
        held = st::apply_edits(held, text, Json(), &earlier);
        earlier.add(held, Json(), text);
        return faults(held, doc, stored);
    };
    const auto edit = [&](const std::function<bool(Doc&)>& change) {
        Doc next = doc;
        if (!change(next)) return;
        undo.push_back(doc);
        redo.clear();
        doc = std::move(next);
    };
    // A unit of a kind: its clip and its place there (the clip's place for a clip).
    const auto pick = [&](const Doc& d, Kind kind) -> std::optional<std::pair<std::size_t, std::size_t>> {
        std::vector<std::pair<std::size_t, std::size_t>> all;
        for (std::size_t n = 0; n < d.clips.size(); ++n) {
            if (kind == Kind::clip && d.clips.size() > 1) all.emplace_back(n, n);
            if (kind == Kind::shot && d.clips[n].shots.size() > 1)  // a block keeps at least one shot line
                for (std::size_t m = 0; m < d.clips[n].shots.size(); ++m) all.emplace_back(n, m);
            if (kind == Kind::line)
                for (std::size_t k = 0; k < d.clips[n].lines.size(); ++k) all.emplace_back(n, k);
        }
        if (all.empty()) return std::nullopt;
        return all[rng.below(all.size())];
    };
    const int steps = 4 + static_cast<int>(rng.below(9));
    for (int step = 0; step < steps; ++step) {
        const std::size_t op = rng.below(100);
        const Kind kind = static_cast<Kind>(rng.below(3));
        if (op < 20) {  // cut
            log << "cut " << static_cast<int>(kind) << "; ";
            edit([&](Doc& d) {
                const auto at = pick(d, kind);
                if (!at) return false;
                auto& c = d.clips[at->first];
                clipboard = kind;
                if (kind == Kind::clip) {
                    clip_board = c;
                    d.clips.erase(d.clips.begin() + static_cast<std::ptrdiff_t>(at->first));
                } else if (kind == Kind::shot) {
                    shot_board = c.shots[at->second];
                    c.shots.erase(c.shots.begin() + static_cast<std::ptrdiff_t>(at->second));
                } else {
                    line_board = c.lines[at->second];
                    c.lines.erase(c.lines.begin() + static_cast<std::ptrdiff_t>(at->second));
                }
                return true;
            });
        } else if (op < 40) {  // paste what was cut, once
            log << "paste; ";
            edit([&](Doc& d) {
                if (!clipboard) return false;
                // Pasted where it still is (undone since), it is a copy: a new entry, not one brought back.
                std::set<int> clips, shots, lines;
                for (const Clip& c : d.clips) {
                    clips.insert(c.id);
                    for (const Unit& u : c.shots) shots.insert(u.id);
                    for (const Unit& u : c.lines) lines.insert(u.id);
                }
                const auto there = [&](const Unit& u, const std::set<int>& in) { return in.contains(u.id); };
                if (*clipboard == Kind::clip) {
                    bool any = clips.contains(clip_board->id);
                    for (const Unit& u : clip_board->shots) any = any || there(u, shots);
                    for (const Unit& u : clip_board->lines) any = any || there(u, lines);
                    if (any) return false;
                }
                if (*clipboard == Kind::shot && there(*shot_board, shots)) return false;
                if (*clipboard == Kind::line && there(*line_board, lines)) return false;
                const std::size_t n = rng.below(d.clips.size());
                if (*clipboard == Kind::clip) {
                    d.clips.insert(d.clips.begin() + static_cast<std::ptrdiff_t>(rng.below(d.clips.size() + 1)),
                                   *clip_board);
                } else if (*clipboard == Kind::shot) {
                    auto& shots = d.clips[n].shots;
                    shots.insert(shots.begin() + static_cast<std::ptrdiff_t>(rng.below(shots.size() + 1)), *shot_board);
                } else {
                    auto& lines = d.clips[n].lines;
                    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(rng.below(lines.size() + 1)), *line_board);
                    d.clips[n].heading = "台词：";
                }
                clipboard.reset();
                return true;
            });
        } else if (op < 50) {  // delete
            log << "delete " << static_cast<int>(kind) << "; ";
            edit([&](Doc& d) {
                const auto at = pick(d, kind);
                if (!at) return false;
                auto& c = d.clips[at->first];
                if (kind == Kind::clip) d.clips.erase(d.clips.begin() + static_cast<std::ptrdiff_t>(at->first));
                else if (kind == Kind::shot) c.shots.erase(c.shots.begin() + static_cast<std::ptrdiff_t>(at->second));
                else c.lines.erase(c.lines.begin() + static_cast<std::ptrdiff_t>(at->second));
                return true;
            });
        } else if (op < 75) {  // type
            log << "type " << static_cast<int>(kind) << "; ";
            edit([&](Doc& d) {
                const std::size_t n = rng.below(d.clips.size());
                Clip& c = d.clips[n];
                if (kind == Kind::clip) {
                    const std::string label = CLIP_LABELS[rng.below(3)];
                    for (auto& l : c.head)
                        if (starts(l, label)) type_into(l, label.size(), rng);
                    return true;
                }
                if (kind == Kind::shot) {
                    Unit& shot = c.shots[rng.below(c.shots.size())];
                    const std::string label = SHOT_LABELS[rng.below(2)];
                    for (auto& l : shot.lines)
                        if (starts(l, label)) type_into(l, label.size(), rng);
                    return true;
                }
                if (c.lines.empty()) return false;
                std::string& l = c.lines[rng.below(c.lines.size())].lines[0];
                type_into(l, l.find("）：") + std::string("）：").size(), rng);
                return true;
            });
        } else if (op < 88) {  // undo
            log << "undo; ";
            if (!undo.empty()) {
                redo.push_back(doc);
                doc = undo.back();
                undo.pop_back();
            }
        } else {  // redo
            log << "redo; ";
            if (!redo.empty()) {
                undo.push_back(doc);
                doc = redo.back();
                redo.pop_back();
            }
        }
        if (rng.chance(35))
            if (const std::string f = save(); !f.empty()) return log.str() + "save:\n" + f;
    }
    if (const std::string f = save(); !f.empty()) return log.str() + "save:\n" + f;
    // Every edit undone: the opened board, every field.
    doc = first;
    save();
    if (held != board) return log.str() + "undone: not the opened board";
    return {};
}

// Boards in the shapes the storyboard stage writes: the realistic episode
// compiled by the stage's rules, and generated episodes.
// Each cut to its first four clips, which hold every kind of entry: a
// sequence of a dozen edits seldom reaches further, and the test stays quick.
std::vector<Opened> boards() {
    std::vector<Json> all;
    const auto episode = test_support::storyboard_episode();
    all.push_back(test_support::run_storyboard_stages(episode.script, episode.answer, episode.assets).board);
    all.push_back(test_support::run_storyboard_stages(episode.script, episode.answer, episode.assets).board);
    Json& second_half = all.back()["clips"];
    second_half.erase(second_half.begin(), second_half.begin() + 4);
    for (std::uint64_t seed : {3, 11, 29}) all.push_back(test_support::generated_episode(seed, 1 + seed % 5).board);
    std::vector<Opened> out;
    for (Json& board : all) {
        Json& clips = board["clips"];
        if (clips.size() > 4) clips.erase(clips.begin() + 4, clips.end());
        out.emplace_back(std::move(board));
    }
    return out;
}

}  // namespace edit_sequences

using edit_sequences::run_sequence;

// Seeds that once failed, kept as cases: (board, seed).
const std::vector<std::pair<std::size_t, std::uint64_t>> KEPT_SEEDS = {
    {0, 21},   {0, 95},   {0, 484},  {0, 533},  {0, 3820}, {1, 25},   {1, 30},   {1, 106},  {1, 3149}, {2, 63},  {2, 201},
    {2, 243},  {2, 1372}, {2, 1770}, {2, 2328}, {2, 2509}, {3, 99},   {3, 722},  {3, 2644}, {3, 4640}, {4, 143}, {4, 243}};

TEST(StoryboardEditSequences, EveryEntryKeepsItsOwnFieldsAndUndoGivesTheOpenedBoardBack) {
    const std::vector<edit_sequences::Opened> all = edit_sequences::boards();
    for (std::size_t b = 0; b < all.size(); ++b) ASSERT_FALSE(all[b].board["clips"].empty()) << b;
    for (const auto& [b, seed] : KEPT_SEEDS) EXPECT_EQ(run_sequence(all[b], seed), "") << "board " << b << " seed " << seed;
    constexpr std::uint64_t SEEDS = 600;
    for (std::size_t b = 0; b < all.size(); ++b)
        for (std::uint64_t seed = 1; seed <= SEEDS; ++seed) {
            const std::string fault = run_sequence(all[b], seed);
            ASSERT_EQ(fault, "") << "board " << b << " seed " << seed;
        }
}
