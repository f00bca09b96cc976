#pragma once
// The editable two-way text of one storyboard: `render` writes it, the four
// line patterns and the value readers read it back, `apply_edits` merges an
// edited text into a copy of the stored board (keeping every field the text
// does not show) and `save_board` stores the result with the board index.
// Nothing else in the system parses or builds this text.
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/base/json.h"

namespace app {
class Regex;
}

namespace app::storyboard_text {

namespace stdfs = std::filesystem;

inline constexpr const char* INDEX_FILE = "05_storyboards_index.json";

// 第 <episode> 集 <title>, applied to stripped header lines.
const Regex& HEADER_RE();
// ###【第<episode>集-<clip number>｜<scene>】, applied unstripped.
const Regex& CLIP_RE();
// 镜头<n>：<seconds>秒｜<framing>, applied to stripped lines.
const Regex& SHOT_RE();
// @<speaker>（<start>-<end>秒）：<line>, leading white space allowed. The
// speaker may be empty, so a line whose stored speaker is blank still reads
// back and keeps its place among the clip's lines.
const Regex& DIALOGUE_RE();

// The storyboard text; `assets` null or empty resolves no names. Throws
// TypeError when the board, a clip or a shot is not a record.
std::string render(const Json& board, const Json& assets = Json());
// The project's asset library, or an empty record when there is none usable.
Json load_assets(const stdfs::path& project_root);

// The library's canonical name of a mention, else the mention cleaned of
// blanks and leading "@"; "" and "无" come back without a library look-up.
std::string _canon(const Json& value, const Json& assets, const std::string& kind);
// Names of a list (entry by entry) or of a text cut at "、", "," and "，".
std::vector<std::string> _names(const Json& value, const Json& assets, const std::string& kind);
// The stripped rest of the first line that begins with the label.
std::optional<std::string> _first(const std::vector<std::string>& lines, const std::string& prefix);
// Integer, finite fractional number, or the stripped text.
Json _number(const Json& value);
// A placeholder ("", "?", "待配时") keeps the fallback ("?" for none);
// anything else goes through `_number`.
Json _timing(const Json& value, const Json& fallback = Json());

// The boards one editor held (opened, saved, read back from another writer),
// known by the text `render` showed them as and, for a board saved from the
// editor, by the text it was saved from: a whole text that reads as one of
// them gives that board back, and a clip, shot or dialogue line the user
// took out and brings back (undo, redo, paste) returns with its own hidden
// fields. The newest are kept, within bounds; the text of the first board
// added always is, with the newest board shown as it.
class EarlierBoards {
public:
    // `typed`: the text the board was saved from, when it was.
    void add(const Json& board, const Json& assets = Json(), const std::string& typed = {});
    // The board shown as exactly this text, or null.
    const Json* board(const std::string& text) const;
    // The board saved from exactly this text, or null.
    const Json* typed(const std::string& text) const;
    // Entries by what the merge reads of them (internal keys of this module).
    const Json* clip(const std::string& key) const;
    const Json* shot(const std::string& key) const;
    const Json* line(const std::string& key) const;
    // Whether a clip of a board held had this id: a new clip is given another,
    // so that it never takes up the records of a clip taken out.
    bool held_id(const std::string& id) const;
    // When a clip of this id was first held, counting boards added from 0;
    // none for an id never held. Of two copies of one clip, the elder is the
    // one whose renders there are.
    std::optional<std::size_t> held_since(const std::string& id) const;
    // The clips the editor's other boards (other episodes' files, each known
    // by its own EarlierBoards) no longer have, cut there and saved: pasted
    // into this board, one is the clip it was, under an id of this board; and
    // their clips as they stand, for a copy pasted as it is there. The shots
    // and lines taken out there come too: a block cut as the text showed it
    // may hold one that the clip's last saved version had lost (cut, saved,
    // then undone).
    // Replaces what was taken before; `assets` as the editor renders with.
    void take_beside(const std::vector<const EarlierBoards*>& others, const Json& assets = Json());
    // Such a clip by what the merge reads of it.
    const Json* beside_clip(const std::string& key) const;
    // The clips cut there (newest first), and the shots and lines taken out there.
    struct Beside {
        std::vector<Json> clips, shots, lines;
    };
    const Beside& beside() const { return beside_; }
    // The newest of each clip (known by its id), shot and dialogue line (known
    // by the fields the text does not show) of the boards held that `board`
    // no longer has: one cut and saved, then brought back edited, is found
    // among them by likeness.
    struct TakenOut {
        std::vector<const Json*> clips, shots, lines;
    };
    TakenOut taken_out(const Json& board) const;

private:
    struct Kept {
        std::unordered_map<std::string, Json> items;
        std::deque<std::string> order;  // oldest first
        std::size_t limit = 0;
        void put(const std::string& key, const Json& value);
        const Json* find(const std::string& key) const;
    };
    std::string first_text_;
    Json first_board_;
    Json newest_;  // the board added last
    std::size_t added_ = 0;
    Beside beside_;
    std::unordered_map<std::string, Json> beside_keys_;  // those and the other boards' own clips, by their text
    void index(const std::string& text, const Json& board);
    std::vector<const Json*> clips_taken_out(const Json& board) const;
    void hold(const Json& board);
    Kept boards_{{}, {}, 32}, typed_{{}, {}, 32}, clips_{{}, {}, 4096}, shots_{{}, {}, 8192}, lines_{{}, {}, 16384};
    // Clips by identity, the newest value of each (see taken_out).
    Kept held_clips_{{}, {}, 4096};
    // Shots and lines by their whole value, every version kept: two alike in
    // every hidden field are told apart by how many of them one board held.
    struct HeldEntries {
        Kept versions;
        std::unordered_map<std::string, std::size_t> most;  // by identity
    };
    HeldEntries held_shots_{{{}, {}, 8192}, {}}, held_lines_{{{}, {}, 16384}, {}};
    std::unordered_map<std::string, std::size_t> ids_;  // when first held; bounded as clips_
};

// The stored board with the edited text merged in: a deep copy, unchanged
// (and not flagged) when the text is exactly what `render` makes of it.
// Clips, shots and dialogue lines are paired with the stored ones by their
// text: one deleted, inserted or moved leaves every other its own hidden
// fields, while a text of the same entries in the same order pairs them by
// place. Shots and lines are paired across the whole board, so those that
// change block (blocks joined or split, a cut and paste) keep theirs; a clip
// moved and edited at once is still itself. An entry with no stored pair is
// looked for in `earlier`, then made from the text alone; a text that is
// exactly one of `earlier`'s boards gives that board back as it was held.
// Of blocks that could be one stored clip, one whose text is the clip's keeps
// its id (of copies alike but their ids, the one held first), and a copy
// edited is another clip. A clip of another board `earlier` was given
// (take_beside) keeps its fields under an id of this board.
// A new clip whose block has no length of its own takes the sum of its
// shots' seconds.
// Throws ValueError when a clip needs a derived id and the episode is no
// whole number; nothing is returned then.
Json apply_edits(const Json& original, const std::string& text, const Json& assets = Json(),
                 const EarlierBoards* earlier = nullptr);
// The lines of `text` (from 0, as the merge splits it) that hold something
// the merge into `original` does not read, so typing there saves nothing:
// free text, a label seen before in its block, a field line out of place,
// and the header line of a new clip whose length neither a "时长：" line nor
// its shots' seconds give. Blank lines and the dialogue heading are not among them. Empty for the
// board's own text and when the merge fails.
std::vector<std::size_t> unread_lines(const Json& original, const std::string& text, const Json& assets = Json(),
                                      const EarlierBoards* earlier = nullptr);
// What the editor tells beside the lines of `text` as its save would merge
// it into `original`: the unread lines (as unread_lines), the header line
// whose episode is not the board's own (the save keeps the board's), and for
// each clip block the line its length is read from (its "时长：" line, else its
// header line) with the length the clip is saved with (null for none), the
// header line of each clip block, and the board the save would write (null
// when the text does not merge).
struct TextNotes {
    std::vector<std::size_t> unread;
    std::optional<std::size_t> episode_line;
    std::vector<std::pair<std::size_t, Json>> lengths;
    std::vector<std::size_t> clip_lines;
    Json board;
};
TextNotes text_notes(const Json& original, const std::string& text, const Json& assets = Json(),
                     const EarlierBoards* earlier = nullptr);
// Saves what `text` changes in `base` (the board as this editor last read or
// wrote it) onto the board as it now stands in `path`, under the file's lock:
// what another writer saved since stays, and where both changed one field this
// save wins. Nobody else having written, the board saved is `apply_edits`'s,
// except that the board keeps its own episode: a header line naming another
// (another episode's text pasted over, a number mistyped) changes neither
// this board's episode nor another episode's entry in the index.
// Returns the board written, and in `newer` whether another writer's board was
// built on; throws as `apply_edits` and `save_board` do.
Json save_edits(const stdfs::path& project_root, const stdfs::path& path, const Json& base, const std::string& text,
                const Json& assets = Json(), bool* newer = nullptr, const EarlierBoards* earlier = nullptr);
// Writes the board to `path`, then puts it into the project's board index
// when that exists. The index's read-change-write holds `index_lock`.
void save_board(const stdfs::path& project_root, const stdfs::path& path, const Json& board);

// The lock every writer of a project's board index holds across its whole
// read-change-write (or whole-file write).
std::mutex& index_lock(const stdfs::path& project_root);
// The index's sort key of one entry: its episode as a whole number, 0 when
// it has none or the value does not read as one.
long long _order(const Json& entry);

}  // namespace app::storyboard_text
