/*
 * Defines the two suite-wide pointers that the fixture shares across its tests.
 */
#include "integration/updater/updater_fixture.hpp"

namespace updater_test {

UpdateServer* UpdaterTest::server_ = nullptr;
TestKey* UpdaterTest::key_ = nullptr;

}  // namespace updater_test
