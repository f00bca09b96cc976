#pragma once
// Speech review of rendered clips: a local recognizer transcribes the clip in
// Chinese, every planned line is compared with the best-fitting stretch of the
// transcript, and a clip that says a line wrong is archived and sent back for
// one more rendering within its budget.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"

namespace app::asr_check {

namespace stdfs = std::filesystem;

inline constexpr double _ASR_THRESHOLD = 0.78;

// No local Chinese speech recognizer (engine or model file) on this machine.
class ASRUnavailable : public Error {
public:
    using Error::Error;
};

// A loaded recognizer; one instance serves concurrent transcriptions.
class Recognizer {
public:
    virtual ~Recognizer() = default;
    // The segments of the media file in recognizer order: records of
    // `start` and `end` (seconds) and `text`.
    virtual Json transcribe(const std::string& path) = 0;
};

// Builds the recognizer of a model name; throws ASRUnavailable when there is none.
using RecognizerLoader = std::function<std::shared_ptr<Recognizer>(const std::string& model_size)>;

// Replaces the loader behind _model (an empty one restores the local
// whisper.cpp engine) and empties the recognizer cache.
void set_recognizer_loader(RecognizerLoader loader);

// The model names the recognizer accepts: tiny, base, small, medium, large-v1..v3
// (with ".en" and quantised "-q5_0"/"-q5_1"/"-q8_0" variants, large-v3-turbo).
bool valid_model_name(const std::string& name);
// The model file of a name in the user data folder's models/: the 8-bit
// variant "ggml-<name>-q8_0.bin" when present, else "ggml-<name>.bin".
// Throws ValueError for a name outside the fixed set.
stdfs::path model_file(const std::string& model_size, const stdfs::path& models_dir);
// The local whisper.cpp recognizer of a model file. ASRUnavailable when the
// engine is not built in (or cannot run on this CPU) or the file is missing;
// Error when the file is not a loadable model.
std::shared_ptr<Recognizer> load_whisper(const stdfs::path& model_path);

std::string compact(const Json& value);
std::string homophone_class(const std::string& expected, const std::string& heard);
// Ratcliff/Obershelp similarity of two texts (code points).
double similarity(const std::u32string& a, const std::u32string& b);
std::pair<std::string, double> _best_window(const std::string& expected, const std::string& heard);
Json line_review(const Json& expected, const std::string& heard, double threshold = _ASR_THRESHOLD);
Json audit(const Json& expected_lines, const Json& heard_segments);

std::shared_ptr<Recognizer> _model(const std::string& model_size);
Json review_clip(const stdfs::path& video, const Json& expected_lines, const std::string& model_size = "base");

// `clip_folder`, when given, is the only folder whose clips may be moved: a
// path elsewhere (or leading elsewhere through links) is left where it is.
std::string archive_mismatch(const stdfs::path& video, const std::string& folder_name = "asr_rejected",
                             const stdfs::path& clip_folder = {});
std::string mark(Json& job, const Json& report, long long max_attempts = 1, const stdfs::path& clip_folder = {});

stdfs::path report_path(const stdfs::path& project_dir);
stdfs::path write_report(const stdfs::path& project_dir, const Json& reports);

}  // namespace app::asr_check
