#pragma once
// The one wording of the operating system's failures (errno values, error
// codes, the standard file functions' exceptions) for the user: a Chinese
// cause for the usual ones, the number for the rest, never the system's
// English text.
#include <exception>
#include <string>
#include <system_error>

namespace app {

// The cause of one errno value ("磁盘空间不足", "没有权限", …).
std::string system_error_text(int err);
// The same for an error code; codes outside the system's own categories are
// named by their number.
std::string system_error_text(const std::error_code& ec);
// Any exception as the user reads it: a file-function failure as its cause
// and path, a system error as its cause, every other one by its own message.
std::string error_text(const std::exception& e);

}  // namespace app
