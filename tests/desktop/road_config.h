#pragma once
// The user configuration and keys of a window that runs against the loopback
// production services; shared by the window tests and the road benchmark.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/base/json.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "tests/support/production_fakes.h"

namespace job_fixtures {

// The road against the loopback production services: their keys in the
// environment and a user configuration naming them (stills through the apiz
// gateway). `clear_road_config` takes both away again.
inline void write_road_config(const test_support::ProductionFakes& fakes) {
    ::setenv("CUSTOM_LLM_API_KEY", "sk-desk-road", 1);
    ::setenv("ARK_API_KEY", "sk-ark-road", 1);
    ::setenv("APIZ_API_KEY", "sk-apiz-road", 1);
    app::user_config::save(
        app::Json{{"script", {{"provider", "自定义接口"}, {"base_url", fakes.llm.base_url()}, {"model", "deepseek-chat"}}},
             {"image", {{"provider", "apiz"}, {"base_url", fakes.images.base_url()}}},
             {"video",
              {{"provider", "火山方舟 · Seedance 2.0"}, {"base_url", fakes.video.base_url()}, {"model", "doubao-seedance-2-0-260128"}}}},
        desktop::CONFIG());
}

inline void clear_road_config() {
    ::unsetenv("CUSTOM_LLM_API_KEY");
    ::unsetenv("ARK_API_KEY");
    ::unsetenv("APIZ_API_KEY");
    std::error_code ec;
    std::filesystem::remove(desktop::CONFIG(), ec);
}

}  // namespace job_fixtures
