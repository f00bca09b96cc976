#pragma once
// The check of what a provider setting from the catalogue still lacks, and its
// connection test: they read workflow files and addresses the way the service
// clients do and drive those clients, so they sit above them rather than
// beside the records.
#include <string>
#include <vector>

#include "app/project/providers.h"

namespace app::provider_checks {

// Problems of a setting, in a fixed order; empty when usable.
std::vector<std::string> validate_config(const providers::ProviderConfig& config);

// One live request (two when the address must be looked up); a Chinese
// success text, or an error carrying the reason.
std::string test_provider(const providers::ProviderConfig& config);

}  // namespace app::provider_checks
