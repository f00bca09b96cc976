#pragma once
// The connection test of one provider setting from the catalogue: it drives
// the service clients, so it sits above them rather than beside the records.
#include <string>

#include "app/project/providers.h"

namespace app::provider_checks {

// One live request (two when the address must be looked up); a Chinese
// success text, or an error carrying the reason.
std::string test_provider(const providers::ProviderConfig& config);

}  // namespace app::provider_checks
