#pragma once
// A temporary folder removed at the end of the test, and small file helpers.
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);
// Contents of the files directly in `folder` whose names begin with `prefix`, by name.
std::vector<std::string> contents_of_files_named(const std::filesystem::path& folder, const std::string& prefix);
// A project-folder fixture under the process's projects folder.
std::filesystem::path make_project_folder(const std::string& name);

}  // namespace test_support
