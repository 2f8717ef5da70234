/*
 * The updater plugin's setup: it reads nothing from the application and succeeds.
 */
#include "host/updater/updater.hpp"

namespace host::updater {

Result<void> UpdaterPlugin::setup(App& app) {
  (void)app;
  return {};
}

}  // namespace host::updater
