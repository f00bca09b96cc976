// Every test process writes user data into a fresh temporary folder, never
// into the working tree: the variable is set before the runtime paths exist.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string owned;
    if (!getenv("VNT_USER_DATA_DIR")) {
        std::string templ = (std::filesystem::temp_directory_path() / "vnt-data-XXXXXX").string();
        if (mkdtemp(templ.data())) {
            setenv("VNT_USER_DATA_DIR", templ.c_str(), 1);
            owned = templ;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (!owned.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(owned, ec);
    }
    return rc;
}
