#pragma once
// One provider setting as the model dialog would save it, for the catalogue
// and connection tests.
#include <string>
#include <utility>

#include "app/project/providers.h"

namespace test_support {

inline app::providers::ProviderConfig provider_setting(std::string label, std::string key, std::string base,
                                                       std::string id = "", std::string workflow = "") {
    app::providers::ProviderConfig c;
    c.provider = std::move(label);
    c.api_key = std::move(key);
    c.base_url = std::move(base);
    c.workflow_id = std::move(id);
    c.workflow_json = std::move(workflow);
    return c;
}

}  // namespace test_support
