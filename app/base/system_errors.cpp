/*
 * Turns failures of the operating system into short user-facing texts. error_text sorts an
 * exception by its dynamic type and hands any error code to the error_code overload, which lets
 * only errno-like categories through to the switch on the number.
 */
#include "app/base/system_errors.h"

#include <cerrno>
#include <filesystem>

namespace app {

std::string system_error_text(int err) {
    switch (err) {
        case ENOSPC: return "磁盘空间不足";
        case EDQUOT: return "磁盘配额已用完";
        case EACCES:
        case EPERM: return "没有权限";
        case EROFS: return "只读文件系统";
        case ENOENT: return "文件不存在";
        case EISDIR: return "是文件夹";
        case ENOTDIR: return "路径中有一段不是文件夹";
        case EEXIST: return "该位置已有同名文件";
        case EMFILE:
        case ENFILE: return "打开的文件过多";
        case EIO: return "读写错误";
        case ENAMETOOLONG: return "文件名过长";
        case ELOOP: return "符号链接层数过多";
        case EBUSY: return "文件正被占用";
        case EXDEV: return "不能跨文件系统移动文件";
        case EINVAL: return "参数无效";
        case ENOTEMPTY: return "文件夹不是空的";
        case EFBIG: return "文件过大";
        default: return "系统错误（错误号 " + std::to_string(err) + "）";
    }
}

std::string system_error_text(const std::error_code& ec) {
    // The same number means something else in another category, so a foreign code 1 must not be
    // read as EPERM.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return system_error_text(ec.value());
    return "系统错误（错误号 " + std::to_string(ec.value()) + "）";
}

std::string error_text(const std::exception& e) {
    // filesystem_error derives from system_error, so it has to be tested first; otherwise the
    // later cast would catch it and the path would be lost.
    if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        std::string text = system_error_text(fe->code());
        if (!fe->path1().empty()) text += "：" + fe->path1().string();
        return text;
    }
    if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return system_error_text(se->code());
    return e.what();
}

}  // namespace app
