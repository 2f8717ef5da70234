#pragma once
// The script injected at document start into the top frame of every page: the command bridge,
// the global script API, the event listeners, the reserved `ipc` global and the drag region.

#include <string>
#include <string_view>

namespace host::bridge {

// `key` is the per-process secret every message carries; `with_global_api` adds __HOST_API__.
std::string bridge_script(std::string_view key, bool with_global_api);

}  // namespace host::bridge
