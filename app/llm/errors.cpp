/*
 * Builds the exception for a failed model request, turning the HTTP status into a readable Chinese
 * message and keeping the number in `status`.
 */
#include "app/llm/errors.h"

namespace app::llm {

LLMRequestError::LLMRequestError(int status_code)
    : LLMError([status_code] {
          const char* reason;
          switch (status_code) {
              case 400: reason = "请求参数或模型配置不被接口接受"; break;
              case 401: reason = "身份验证失败，请检查 API Key"; break;
              case 403: reason = "当前账号没有接口或模型权限"; break;
              case 404: reason = "接口或模型不存在，请检查地址与模型名"; break;
              case 422: reason = "接口无法处理当前请求参数"; break;
              case 429: reason = "触发接口限流或用量限制"; break;
              // Unlisted codes divide at 500: 503 gets the server-side wording, 418 the general
              // refusal.
              default: reason = status_code >= 500 ? "服务端暂时无法处理请求" : "接口拒绝请求";
          }
          return "模型接口 HTTP " + std::to_string(status_code) + "：" + reason;
      }()),
      status(status_code) {}

}  // namespace app::llm
