/*
 * Turns a successful provider answer into the JSON value the model was asked for. The work has two
 * steps: _extract_text or _extract_chat_text takes the answer text out of the protocol's envelope,
 * then _parse_json reads an object or array out of that text. Stop states such as a filter, a
 * refusal or a length limit end the call with an exception, so text collected up to that point is
 * not handed on as an answer. Nothing is kept between calls.
 */
#include "app/llm/extraction.h"

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/llm/errors.h"

namespace app::llm {

namespace {

// Shapes outside the two protocols (a gateway's own error page, say) end the call.
[[noreturn]] void unknown_shape() { throw LLMError("模型接口返回了无法识别的响应结构"); }

bool is_set(const Json& data, const char* key) {
    if (!data.is_object()) return false;
    const auto it = data.find(key);
    return it != data.end() && value::truthy(*it);
}

// Hands back a reference, with one shared null for a missing key or a non-object, so lookups can
// be chained: member(details, "reason") is fine when details itself is absent. The result is only
// valid while data lives.
const Json& member(const Json& data, const char* key) {
    static const Json null_value;
    if (!data.is_object()) return null_value;
    const auto it = data.find(key);
    return it == data.end() ? null_value : *it;
}

bool text_equals(const Json& v, std::string_view s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

bool has_visible(const std::string& s) {
    return !text::strip(s).empty();
}

}  // namespace

std::string _extract_text(const Json& data) {
    if (!data.is_object()) unknown_shape();
    const Json& status = member(data, "status");
    if (text_equals(status, "failed") || text_equals(status, "cancelled")) {
        throw LLMError("服务商中止了模型响应");
    }
    // The cause decides the exception type: a content filter gives a plain LLMError, while another
    // reason, or none at all, gives LLMOutputError.
    if (text_equals(status, "incomplete")) {
        const Json& details = member(data, "incomplete_details");
        if (text_equals(member(details, "reason"), "content_filter")) {
            throw LLMError("模型响应被服务商内容过滤中止");
        }
        throw LLMOutputError("模型响应未完成，输出可能超出长度预算");
    }
    // The flat text wins if it holds anything but whitespace, and is returned unstripped. A blank
    // one falls through to the output array.
    const Json& output_text = member(data, "output_text");
    if (output_text.is_string() && has_visible(output_text.get_ref<const std::string&>())) {
        return output_text.get<std::string>();
    }
    std::string joined;
    // Tracked apart from joined, because blank chunks are still appended to keep the spacing
    // between parts. Chunks "{", " " and "}" give "{ }", with visible set by the first.
    bool visible = false;
    const Json& output = member(data, "output");
    if (output.is_array()) {
        for (const Json& item : output) {
            if (!item.is_object() || !is_set(item, "content")) continue;
            const Json& content = item["content"];
            if (!content.is_array()) unknown_shape();
            for (const Json& part : content) {
                if (!part.is_object()) continue;
                const Json& type = member(part, "type");
                if (text_equals(type, "refusal")) throw LLMError("模型拒绝输出本次请求的内容");
                // Parts of other types, such as reasoning, are skipped rather than treated as
                // errors.
                if (!text_equals(type, "output_text") && !text_equals(type, "text")) continue;
                const Json& chunk = member(part, "text");
                if (!value::truthy(chunk)) continue;
                if (!chunk.is_string()) unknown_shape();
                const auto& s = chunk.get_ref<const std::string&>();
                joined += s;
                visible = visible || has_visible(s);
            }
        }
    } else if (value::truthy(output)) {
        unknown_shape();
    }
    if (visible) return joined;
    throw LLMOutputError("模型响应没有正文，可能只返回了推理过程");
}

std::string _extract_chat_text(const Json& data) {
    if (!data.is_object()) unknown_shape();
    const Json& choices = member(data, "choices");
    if (!value::truthy(choices)) throw LLMOutputError("模型接口没有返回候选结果");
    if (!choices.is_array() || !choices[0].is_object()) unknown_shape();
    const Json& choice = choices[0];
    // The conditional yields a temporary whose life the reference extends. A missing message
    // becomes an empty object, so it ends below as an empty answer and not as an unknown shape.
    const Json& message = value::truthy(member(choice, "message")) ? choice["message"] : Json::object();
    if (!message.is_object()) unknown_shape();
    const Json& finish = member(choice, "finish_reason");
    if (text_equals(finish, "content_filter") || is_set(message, "refusal")) {
        throw LLMError("模型拒绝输出或被服务商内容过滤中止");
    }
    // Tested before the content is read, so a cut-off answer is refused even when some text
    // arrived.
    if (text_equals(finish, "length") || text_equals(finish, "max_tokens")) {
        throw LLMOutputError("模型输出达到长度上限，JSON 未完整返回");
    }
    const Json& raw = member(message, "content");
    std::string content;
    // Stays false for content that is neither a string nor an array, such as null; that case goes
    // straight to the errors at the end.
    bool is_text = raw.is_string();
    if (raw.is_string()) {
        content = raw.get<std::string>();
    } else if (raw.is_array()) {
        is_text = true;
        for (const Json& part : raw) {
            if (!part.is_object()) continue;
            const Json& type = member(part, "type");
            const Json& chunk = member(part, "text");
            if ((text_equals(type, "text") || text_equals(type, "output_text")) && chunk.is_string()) {
                content += chunk.get_ref<const std::string&>();
            }
        }
    }
    if (is_text && has_visible(content)) return content;
    if (is_set(message, "reasoning_content") || is_set(message, "reasoning")) {
        throw LLMOutputError("模型只返回了推理过程，没有输出正文");
    }
    throw LLMOutputError("模型返回了空正文");
}

Json _parse_json(const std::string& answer) {
    std::string text = text::strip(answer);
    if (text.empty()) throw LLMOutputError("模型返回了空正文");
    // Drops the whole first line with its language tag, then everything from the last fence on. A
    // fence without a newline loses only its end: ```{"a":1}``` becomes ```{"a":1}, which fails
    // the strict parse and is picked up by the search for a brace below.
    if (text.rfind("```", 0) == 0) {
        const auto newline = text.find('\n');
        if (newline != std::string::npos) text.erase(0, newline + 1);
        const auto closing = text.rfind("```");
        if (closing != std::string::npos) text.erase(closing);
        text = text::strip(text);
    }
    Json value;
    try {
        value = json::parse(text);
    } catch (const JsonParseError&) {
        const auto brace = text.find('{');
        const auto bracket = text.find('[');
        // npos is the largest size_t, so min gives the earlier hit and is npos only when neither
        // character occurs. In Result: {"a":[1]} the brace is at 8 and the bracket at 13, so
        // decoding starts at 8.
        const auto start = std::min(brace, bracket);
        if (start == std::string::npos) throw LLMOutputError("模型正文不是完整、合法的 JSON");
        try {
            std::size_t end = 0;
            value = json::raw_decode(text, start, end);
        } catch (const JsonParseError&) {
            throw LLMOutputError("模型正文不是完整、合法的 JSON");
        }
    }
    // A bare scalar such as 42 is valid JSON but is refused here, so callers always receive an
    // object or an array.
    if (!value.is_object() && !value.is_array()) {
        throw LLMOutputError("模型返回了 JSON，但缺少所需的对象或数组");
    }
    return value;
}

}  // namespace app::llm
