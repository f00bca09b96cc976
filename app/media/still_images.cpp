/*
 * Makes one still image and writes it to the target through the provider named in the settings.
 * The local provider is called directly, the images endpoint answers in a single request, and the
 * apiz path creates a task, polls it and downloads the result. The apiz path keeps its task id in
 * a resume file beside the target, which lets a later call go on with the same task. Pictures from
 * both remote paths go through check_returned_picture as they are written.
 */
#include "app/media/still_images.h"

#include <openssl/evp.h>

#include <system_error>

#include "app/base/digest.h"
#include "app/base/fs.h"
#include "app/base/value.h"
#include "app/media/apiz.h"
#include "app/media/local_comfyui.h"
#include "app/media/picture_check.h"

namespace app::media {

namespace {

// An empty result tells apiz_still to create a task. It is the answer for a missing file, for JSON
// that is no object and for an object without a task id.
std::string resumed_task_id(const stdfs::path& resume) {
    try {
        if (!fs::exists(resume)) return {};
        const Json stored = json::parse(fs::read_utf8(resume));
        if (!stored.is_object()) return {};
        auto it = stored.find("task_id");
        return it == stored.end() ? std::string() : value::text_or_empty(*it);
    } catch (const Error&) {
        return {};  // an unreadable resume file counts as none
    }
}

// Decoded standard Base64; ValueError on anything else.
std::string decode_base64(const std::string& text) {
    // Line breaks are dropped first because wrapped Base64 is common and the length test below
    // counts only the characters that remain.
    std::string clean;
    for (char c : text) {
        if (c != '\n' && c != '\r') clean.push_back(c);
    }
    if (clean.size() % 4 != 0) throw ValueError("图片的 Base64 数据无效");
    // Each group of four characters gives three bytes, so 8 characters need a buffer of 6.
    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) throw ValueError("图片的 Base64 数据无效");
    // EVP_DecodeBlock counts padding as zero bytes, so one byte is taken off for each trailing
    // "=". "QQ==" decodes to 3 bytes and shrinks to 1, the letter A. Without this the picture
    // would end in stray zeros.
    std::size_t size = static_cast<std::size_t>(n);
    if (!clean.empty() && clean.back() == '=') --size;
    if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

// Each round takes the task id from the resume file or creates a task, then polls it until it
// completes, fails or runs out of queries. Only a failure reported by the service leads to the
// second round; a timeout, a missing address or a failed download leaves the function with an
// error.
std::string apiz_still(const models::ImageConfig& config, const std::string& prompt, const stdfs::path& target) {
    const std::string root = apiz_root(config.base_url, config.api_key);
    const http::Headers headers = _headers(config.api_key);
    const stdfs::path resume = apiz_resume_file(target);
    Json params = Json::object();
    params["prompt"] = prompt;
    params["size"] = "1K";
    params["quality"] = "low";
    Json body = Json::object();
    body["model"] = config.model;
    body["params"] = std::move(params);
    // The same id on every create for this target and prompt: the gateway
    // recognises a re-sent create instead of charging twice.
    body["client_request_id"] = _client_request_id(target, prompt);

    for (int submission = 0; submission < 2; ++submission) {
        std::string task_id = resumed_task_id(resume);
        if (task_id.empty()) {
            std::string last_error;
            // Four attempts, with waits of 1, 2, 4 and 8 seconds after the failed ones. A refusal
            // in the answer is retried just like a transport error, and the last message is the
            // one reported.
            for (int attempt = 0; attempt < 4; ++attempt) {
                try {
                    const Json answer = _json(apiz_post(root, "/api/v3/tasks/create", headers, body, 90));
                    if (!apiz_created(answer)) throw MediaError(apiz_create_message(answer, "apiz 图片任务创建失败"));
                    task_id = apiz_task_id(answer);
                    last_error.clear();
                    break;
                } catch (const http::HttpError& e) {
                    last_error = redact(e.what());
                } catch (const MediaError& e) {
                    last_error = e.what();
                }
                _pause(std::min(1 << attempt, 8));
            }
            // An answer accepted as created but without an id also ends the loop. It leaves
            // last_error empty, which is why there is a text for that case.
            if (task_id.empty()) {
                throw MediaError("apiz 图片任务创建失败：" +
                                 (last_error.empty() ? std::string("接口未返回任务编号") : last_error));
            }
            // Saved before the first query, so a run that is interrupted while polling finds the
            // task again.
            write_task_file(resume, {{"task_id", task_id}});
        }

        bool failed = false;
        // 120 queries with 3 seconds between them are about six minutes of waiting, plus the time
        // of the requests. A query that fails in transport or is answered with an error uses up
        // one of them but does not give up the task.
        for (int query = 0; query < 120 && !failed; ++query) {
            Json answer;
            try {
                answer = _json(apiz_post(root, "/api/v3/tasks/query", headers, {{"task_id", task_id}}, 45));
            } catch (const http::HttpError&) {
                _pause(3);
                continue;
            } catch (const MediaError&) {
                _pause(3);
                continue;
            }
            const std::string status = apiz_status(answer);
            if (apiz_failed_word(status)) {
                const std::string reason = redact(_apiz_task_error(answer, "apiz 图片任务失败"));
                // The failed id has to go before the next round, which would otherwise read it
                // back and poll the same dead task.
                remove_if_present(resume);
                if (submission == 1) throw MediaError(reason);
                failed = true;
                break;
            }
            if (status == "completed") {
                std::string url;
                const Json images = apiz_result_field(answer, "images");
                if (images.is_array() && !images.empty() && images[0].is_object()) {
                    auto it = images[0].find("url");
                    if (it != images[0].end()) url = value::text_or_empty(*it);
                }
                if (url.empty()) throw MediaError("apiz 图片任务完成但缺少图片地址");
                // Up to four downloads, with waits of 1, 2 and 4 seconds between them. The fourth
                // HTTP or file error is thrown on unchanged.
                for (int attempt = 0;; ++attempt) {
                    try {
                        // A download that is no picture fails at once and keeps the task
                        // file, as a missing one does: a retry fetches the finished task
                        // again instead of paying for a new one.
                        _download(url, target, check_returned_picture);
                        break;
                    } catch (const http::HttpError&) {
                        if (attempt == 3) throw;
                    } catch (const FileError&) {
                        if (attempt == 3) throw;
                    }
                    _pause(1 << attempt);
                }
                // Removed only once the picture is in place; until then the file is the way back
                // to the finished task.
                remove_if_present(resume);
                return target.string();
            }
            _pause(3);
        }
        // The resume file stays after a timeout, so the next call for this target polls the same
        // task again.
        if (!failed) throw MediaError("apiz 图片任务轮询超时");
    }
    throw MediaError("apiz 图片任务失败");  // not reached: the second failure raises above
}

// One blocking request with no resume file: a repeated call asks for a new picture. If the answer
// holds both an address and inline data, the address is used.
std::string images_endpoint(const models::ImageConfig& config, const std::string& prompt, const stdfs::path& target) {
    const std::string root = _service_root(config.base_url, models::ImageConfig().base_url, config.api_key);
    Json body = Json::object();
    body["model"] = config.model;
    body["prompt"] = prompt;
    body["size"] = "2K";
    body["response_format"] = "url";
    body["watermark"] = false;
    http::Request request = http::post_json(root + "/images/generations", body, _headers(config.api_key));
    request.timeouts = {1200, 1200, 1200};
    const Json answer = _json(http::send(request));
    auto it = answer.find("data");
    // A missing or empty data field becomes an empty list, so it ends in the same error as a list
    // without a usable first entry.
    const Json data = it == answer.end() || value::is_empty(*it) ? Json::array() : *it;
    if (!data.is_array() || data.empty() || !data[0].is_object()) throw MediaError("人物图片接口没有返回图像");
    const Json& first = data[0];
    auto url = first.find("url");
    auto b64 = first.find("b64_json");
    if (url != first.end() && value::truthy(*url)) {
        _download(value::text_form(*url), target, check_returned_picture);
    } else if (b64 != first.end() && value::truthy(*b64)) {
        // The suffix is appended to the whole name: "a.png" gives "a.png.download", in the same
        // folder as the target.
        stdfs::path side = target;
        side += ".download";
        write_through_side_file(side, target, decode_base64(value::text_form(*b64)), check_returned_picture);
    } else {
        throw MediaError("人物图片结果缺少 url/b64_json");
    }
    return target.string();
}

}  // namespace

std::string _client_request_id(const stdfs::path& target, const std::string& prompt) {
    // weakly_canonical accepts a path whose last parts do not exist yet, as is usual before the
    // picture is written. If links cannot be resolved, the plain absolute path is used.
    std::error_code ec;
    stdfs::path absolute = stdfs::weakly_canonical(stdfs::absolute(target), ec);
    if (ec) absolute = stdfs::absolute(target);
    return digest::sha256_hex(absolute.string() + prompt).substr(0, 32);
}

std::string generate_character_image(const models::ImageConfig& config, const std::optional<std::string>& prompt,
                                     const stdfs::path& target, const std::optional<stdfs::path>& reference) {
    if (!config.is_configured()) throw MediaError("未配置人物图片模型密钥");
    if (config.provider == "comfyui_local" || config.provider == "krea2_local") {
        // Value and file errors of the local path become MediaError with the same message and the
        // original nested inside. Other exceptions pass through as they are.
        try {
            return local_comfy_image::generate(config, prompt, target, reference);
        } catch (const ValueError& e) {
            std::throw_with_nested(MediaError(e.what()));
        } catch (const FileError& e) {
            std::throw_with_nested(MediaError(e.what()));
        }
    }
    if (config.provider == "apiz") return apiz_still(config, prompt.value_or(""), target);
    // Any provider name not matched above ends up here, not in an error.
    return images_endpoint(config, prompt.value_or(""), target);
}

}  // namespace app::media
