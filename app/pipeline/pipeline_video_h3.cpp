// The English H3 prompt of a clip: its Chinese direction fragments are
// translated by one model call and cached by prompt hash, so a repeated or
// resumed run pays nothing for prompts it already translated.
#include "app/base/errors.h"
#include "app/base/value.h"
#include "app/pipeline/pipeline.h"
#include "app/prompting/h3_reference.h"
#include "app/project/storage.h"

namespace app::pipeline {

std::string Pipeline::_prepare_h3_english(const std::string& prompt, const std::string& prompt_hash,
                                          const Json& episode, const std::string& clip_id) {
    const stdfs::path folder = dir / "06_h3_prompt_cache";
    const stdfs::path cache = folder / (prompt_hash + ".fragments.json");
    const stdfs::path notes_file = folder / (prompt_hash + ".notes.json");
    // The cache maps each Chinese fragment text to what the model answered for
    // it. Fragment numbers are given afresh for every prompt, so they would
    // hand one fragment another's translation.
    Json cached = Json::object();
    try {
        cached = storage::read_json(cache, Json::object());
    } catch (const Error&) {
        cached = Json::object();  // a damaged cache never stops the stage
    }
    if (!cached.is_object()) cached = Json::object();
    Json translated = Json::object();
    bool used_cache = false;

    auto translate = [&](const Json& fragments) -> Json {
        if (!fragments.is_object()) return Json();
        if (!used_cache && !cached.empty()) {
            Json answer = Json::object();
            for (const auto& [key, text] : fragments.items())
                if (text.is_string() && cached.contains(text.get<std::string>())) {
                    answer[key] = cached[text.get<std::string>()];
                    translated[text.get<std::string>()] = cached[text.get<std::string>()];
                }
            if (!answer.empty()) {
                used_cache = true;
                return answer;
            }
        }
        const Json result = call("h3_english.txt", Json{{"fragments", fragments}}, R"({"translations":{"1":"English text"}})",
                                 8192);
        const Json batch = result.is_object() && result.contains("translations") ? result["translations"] : Json();
        if (batch.is_object())
            for (const auto& [key, text] : fragments.items())
                if (batch.contains(key) && text.is_string()) translated[text.get<std::string>()] = batch[key];
        return batch;
    };

    std::vector<std::string> notes;
    std::string english;
    try {
        english = h3_reference::english_h3_prompt(prompt, translate, &notes);
    } catch (const PipelineCancelled&) {
        throw;
    } catch (const std::exception& e) {
        throw ValueError("第" + value::text_form(episode) + "集 " + clip_id + " 的 H3 提示词准备失败：" + e.what() +
                         "。尚未提交这批视频。");
    }
    Json merged = cached;
    for (const auto& [text, value] : translated.items()) merged[text] = value;
    if (!translated.empty() && merged != cached) storage::write_json(cache, merged);
    if (!notes.empty()) storage::write_json(notes_file, Json(notes));
    return english;
}

}  // namespace app::pipeline
