#pragma once
// The launch-at-login service of the platform the program is built for.

#include "host/login/autostart_entry.hpp"
#include "host/login/launch_agent.hpp"

namespace host {

#ifdef __APPLE__
using LaunchAtLoginPlugin = LaunchAgentPlugin;
#else
using LaunchAtLoginPlugin = AutostartEntryPlugin;
#endif

}  // namespace host
