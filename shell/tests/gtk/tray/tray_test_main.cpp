#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  // Indicators released at once cancel their set-up of the shared session bus connection, which
  // leaves it unusable for the rest of the process; made here first, it is set up for good.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  int failed = RUN_ALL_TESTS();
  if (bus != nullptr) g_object_unref(bus);
  return failed;
}
