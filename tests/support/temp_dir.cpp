/*
 * Gives tests a self-deleting folder and small helpers that read, write and list files as raw
 * bytes.
 */
#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "app/project/runtime_paths.h"

namespace test_support {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vnt-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // path is taken from that buffer afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions a test may have taken away, then remove.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Access is given back before the iterator moves on, since moving on is what opens a
        // subfolder. The increment resets ec, so one failed permission change does not end the
        // walk.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> contents_of_files_named(const std::filesystem::path& folder, const std::string& prefix) {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
    // Directory iteration has no defined order, so sorting keeps the result stable.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (const auto& p : found) out.push_back(read_file(p));
    return out;
}

std::filesystem::path make_project_folder(const std::string& name) {
    // One generator serves the whole process, so repeated calls with the same name draw different
    // suffixes below 100000000.
    static std::mt19937_64 rng{std::random_device{}()};
    auto dir = app::runtime_paths::PROJECTS_DIR() / (name + "_" + std::to_string(rng() % 100000000));
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace test_support
