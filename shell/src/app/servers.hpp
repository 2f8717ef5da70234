#pragma once
// The three backend servers, compared as exact text (no case folding, no trailing-slash games).

#include <string_view>

#include "context/build_config.hpp"

namespace app {

inline constexpr std::string_view kProductionServerUrl = build_config::kProductionServerUrl;
inline constexpr std::string_view kStagingServerUrl = build_config::kStagingServerUrl;
inline constexpr std::string_view kLocalServerUrl = build_config::kLocalServerUrl;

}  // namespace app
