#pragma once
// What shows an unpacking that escapes its folder, inside a file-system sandbox
// (file_system_sandbox.hpp): the sandbox's root holds the folder to unpack into and empty
// stand-ins for the machine's own top folders, one of them with a stand-in for a file of the
// machine. A link to "/etc" or "../../usr" then leads somewhere, as it would on the machine, and
// whatever lands outside the folder, changes a stand-in or links to the file is found.
//
// All calls run inside the sandbox.

#include <filesystem>
#include <string>
#include <vector>

namespace fuzz::escape_witness {

// Lays out the sandbox's root: `folder` (empty) and a stand-in for each of `machine_folders`
// (absolute paths of the real root's folders, named before entering).
void prepare(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& machine_folders);

// Empties `folder` for the next unpacking. Anything else changed has already failed a check.
void reset(const std::filesystem::path& folder);

// One line for each entry outside `folder` that was not laid out, each stand-in that changed
// (content, mode, time, links) and, with `links_must_stay_inside`, each link in `folder` that
// leads outside it, resolved name by name as the kernel would (a link that leads nowhere, through
// a name too long to exist or a loop, leads nowhere harmful); empty when there is none.
std::string faults(const std::filesystem::path& folder, bool links_must_stay_inside);

}  // namespace fuzz::escape_witness
