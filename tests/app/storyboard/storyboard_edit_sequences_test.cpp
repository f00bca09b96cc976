// Seeded sequences of the edits a writer makes in the storyboard editor (cut,
// paste, delete, typing, undo and redo, autosaves falling between them) on
// boards as the storyboard stage writes them, saved as the editor saves (the
// merge save_edits makes when nobody else writes, onto the board it last
// wrote), remembering each board in its EarlierBoards. Every clip, shot and dialogue line whose text is still
// there, edited or not, keeps its own hidden fields and id; undone to the
// opened text, the board is the opened one in every field.
// With copies, what is pasted stays to be pasted again: a block whose text is
// a saved clip's keeps that clip's id and hidden fields, and of copies alike
// but their ids the one held first goes to a block equal to them. With two
// boards of two episodes, a block cut from one, saved, and pasted into the
// other keeps its hidden fields under an id of the board it is in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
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
    int board = 0;  // the board of the opened entry
};
struct Clip {
    int id = -1;
    int board = 0;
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
    // What the merge reads of a clip's block: the scene its header line names and every line after it.
    static std::string clip_text(const Clip& clip) {
        const std::string& header = clip.head[1];
        const std::size_t from = header.find("｜") + std::string("｜").size();
        std::string out = header.substr(from, header.rfind("】") - from) + "\n";
        for (std::size_t i = 2; i < clip.head.size(); ++i) out += clip.head[i] + "\n";
        for (const Unit& shot : clip.shots)
            for (const auto& l : shot.lines) out += l + "\n";
        out += clip.heading + "\n";
        for (const Unit& line : clip.lines) out += line.lines[0] + "\n";
        return out + clip.sound;
    }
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
    std::vector<std::string> shot_texts, line_texts;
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
    s.shot_texts = ss;
    s.line_texts = ls;
    for (const auto& t : cs) s.same_clip.push_back(clip_texts[t] > 1);
    for (const auto& t : ss) s.same_shot.push_back(shot_texts[t] > 1);
    for (const auto& t : ls) s.same_line.push_back(line_texts[t] > 1);
    return s;
}

// The opened board of a sequence: its entries' hidden fields, their texts,
// and which of them were pasted while still there (copies: an edited copy is
// a new or remade entry, an unedited one has its fields but not its id).
struct Origin {
    const Stored* stored = nullptr;
    const Doc* first = nullptr;
    std::set<int> copied_clips, copied_shots, copied_lines;
};

std::string shot_text(const Unit& u) { return u.lines[0] + u.lines[1] + u.lines[2] + u.lines[3] + u.lines[4]; }

// Where the saved board and the text's units disagree, in words; empty when every entry has its own.
// `board`: the board the text is of; `prefix` the ids its own clips are given ("E03_C").
std::string faults(const Json& saved, const Doc& doc, const std::vector<Origin>& origins, int board,
                   const std::string& prefix) {
    std::ostringstream out;
    const Json& clips = saved["clips"];
    if (clips.size() != doc.clips.size()) return "clips: " + std::to_string(clips.size());
    std::set<std::string> ids;
    for (const auto& clip : clips)
        if (!ids.insert(clip.value("clip_id", Json("")).dump()).second) out << "two clips " << clip["clip_id"] << "\n";
    const auto without_id = [](Json h) {
        h.erase("clip_id");
        return h;
    };
    for (std::size_t n = 0; n < doc.clips.size(); ++n) {
        const Clip& c = doc.clips[n];
        const Origin& o = origins[c.board];
        const Stored& s = *o.stored;
        const Json& clip = clips[n];
        const bool foreign = c.board != board;
        const bool copied = o.copied_clips.contains(c.id);
        const bool unchanged = Doc::clip_text(c) == Doc::clip_text(o.first->clips[c.id]);
        if (s.same_clip[c.id] || (copied && !unchanged)) {
            // Which of two alike keeps which fields is not told by the text; an edited copy is new.
        } else if (foreign || copied) {
            if (without_id(clip_hidden(clip)) != without_id(s.clips[c.id]))
                out << "clip " << n << " (was " << c.board << ":" << c.id << "): " << clip_hidden(clip).dump() << "\n";
        } else if (clip_hidden(clip) != s.clips[c.id]) {
            out << "clip " << n << " (was " << c.id << "): " << clip_hidden(clip).dump() << "\n";
        }
        if (foreign && clip.value("clip_id", std::string()).rfind(prefix, 0) != 0)
            out << "clip " << n << " (was " << c.board << ":" << c.id << ") id " << clip["clip_id"] << "\n";
        const Json& shots = clip["shots"];
        if (shots.size() != c.shots.size()) {
            out << "clip " << n << " shots " << shots.size() << "\n";
            continue;
        }
        // A block copied from another board, not cut there, and edited is a new one, its entries too.
        if (foreign && copied && !unchanged) continue;
        for (std::size_t m = 0; m < c.shots.size(); ++m) {
            const Unit& u = c.shots[m];
            const Stored& us = *origins[u.board].stored;
            const int id = u.id;
            const bool skip = us.same_shot[id] || (origins[u.board].copied_shots.contains(id) &&
                                                    shot_text(u) != origins[u.board].stored->shot_texts[id]);
            if (!skip && shot_hidden(shots[m], us.numbered[id]) != us.shots[id])
                out << "shot " << n << "-" << m << " (was " << u.board << ":" << id
                    << "): " << shot_hidden(shots[m], us.numbered[id]).dump() << "\n";
        }
        const Json& lines = clip["dialogue"];
        if (lines.size() != c.lines.size()) {
            out << "clip " << n << " lines " << lines.size() << "\n";
            continue;
        }
        for (std::size_t k = 0; k < c.lines.size(); ++k) {
            const Unit& u = c.lines[k];
            const Stored& us = *origins[u.board].stored;
            const int id = u.id;
            const bool skip = us.same_line[id] ||
                              (origins[u.board].copied_lines.contains(id) && u.lines[0] != us.line_texts[id]);
            if (!skip && line_hidden(lines[k]) != us.lines[id])
                out << "line " << n << "-" << k << " (was " << u.board << ":" << id << "): " << line_hidden(lines[k]).dump()
                    << "\n";
        }
    }
    return out.str();
}

// A block whose text is a saved clip's keeps that clip's id and hidden
// fields, its shots' and lines' too: `before` the board the text was merged
// into, `saved` the merge. Of saved clips alike in text, the blocks of that
// text hold as many of their ids as there are of either, the one the opened
// board had (`opened_ids`) among them.
std::string equal_blocks_keep(const Json& before, const Json& saved, const Doc& doc,
                              const std::set<std::string>& opened_ids) {
    const Doc was = doc_of(st::render(before));
    std::map<std::string, std::vector<std::size_t>> stored_of, blocks_of;
    for (std::size_t q = 0; q < was.clips.size(); ++q) stored_of[Doc::clip_text(was.clips[q])].push_back(q);
    for (std::size_t n = 0; n < doc.clips.size(); ++n) blocks_of[Doc::clip_text(doc.clips[n])].push_back(n);
    std::ostringstream out;
    for (const auto& [text, qs] : stored_of) {
        const auto it = blocks_of.find(text);
        if (it == blocks_of.end()) continue;
        const std::vector<std::size_t>& ns = it->second;
        std::set<std::string> held;
        for (const std::size_t n : ns) held.insert(saved["clips"][n].value("clip_id", std::string()));
        std::size_t kept = 0, opened = 0, opened_kept = 0;
        for (const std::size_t q : qs) {
            const std::string id = before["clips"][q].value("clip_id", std::string());
            kept += held.contains(id);
            opened += opened_ids.contains(id);
            opened_kept += opened_ids.contains(id) && held.contains(id);
        }
        if (kept < std::min(qs.size(), ns.size()))
            out << "blocks of saved clip " << before["clips"][qs[0]]["clip_id"] << " keep " << kept << " ids\n";
        if (opened_kept < std::min(opened, ns.size()))
            out << "the opened " << before["clips"][qs[0]]["clip_id"] << " or its copies are not the blocks equal to them\n";
        if (qs.size() != 1) continue;
        // Its one block holds its fields, and those of its shots and lines.
        const Json& stored = before["clips"][qs[0]];
        const auto all_hidden = [&stored](const Json& clip) {
            Json out = {{"clip", clip_hidden(clip)}, {"shots", Json::array()}, {"lines", Json::array()}};
            const Json& shots = clip.value("shots", Json::array());
            for (std::size_t m = 0; m < shots.size(); ++m)
                out["shots"].push_back(shot_hidden(
                    shots[m], m < stored.value("shots", Json::array()).size() && stored["shots"][m].contains("shot_no")));
            for (const auto& l : clip.value("dialogue", Json::array())) out["lines"].push_back(line_hidden(l));
            return out;
        };
        bool one = false;
        for (const std::size_t n : ns) one = one || all_hidden(saved["clips"][n]) == all_hidden(stored);
        if (!one) out << "no block equal to saved clip " << stored["clip_id"] << " has its fields\n";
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

// A board with its text as units and its entries' hidden fields.
struct Opened {
    Json board;
    Doc doc;
    Stored stored;
    explicit Opened(Json b, int tag = 0) : board(std::move(b)), doc(doc_of(st::render(board))), stored(stored_of(board, doc)) {
        for (Clip& c : doc.clips) {
            c.board = tag;
            for (Unit& u : c.shots) u.board = tag;
            for (Unit& u : c.lines) u.board = tag;
        }
    }
};

// What a sequence may do beyond cut, paste once, delete, type, undo and redo.
struct Actions {
    bool copies = false;  // what is pasted stays to be pasted again, also where it still is
    // A second board, of another episode: the editor switches to it and back
    // (saving first), and a clip cut in one is pasted into the other.
    const Opened* other = nullptr;
};

// Runs one seeded sequence; empty when every save kept every entry's own fields.
std::string run_sequence(const Opened& opened, std::uint64_t seed, const Actions& actions = {}) {
    Rng rng{seed * 0x9E3779B97F4A7C15ULL + 1};
    // The editor's boards: each with its text, held board, undo, redo and EarlierBoards.
    struct Editor {
        const Opened* opened;
        Json held;
        Doc doc;
        std::vector<Doc> undo, redo;
        st::EarlierBoards earlier;
        std::string prefix;
        std::set<std::string> opened_ids;
    };
    std::vector<Opened> tagged;  // the other board, its units told from this one's
    if (actions.other) tagged.emplace_back(actions.other->board, 1);
    std::vector<Editor> editors;
    for (const Opened* o : std::vector<const Opened*>{&opened, tagged.empty() ? nullptr : &tagged[0]}) {
        if (!o) continue;
        Editor e{o, o->board, o->doc, {}, {}, {}, {}, {}};
        e.earlier.add(o->board);
        const long long episode = o->board["episode"].get<long long>();
        e.prefix = "E" + std::string(episode < 10 ? "0" : "") + std::to_string(episode) + "_C";
        for (const auto& clip : o->board["clips"]) e.opened_ids.insert(clip.value("clip_id", std::string()));
        editors.push_back(std::move(e));
    }
    std::vector<Origin> origins;
    for (const Editor& e : editors) origins.push_back({&e.opened->stored, &e.opened->doc, {}, {}, {}});
    std::size_t cur = 0;
    std::optional<Clip> clip_board;
    std::optional<Unit> shot_board, line_board;
    std::optional<Kind> clipboard;
    std::ostringstream log;
    const auto beside = [&](Editor& e) {
        std::vector<const st::EarlierBoards*> others;
        for (const Editor& o : editors)
            if (&o != &e) others.push_back(&o.earlier);
        if (!others.empty()) e.earlier.take_beside(others);
    };
    const auto save = [&]() -> std::string {
        Editor& e = editors[cur];
        const std::string text = e.doc.text();
        if (text == st::render(e.held)) return {};
        log << "save; ";
        const Json before = e.held;
        // A text the editor held a board as gives that board back as it was, not a merge.
        const bool given_back = e.earlier.board(text) || e.earlier.typed(text);
        // The editor's save with nobody else writing: its merge (the file is left out, the merge is what is tested).
        e.held = st::apply_edits(e.held, text, Json(), &e.earlier);
        e.earlier.add(e.held, Json(), text);
        beside(e);
        std::string f = faults(e.held, e.doc, origins, static_cast<int>(cur), e.prefix);
        if ((actions.copies || actions.other) && !given_back) f += equal_blocks_keep(before, e.held, e.doc, e.opened_ids);
        return f;
    };
    const auto edit = [&](const std::function<bool(Doc&)>& change) {
        Editor& e = editors[cur];
        Doc next = e.doc;
        if (!change(next)) return;
        e.undo.push_back(e.doc);
        e.redo.clear();
        e.doc = std::move(next);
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
    const int steps = 4 + static_cast<int>(rng.below(9)) + (actions.other ? 6 : 0);
    for (int step = 0; step < steps; ++step) {
        const std::size_t op = rng.below(100);
        const Kind kind = static_cast<Kind>(rng.below(3));
        if (actions.other && rng.chance(15)) {  // the board chooser set to the other board: the shown one saved first
            log << "switch; ";
            if (const std::string f = save(); !f.empty()) return log.str() + "save:\n" + f;
            cur = 1 - cur;
            beside(editors[cur]);
            continue;
        }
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
        } else if (op < 40) {  // paste what was cut (once, unless copies are made)
            log << "paste; ";
            edit([&](Doc& d) {
                if (!clipboard) return false;
                // Only a whole block goes from one board into the other.
                const int from = *clipboard == Kind::clip ? clip_board->board
                                 : *clipboard == Kind::shot ? shot_board->board
                                                            : line_board->board;
                if (from != static_cast<int>(cur) && *clipboard != Kind::clip) return false;
                // Pasted where it still is (undone since), it is a copy: a new entry, not one brought back.
                std::set<int> clips, shots, lines;
                for (const Editor& e : editors)
                    for (const Clip& c : e.doc.clips) {
                        if (c.board != from) continue;
                        clips.insert(c.id);
                        for (const Unit& u : c.shots) shots.insert(u.id);
                        for (const Unit& u : c.lines) lines.insert(u.id);
                    }
                // The other board's text is not the one edited here: its units are in its own doc.
                for (const Clip& c : d.clips)
                    if (c.board == from) {
                        clips.insert(c.id);
                        for (const Unit& u : c.shots) shots.insert(u.id);
                        for (const Unit& u : c.lines) lines.insert(u.id);
                    }
                const auto there = [&](const Unit& u, const std::set<int>& in) { return in.contains(u.id); };
                bool copy = false;
                if (*clipboard == Kind::clip) {
                    bool any = clips.contains(clip_board->id);
                    for (const Unit& u : clip_board->shots) any = any || there(u, shots);
                    for (const Unit& u : clip_board->lines) any = any || there(u, lines);
                    copy = any;
                }
                if (*clipboard == Kind::shot) copy = there(*shot_board, shots);
                if (*clipboard == Kind::line) copy = there(*line_board, lines);
                if (copy && !actions.copies) return false;
                if (copy) {
                    Origin& o = origins[from];
                    if (*clipboard == Kind::clip) {
                        o.copied_clips.insert(clip_board->id);
                        for (const Unit& u : clip_board->shots) o.copied_shots.insert(u.id);
                        for (const Unit& u : clip_board->lines) o.copied_lines.insert(u.id);
                    }
                    if (*clipboard == Kind::shot) o.copied_shots.insert(shot_board->id);
                    if (*clipboard == Kind::line) o.copied_lines.insert(line_board->id);
                }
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
                if (!actions.copies) clipboard.reset();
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
            Editor& e = editors[cur];
            if (!e.undo.empty()) {
                e.redo.push_back(e.doc);
                e.doc = e.undo.back();
                e.undo.pop_back();
            }
        } else {  // redo
            log << "redo; ";
            Editor& e = editors[cur];
            if (!e.redo.empty()) {
                e.undo.push_back(e.doc);
                e.doc = e.redo.back();
                e.redo.pop_back();
            }
        }
        if (rng.chance(35))
            if (const std::string f = save(); !f.empty()) return log.str() + "save:\n" + f;
    }
    if (const std::string f = save(); !f.empty()) return log.str() + "save:\n" + f;
    // Every edit undone: the opened board, every field. Copies pasted back in
    // the opened order may have been saved as that board's text before: the
    // board given back is then the one saved so, its clips the opened ones
    // (only the board's edit mark and total are the save's).
    for (cur = 0; cur < editors.size(); ++cur) {
        editors[cur].doc = editors[cur].opened->doc;
        save();
        const Json& held = editors[cur].held;
        const Json& board = editors[cur].opened->board;
        if (actions.copies ? held["clips"] != board["clips"] : held != board)
            return log.str() + "undone: not the opened board " + std::to_string(cur);
    }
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

// Seeds of copies and of two boards that once failed, kept as cases: (board, other board or none, seed).
const std::vector<std::tuple<std::size_t, std::optional<std::size_t>, std::uint64_t>> KEPT_MORE_SEEDS = {
    {0, std::nullopt, 164}, {2, std::nullopt, 197}, {0, std::nullopt, 787}, {0, std::nullopt, 1006},
    {0, std::nullopt, 2939}, {0, 2, 123}, {0, 2, 168}, {0, 2, 1304}, {0, 2, 1611}, {0, 2, 2686}, {2, 3, 616},
    {3, 4, 161}, {3, 4, 3931}};

// Pasted twice, copies edited, blocks cut from one episode's board and pasted
// into another's: equal blocks keep their saved clips, moved ones their fields.
TEST(StoryboardEditSequences, CopiesAndCutsAcrossBoardsKeepWhatTheirTextTells) {
    const std::vector<edit_sequences::Opened> all = edit_sequences::boards();
    // Boards of other episodes (the realistic one is episode 3, the generated ones 4, 2 and 5).
    const std::vector<std::pair<std::size_t, std::size_t>> pairs = {{0, 2}, {2, 3}, {3, 4}, {1, 4}};
    for (std::size_t p = 0; p < pairs.size(); ++p)
        ASSERT_NE(all[pairs[p].first].board["episode"], all[pairs[p].second].board["episode"]) << p;
    const auto run = [&](std::size_t b, std::optional<std::size_t> other, std::uint64_t seed) {
        return run_sequence(all[b], seed, {true, other ? &all[*other] : nullptr});
    };
    for (const auto& [b, other, seed] : KEPT_MORE_SEEDS)
        EXPECT_EQ(run(b, other, seed), "") << "board " << b << " other " << (other ? int(*other) : -1) << " seed " << seed;
    // More through EDIT_SEQUENCE_SEEDS.
    const char* more = std::getenv("EDIT_SEQUENCE_SEEDS");
    const std::uint64_t SEEDS = more ? std::strtoull(more, nullptr, 10) : 300;
    for (std::size_t b = 0; b < all.size(); ++b)
        for (std::uint64_t seed = 1; seed <= SEEDS; ++seed)
            ASSERT_EQ(run(b, std::nullopt, seed), "") << "board " << b << " copies, seed " << seed;
    for (const auto& [a, b] : pairs)
        for (std::uint64_t seed = 1; seed <= SEEDS; ++seed)
            ASSERT_EQ(run(a, b, seed), "") << "board " << a << " other " << b << " seed " << seed;
}

namespace edit_sequences {

// The realistic board as episode `episode`, its clip ids of that episode.
Json realistic_board(int episode) {
    const auto fixture = test_support::storyboard_episode();
    Json board = test_support::run_storyboard_stages(fixture.script, fixture.answer, fixture.assets).board;
    board["episode"] = episode;
    for (std::size_t n = 0; n < board["clips"].size(); ++n)
        board["clips"][n]["clip_id"] = "E0" + std::to_string(episode) + "_C0" + std::to_string(n + 1);
    return board;
}

// What a clip, its shots and its lines hold that the text does not show; its id left out when `id` is false.
Json all_hidden(const Json& clip, bool id) {
    Json out = {{"clip", clip_hidden(clip)}, {"shots", Json::array()}, {"lines", Json::array()}};
    if (!id) out["clip"].erase("clip_id");
    for (const auto& shot : clip["shots"]) out["shots"].push_back(shot_hidden(shot, true));
    for (const auto& line : clip.value("dialogue", Json::array())) out["lines"].push_back(line_hidden(line));
    return out;
}

// One board in the editor: its text as units, the board it last saved and its EarlierBoards.
struct Shown {
    Json held;
    Doc doc;
    st::EarlierBoards earlier;
    explicit Shown(const Json& board) : held(board), doc(doc_of(st::render(board))) { earlier.add(board); }
    void save() {
        const std::string text = doc.text();
        held = st::apply_edits(held, text, Json(), &earlier);
        earlier.add(held, Json(), text);
    }
};

}  // namespace edit_sequences

// The shapes that once went wrong, as a writer made them: a clip pasted
// twice (autosaves between) and one copy trimmed, and a block cut from one
// episode's board, saved, and pasted into another's.
TEST(StoryboardEditSequences, CopiesAndMovesBetweenBoardsCases) {
    using namespace edit_sequences;
    const Json e01 = realistic_board(1), e02 = realistic_board(2);
    ASSERT_EQ(e01["clips"].size(), 8u);
    ASSERT_GE(e01["clips"][1]["shots"].size(), 2u);
    const auto ids = [](const Json& board) {
        std::vector<std::string> out;
        for (const auto& clip : board["clips"]) out.push_back(clip["clip_id"]);
        return out;
    };
    // Clip 2 cut and pasted before clip 5 (saved), pasted again before clip 7
    // (saved), then 镜头2 deleted in copy `trimmed` (0: the first, 1: the second).
    for (const int trimmed : {0, 1}) {
        SCOPED_TRACE(trimmed ? "the second copy trimmed" : "the first copy trimmed");
        Shown shown(e01);
        const Clip clip2 = shown.doc.clips[1];
        shown.doc.clips.erase(shown.doc.clips.begin() + 1);
        shown.doc.clips.insert(shown.doc.clips.begin() + 3, clip2);
        shown.save();
        shown.doc.clips.insert(shown.doc.clips.begin() + 6, clip2);
        shown.save();
        ASSERT_EQ(ids(shown.held)[3], "E01_C02");
        const std::size_t edited = trimmed ? 6 : 3, kept = trimmed ? 3 : 6;
        auto& shots = shown.doc.clips[edited].shots;
        shots.erase(shots.begin() + 1);
        shown.save();
        const Json& clips = shown.held["clips"];
        // The copy as it was keeps the clip, its finished render with it; the trimmed one is another.
        EXPECT_EQ(clips[kept]["clip_id"], "E01_C02") << Json(ids(shown.held)).dump();
        EXPECT_EQ(all_hidden(clips[kept], true), all_hidden(e01["clips"][1], true));
        const auto before = ids(e01);
        EXPECT_EQ(std::find(before.begin(), before.end(), clips[edited]["clip_id"]), before.end())
            << Json(ids(shown.held)).dump();
    }
    // E01's clip 3 cut and saved, the board chooser set to E02 (E01 saved),
    // pasted at E02's end, as it was or typed into; or typed into, a shot of
    // it cut and saved in E01 before and the cut undone (its last save lacks
    // that shot). E02 without its own clip 3: none of its entries is a copy of the pasted ones.
    ASSERT_GE(e01["clips"][2]["shots"].size(), 2u);
    Json e02_but_3 = e02;
    e02_but_3["clips"].erase(e02_but_3["clips"].begin() + 2);
    for (const auto& [typed, shot_undone] : {std::pair{false, false}, {true, false}, {true, true}}) {
        SCOPED_TRACE(shot_undone ? "a shot cut, saved and undone first"
                     : typed     ? "typed into after the paste"
                                 : "pasted as it was");
        Shown one(e01), two(e02_but_3);
        if (shot_undone) {
            auto& shots = one.doc.clips[2].shots;
            shots.erase(shots.begin() + 1);
            one.save();
            one.doc = doc_of(st::render(e01));
        }
        const Clip clip3 = one.doc.clips[2];
        one.doc.clips.erase(one.doc.clips.begin() + 2);
        one.save();
        two.earlier.take_beside({&one.earlier});
        two.doc.clips.push_back(clip3);
        if (typed)
            for (auto& line : two.doc.clips.back().head)
                if (starts(line, "情绪与目的：")) line += "，更冷";
        two.save();
        const Json& pasted = two.held["clips"][7];
        EXPECT_EQ(pasted["clip_id"], "E02_C09");
        EXPECT_EQ(all_hidden(pasted, false), all_hidden(e01["clips"][2], false));
        for (const char* key : {"video_prompt", "camera_plan", "continuity_in", "continuity_out", "spatial_anchor_en"})
            EXPECT_FALSE(pasted.value(key, Json()).is_null()) << key;
        EXPECT_EQ(ids(one.held).size(), 7u);
        EXPECT_EQ(two.held["episode"], 2);
    }
}
