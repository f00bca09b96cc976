#pragma once
// Novel files into a new project folder: decoding of the text files, the body
// paragraphs of .docx files, natural file-name order and the merged source
// text, then the folder with its originals, source.txt, config.json and
// status.json. No widgets: the window shows the outcome.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"

namespace desktop::novel_import {

// An import that cannot go on; what() is the Chinese text shown after "导入失败".
class ImportError : public app::Error {
public:
    using app::Error::Error;
};

// Largest uncompressed document part read from a .docx archive.
inline constexpr std::uint64_t DOCX_PART_LIMIT = 128ull * 1024 * 1024;

// One run of a file name's sort key: a digit run (value as its decimal digits
// without leading zeros) or a lower-cased text run.
struct KeyRun {
    bool number = false;
    std::string text;
    bool operator==(const KeyRun&) const = default;
};
using NaturalKey = std::vector<KeyRun>;

// Sort key of a path's file name: text, number, text, ... beginning and
// ending with a (possibly empty) text run; digits of every script count.
NaturalKey natural_key(const std::filesystem::path& path);
bool natural_key_less(const NaturalKey& a, const NaturalKey& b);

// The text of a .txt/.md file's bytes: strict UTF-8 (leading byte-order mark
// dropped), else GB18030, else UTF-16 (byte order from a byte-order mark;
// without one, the order the content shows, little-endian when it shows
// none). A decoding holding U+0000 does not count. Mark-less UTF-16 that
// GB18030 also accepts is read as UTF-16 when it has no ASCII and reads as
// CJK characters throughout in its order.
// Nothing when no decoder accepts every byte, or when GB18030 or mark-less
// UTF-16 takes what is in fact a Big5, Shift_JIS, EUC-JP or EUC-KR text.
std::optional<std::string> decode_text(std::string_view bytes);

// The body paragraphs of a .docx file joined by line feeds (empty ones
// dropped), read as with tracked changes accepted and with the runs inside
// content controls, fields, smart tags and similar wrappers. Throws
// ImportError for a file that is not a readable .docx.
std::string read_docx_text(const std::filesystem::path& path, std::uint64_t part_limit = DOCX_PART_LIMIT);

// One kept novel file and its text as it enters the merge.
struct KeptFile {
    std::filesystem::path path;
    std::string name;
    std::string text;  // whitespace removed at both ends
};

// Distinct paths in natural order, read and filtered: unsupported suffixes and
// empty texts are skipped. Throws ImportError (unknown encoding, bad .docx,
// unreadable file).
std::vector<KeptFile> read_novels(const std::vector<std::filesystem::path>& paths);

// Every kept file under its header line, whitespace trimmed around the whole.
std::string merged_source(const std::vector<KeptFile>& files);
// The project name: the first stem, with "_等N份" when several files are kept.
std::string project_name(const std::vector<KeptFile>& files);
// The first config.json of a project imported with the window state `state`.
app::Json import_config(const std::vector<KeptFile>& files, const app::Json& state);
app::Json import_status();

struct ImportResult {
    std::filesystem::path folder;
    std::size_t files = 0;
    std::size_t characters = 0;  // code points of source.txt
};

// The whole import into `projects_dir` at local time `now`. Throws ImportError;
// a failure after the folder was created names that folder in its text.
ImportResult import_novels(const std::vector<std::filesystem::path>& paths, const app::Json& state,
                           const std::filesystem::path& projects_dir, std::time_t now);

// "小说导入成功" message for a finished import.
std::string success_message(const ImportResult& result);

}  // namespace desktop::novel_import
