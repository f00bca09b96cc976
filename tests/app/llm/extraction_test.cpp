/*
 * Three table-driven tests cover the step from a decoded model answer to its text, and from that
 * text to a JSON value. The two answer tables go through check, which parses the literal, calls
 * the extractor handed over as a function pointer, and compares either the returned text or the
 * class and message of the exception. The parsing table has its own loop because its input is
 * plain text and its result is compared as compact JSON. Rows share no state, so they can be added
 * or reordered freely.
 */
#include <gtest/gtest.h>

#include "app/llm/errors.h"
#include "app/llm/extraction.h"

using app::Json;
namespace llm = app::llm;

namespace {

// Error and OutputError are kept apart because check tests which exception class arrived as well
// as its message.
enum class Kind { Text, Error, OutputError };

struct Case {
    const char* name;
    const char* answer;  // JSON text of the decoded answer
    Kind kind;
    std::string expected;  // the text, or the error message
};

void check(const Case& c, std::string (*extract)(const Json&)) {
    // Parsing stays outside the try block, so a mistyped literal in a table ends the test instead
    // of being counted as an expected error.
    const Json data = app::json::parse(c.answer);
    try {
        const std::string text = extract(data);
        EXPECT_EQ(c.kind, Kind::Text) << c.name;
        EXPECT_EQ(text, c.expected) << c.name;
    } catch (const llm::LLMOutputError& e) {
        // This handler comes before the one for LLMError, since a broader handler placed first
        // would take output errors too and report them under the wrong kind.
        EXPECT_EQ(c.kind, Kind::OutputError) << c.name << ": " << e.what();
        EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
    } catch (const llm::LLMError& e) {
        EXPECT_EQ(c.kind, Kind::Error) << c.name << ": " << e.what();
        EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
    }
}

}  // namespace

TEST(LlmExtraction, ResponsesAnswers) {
    // The status is judged before the text: the failed and incomplete rows carry output_text and
    // still expect an error. A non-blank output_text is returned untouched, leading blanks
    // included. A blank one gives way to the parts under output, which are joined without a
    // separator: "{\"a\":" and " 1}" give {"a": 1}, while the summary_text part "x" is left out. A
    // refusal part wins even over text that came before it.
    const std::vector<Case> cases = {
        {"failed", R"({"status":"failed","output_text":"{}"})", Kind::Error, "服务商中止了模型响应"},
        {"cancelled", R"({"status":"cancelled"})", Kind::Error, "服务商中止了模型响应"},
        {"incomplete with text", R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output_text":"{\"a\":1}"})",
         Kind::OutputError, "模型响应未完成，输出可能超出长度预算"},
        {"incomplete, null details", R"({"status":"incomplete","incomplete_details":null})", Kind::OutputError,
         "模型响应未完成，输出可能超出长度预算"},
        {"incomplete, filtered", R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})",
         Kind::Error, "模型响应被服务商内容过滤中止"},
        {"output_text kept with its blanks", R"({"status":"completed","output_text":"  {\"a\":1}"})", Kind::Text,
         "  {\"a\":1}"},
        {"blank output_text falls through", R"({"status":"completed","output_text":"  ","output":[{"type":"message","content":[{"type":"output_text","text":"[1]"}]}]})",
         Kind::Text, "[1]"},
        {"reasoning item then two parts joined",
         R"({"output":[{"type":"reasoning","summary":[]},{"type":"message","content":[{"type":"output_text","text":"{\"a\":"},{"type":"text","text":" 1}"},{"type":"summary_text","text":"x"}]}]})",
         Kind::Text, "{\"a\": 1}"},
        {"refusal after text", R"({"output":[{"content":[{"type":"output_text","text":"{}"},{"type":"refusal","refusal":"no"}]}]})",
         Kind::Error, "模型拒绝输出本次请求的内容"},
        {"in progress, no text", R"({"status":"in_progress","output":[]})", Kind::OutputError,
         "模型响应没有正文，可能只返回了推理过程"},
        {"reasoning only", R"({"output":[{"type":"reasoning","summary":[{"type":"summary_text","text":"思考"}]}]})",
         Kind::OutputError, "模型响应没有正文，可能只返回了推理过程"},
        {"not an object", R"(["x"])", Kind::Error, "模型接口返回了无法识别的响应结构"},
    };
    for (const auto& c : cases) check(c, llm::_extract_text);
}

TEST(LlmExtraction, ChatAnswers) {
    // A finish_reason of length or max_tokens is an error even when the content, here {}, is valid
    // JSON. A refusal counts only when it is not empty, so the row with "" returns its text with
    // the blanks kept. In a list of parts, the image and the null text add nothing. Blank or null
    // content gives a different message depending on whether reasoning came with it.
    const std::vector<Case> cases = {
        {"no choices", R"({"choices":[]})", Kind::OutputError, "模型接口没有返回候选结果"},
        {"choices absent", R"({"id":"x"})", Kind::OutputError, "模型接口没有返回候选结果"},
        {"first choice only", R"({"choices":[{"message":{"content":"A"}},{"message":{"content":"B"}}]})", Kind::Text, "A"},
        {"length with complete JSON", R"({"choices":[{"message":{"content":"{}"},"finish_reason":"length"}]})",
         Kind::OutputError, "模型输出达到长度上限，JSON 未完整返回"},
        {"max_tokens", R"({"choices":[{"message":{"content":"{}"},"finish_reason":"max_tokens"}]})",
         Kind::OutputError, "模型输出达到长度上限，JSON 未完整返回"},
        {"content filter", R"({"choices":[{"message":{"content":"{}"},"finish_reason":"content_filter"}]})", Kind::Error,
         "模型拒绝输出或被服务商内容过滤中止"},
        {"refusal with stop", R"({"choices":[{"message":{"content":"{}","refusal":"不行"},"finish_reason":"stop"}]})",
         Kind::Error, "模型拒绝输出或被服务商内容过滤中止"},
        {"empty refusal ignored", R"({"choices":[{"message":{"content":" {} ","refusal":""},"finish_reason":"stop"}]})",
         Kind::Text, " {} "},
        {"content parts", R"({"choices":[{"message":{"content":[{"type":"text","text":"{\"a\":1}"},{"type":"image_url","image_url":{}},{"type":"text","text":null}]}}]})",
         Kind::Text, "{\"a\":1}"},
        {"blank content with reasoning", R"({"choices":[{"message":{"content":"  ","reasoning_content":"想一想"}}]})",
         Kind::OutputError, "模型只返回了推理过程，没有输出正文"},
        {"null content with reasoning", R"({"choices":[{"message":{"content":null,"reasoning":"想一想"}}]})",
         Kind::OutputError, "模型只返回了推理过程，没有输出正文"},
        {"blank content", R"({"choices":[{"message":{"content":"  "}}]})", Kind::OutputError, "模型返回了空正文"},
        {"message null", R"({"choices":[{"message":null,"finish_reason":"stop"}]})", Kind::OutputError, "模型返回了空正文"},
    };
    for (const auto& c : cases) check(c, llm::_extract_chat_text);
}

TEST(LlmExtraction, ParseJson) {
    struct ParseCase {
        const char* name;
        std::string text;
        std::string expected;  // compact JSON, or the error message
        bool ok;
    };
    // The first complete object or array wins, so the footnote row yields [1] and not the object
    // after it. A fence needs neither a closing mark nor a line feed after the language. A bare 42
    // or quoted word is valid JSON but gets its own message, distinct from the one for truncated
    // text.
    const std::vector<ParseCase> cases = {
        {"plain", " {\"a\": 1} ", R"({"a":1})", true},
        {"fenced with language", "```json\n{\"a\": [1, 2]}\n```", R"({"a":[1,2]})", true},
        {"fence never closed", "```json\n{\"a\": 1}\n", R"({"a":1})", true},
        {"fence without line feed", "```json {\"a\": 1} ```", R"({"a":1})", true},
        {"object then prose", "{\"a\": 1}\n以上是结果。", R"({"a":1})", true},
        {"prose then array", "结果如下：[1, 2, 3]", "[1,2,3]", true},
        {"footnote before object", "见注[1]：{\"a\": 1}", "[1]", true},
        {"quoted word", "\"好\"", "模型返回了 JSON，但缺少所需的对象或数组", false},
        {"number", "42", "模型返回了 JSON，但缺少所需的对象或数组", false},
        {"truncated", "{\"a\": [1, 2", "模型正文不是完整、合法的 JSON", false},
        {"no bracket", "不是 JSON", "模型正文不是完整、合法的 JSON", false},
        {"blank", " \n\t ", "模型返回了空正文", false},
    };
    for (const auto& c : cases) {
        try {
            const Json v = llm::_parse_json(c.text);
            // Reaching this line means nothing was thrown, so a row with ok false fails here and a
            // missing error cannot pass unnoticed.
            EXPECT_TRUE(c.ok) << c.name;
            EXPECT_EQ(app::json::dump_compact(v), c.expected) << c.name;
        } catch (const llm::LLMOutputError& e) {
            EXPECT_FALSE(c.ok) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
        }
    }
}
