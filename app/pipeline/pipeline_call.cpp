// The common model call of every text stage: budget check, system prompt,
// a watched request thread that a stop abandons at once, and one retry for
// transient failures only.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/base/http.h"
#include "app/base/text.h"
#include "app/llm/cost.h"
#include "app/llm/errors.h"
#include "app/llm/responses_client.h"
#include "app/pipeline/pipeline.h"
#include "app/prompting/stage_prompts.h"

namespace app::pipeline {

// Sends one request to the text model and returns its JSON answer, or throws. Budget and ledger
// checks come first; then up to two attempts run, each on a detached thread that shares a Box with
// the caller. The caller waits in short slices so that it can notice a stop, then sorts a failure
// into a Kind that decides between cancelling, failing at once and trying again. This set decides
// only the long-output flag sent with the request.
const std::set<std::string> Pipeline::LONG_OUTPUT_PROMPTS = {
    "assets.txt",          "character_rename.txt", "continuity_audit.txt",   "continuity_repair.txt",
    "episode_script.txt",  "h3_english.txt",       "novel_recreate.txt",     "novel_rewrite.txt",
    "novel_tidy.txt",      "novel_title.txt",      "recreation_review.txt",  "recreation_seed.txt",
    "series_outline.txt",  "series_outline_batch.txt", "setting_rewrite.txt", "story_bible.txt",
    "story_comparison.txt", "storyboard.txt"};

namespace {

const char* const OUTPUT_REMINDER =
    "\n\nReturn the complete JSON directly. Keep the required content and omit explanatory prose.";

std::string fixed_label(const std::string& prompt_file) {
    if (prompt_file == "h3_english.txt") return "H3 英文提示词";
    if (prompt_file == "recreation_review.txt") return "改编稿审查";
    return "";
}

// One attempt's result, shared by the calling thread and the request thread;
// the request thread may outlive an abandoned call.
struct Box {
    // Guards the three result fields. The request thread fills them under one lock, so a caller
    // that sees done set also sees the matching value or error.
    std::mutex lock;
    std::condition_variable ready;
    bool done = false;
    Json value;
    std::exception_ptr error;
};

enum class Kind { Cancelled, Timeout, Network, BadBody, Output, Request, Other };

// Rethrows the stored exception to find its type. The status is written only for Kind::Request, so
// the caller must set it beforehand.
Kind classify(const std::exception_ptr& error, int* status) {
    try {
        std::rethrow_exception(error);
    } catch (const PipelineCancelled&) {
        return Kind::Cancelled;
    } catch (const llm::LLMCancelled&) {
        return Kind::Cancelled;
    } catch (const http::TimeoutError&) {
        return Kind::Timeout;
    } catch (const http::TransportError&) {
        return Kind::Network;
    } catch (const JsonParseError&) {
        return Kind::BadBody;
    } catch (const llm::LLMOutputError&) {
        return Kind::Output;
    } catch (const llm::LLMRequestError& e) {
        *status = e.status;
        return Kind::Request;
    } catch (...) {
        return Kind::Other;
    }
}

std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

// A paid answer whose usage could not reach the ledger file is still
// returned, so the stage saves it; the job's message says so at once, and the
// next request is refused until the ledger can be written again.
void report_unwritten_spend(const Pipeline& p) {
    const std::string reason = p.ledger->write_error();
    if (reason.empty()) return;
    REGISTRY().update(p.job->id, {{"message", "成本账本写入失败（" + reason + "），本次用量暂存内存，待下次写入时补记"}});
    try {
        p._write_status_file();
    } catch (const std::exception&) {
        // the same full disk; the registry still shows the message
    }
}

}  // namespace

Json Pipeline::call(const std::string& prompt_file, const Json& payload, const std::string& schema, int tokens) {
    // Set before the checks, so the ledger already knows the stage when they run: "assets.txt"
    // becomes "assets".
    ledger->current_stage = text::replace_all(prompt_file, ".txt", "");
    ledger->check_budget();
    ledger->check_written();
    const bool long_output = LONG_OUTPUT_PROMPTS.count(prompt_file) > 0;
    const std::string system = stage_prompts::system_prompt(
        prompt_file, Json(cfg.adaptation_strength), Json(cfg.clip_seconds), Json(cfg.speech_rate),
        Json(cfg.max_dialogue_chars), cfg.visual_style);
    std::string user = json::dump_line(payload);
    std::string label = fixed_label(prompt_file);
    const std::string stage_text = REGISTRY().get(job->id).stage;
    // The label falls back in steps: the fixed name, then the job's current stage, and in the
    // final error the prompt file name if both are empty.
    if (label.empty()) label = stage_text;

    int budget = tokens;
    std::exception_ptr last;
    Kind last_kind = Kind::Other;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ensure_running();
        if (!_stop_pending()) client->reset();
        auto box = std::make_shared<Box>();
        // Everything is captured by value and this is not captured, because the detached thread
        // may still be running after call() has thrown. Its share of the Box keeps the place for
        // the result alive until it is done.
        std::thread([box, c = client, api = _api, system, user, schema, budget, long_output] {
            // Linux allows thread names of at most 15 characters; this one has 11.
            pthread_setname_np(pthread_self(), "llm-request");
            Json value;
            std::exception_ptr error;
            try {
                value = c->json(system, user, schema, budget, long_output);
            } catch (...) {
                // An exception that leaves a thread function ends the process, so it is carried to
                // the caller as a pointer.
                error = std::current_exception();
            }
            std::lock_guard guard(box->lock);
            box->value = std::move(value);
            box->error = error;
            box->done = true;
            box->ready.notify_all();
        }).detach();
        {
            std::unique_lock guard(box->lock);
            while (!box->done) {
                // The lock is released while the stop flag is read and the client cancelled, so
                // the request thread can deliver its result meanwhile.
                guard.unlock();
                if (_stop_pending()) {
                    client->cancel();
                    throw PipelineCancelled();
                }
                guard.lock();
                // A result wakes the caller at once; the 100 ms limit only bounds how long a stop
                // can go unnoticed. The predicate covers a result that arrived while the lock was
                // free.
                box->ready.wait_for(guard, std::chrono::milliseconds(100), [&] { return box->done; });
            }
        }
        // A stop wins over an answer that has just arrived, and that answer is dropped.
        if (_stop_pending()) throw PipelineCancelled();
        if (!box->error) {
            report_unwritten_spend(*this);
            return std::move(box->value);
        }

        int status = 0;
        const Kind kind = classify(box->error, &status);
        if (kind == Kind::Cancelled) throw PipelineCancelled();
        last = box->error;
        last_kind = kind;
        if (kind == Kind::Timeout)
            throw StageCallError("模型请求超时（" + prompt_file + "，单请求上限 " +
                                     std::to_string(llm::REQUEST_TIMEOUT_CAP_SECONDS) +
                                     " 秒）。服务可能繁忙；请稍后重试当前步骤，不会自动重复提交。",
                                 last);
        bool recoverable = kind == Kind::Output || kind == Kind::Network || kind == Kind::BadBody;
        // Among refused requests only 429 and server errors are worth a second try: 503 is sent
        // again, while 400 ends the call after the first attempt.
        if (kind == Kind::Request) recoverable = status == 429 || status >= 500;
        if (!recoverable || attempt == 1) break;
        if (kind == Kind::Output) {
            // Gives a retry after unusable output more room: 8000 becomes 20480, 16000 becomes
            // 32000 and 30000 stops at 32768. The outer max keeps a budget that is already larger
            // from shrinking.
            budget = std::max(budget, std::min(32768, std::max(20480, 2 * budget)));
            user += OUTPUT_REMINDER;
        }
        _wait_or_cancel(1.0);
    }
    std::string detail;
    if (last_kind == Kind::Network) {
        // The fixed advice, then what the network layer saw and where.
        detail = "连接模型接口失败，请检查服务地址、网络和服务状态";
        std::string cause = error_text(last);
        const std::string lead = "网络请求失败：";
        // Drops the network layer's own opening words, which would otherwise repeat the advice
        // placed before them.
        if (cause.rfind(lead, 0) == 0) cause.erase(0, lead.size());
        if (!cause.empty()) detail += "（" + cause + "）";
    }
    else if (last_kind == Kind::BadBody) detail = "接口返回了非 JSON 响应，请检查服务地址或网关状态";
    else detail = error_text(last);
    throw StageCallError((label.empty() ? prompt_file : label) + "：" + detail, last);
}

}  // namespace app::pipeline
