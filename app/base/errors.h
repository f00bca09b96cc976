#pragma once
// The small exception family every engine subsystem uses. Messages are the
// user-facing Chinese texts; what() returns them unchanged.
#include <cerrno>
#include <stdexcept>
#include <string>

namespace app {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value that has the right kind but is not acceptable.
class ValueError : public Error {
public:
    using Error::Error;
};

// A value of the wrong kind (for example a JSON value that has no JSON form).
class TypeError : public Error {
public:
    using Error::Error;
};

// A file-system failure: carries the path and the operating system's reason.
class FileError : public Error {
public:
    FileError(std::string path, std::string reason, int code = 0)
        : Error(reason + "：" + path), path_(std::move(path)), reason_(std::move(reason)), code_(code) {}
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }
    int code() const { return code_; }  // errno, 0 when unknown

private:
    std::string path_;
    std::string reason_;
    int code_;
};

// A held folder (a project) that is no longer at its path: moved or deleted.
class FolderGone : public FileError {
public:
    explicit FolderGone(std::string folder)
        : FileError(std::move(folder), "项目文件夹已不在原处（已被移动或删除）", ENOENT) {}
};

// Bytes that are not valid UTF-8 (a kind distinct from FileError on purpose).
class DecodeError : public ValueError {
public:
    using ValueError::ValueError;
};

// Text that is not a valid JSON document.
class JsonParseError : public ValueError {
public:
    JsonParseError(const std::string& what, std::size_t pos, std::size_t line, std::size_t column)
        : ValueError(what), pos_(pos), line_(line), column_(column) {}
    std::size_t pos() const { return pos_; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }

private:
    std::size_t pos_, line_, column_;
};

// Throws FileError for errno with the path.
[[noreturn]] void throw_errno(const std::string& path, int err);

}  // namespace app
