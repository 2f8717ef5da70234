#pragma once
// Start-up: assembles the application on the desktop host and enters its event loop for good.

namespace app {

[[noreturn]] void program_entry();
[[noreturn]] void run();

}  // namespace app
