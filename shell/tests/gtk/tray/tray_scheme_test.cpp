// The tray icon follows the desktop's colour scheme: its exported name ends in "-symbolic" (panels
// that recolour symbolic icons draw it in their own colour) and its pixels are light under a dark
// scheme and dark otherwise, at start and when the scheme changes while the app runs, on the
// panel and on the status icon that stands in without one. The schemes come from GTK's settings
// and from an appearance portal played by this test on the private session bus.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include "gtk/rendered_svg.hpp"
#include "host/gtk/tray/menu.hpp"
#include "host/gtk/tray/tray.hpp"
#include "loop_backend.hpp"
#include "shown_tray.hpp"
#include "template_tray.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Settings portal's part that tells the colour scheme, on a connection of its own.
class FakePortal {
 public:
  // `offers_read_one`: false plays a portal older than version 2, which offers only Read.
  // `hold_answers`: reads wait for answer_held() instead of being answered at once.
  FakePortal(bool offers_read_one, std::uint32_t scheme, bool hold_answers = false)
      : hold_answers_(hold_answers), scheme_(scheme) {
    std::string methods;
    for (const char* name : {"Read", "ReadOne"}) {
      if (std::string(name) == "ReadOne" && !offers_read_one) continue;
      methods += std::string("<method name='") + name +
                 "'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                 "<arg type='v' direction='out'/></method>";
    }
    std::string xml = "<node><interface name='org.freedesktop.portal.Settings'>" + methods +
                      "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
                      "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    connection_ =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    g_free(address);
    static const GDBusInterfaceVTable vtable{&FakePortal::on_call, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                                      info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 outcome = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &outcome);
      g_variant_unref(reply);
    }
    owned_ = outcome == 1;  // primary owner
  }

  ~FakePortal() {
    for (auto& [invocation, method] : held_)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed", "gone");
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  bool owned() const { return owned_; }
  int reads() const { return reads_.load(); }
  std::size_t held() const { return held_.size(); }

  // Answers the reads held so far with the scheme of now.
  void answer_held() {
    for (auto& [invocation, method] : held_) answer(invocation, method);
    held_.clear();
  }

  void change(std::uint32_t scheme) {
    scheme_ = scheme;
    announce(scheme);
  }

  // Signals a change to `scheme` without changing what reads are answered.
  void announce(std::uint32_t scheme) {
    // Another setting first: only the colour scheme may move the icon.
    g_dbus_connection_emit_signal(
        connection_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "accent-color", g_variant_new_uint32(1)), nullptr);
    g_dbus_connection_emit_signal(
        connection_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &space, &key);
    if (g_strcmp0(space, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                 "Requested setting not found");
      return;
    }
    ++self->reads_;
    if (self->hold_answers_) {
      self->held_.emplace_back(invocation, method);  // answered, and so released, later
      return;
    }
    self->answer(invocation, method);
  }

  void answer(GDBusMethodInvocation* invocation, const std::string& method) {
    GVariant* value = g_variant_new_uint32(scheme_);
    // Read answers the value wrapped once more than ReadOne does.
    if (method == "Read") value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));  // takes the invocation
  }

  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
  bool hold_answers_;
  std::uint32_t scheme_;
  std::atomic<int> reads_{0};
  std::vector<std::pair<GDBusMethodInvocation*, std::string>> held_;
};

constexpr std::uint32_t kNoPreference = 0, kPreferDark = 1, kPreferLight = 2;

class TrayScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = gtk_settings_get_default();
    g_object_get(settings_, "gtk-theme-name", &theme_, nullptr);
  }
  void TearDown() override {
    release_tray();
    g_object_set(settings_, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", theme_, nullptr);
    g_free(theme_);
  }

  // Gone from the bus and the system tray before the next tray with the same id comes.
  void release_tray() {
    tray_.reset();
    host::gtk::release_tray_icons();
    EXPECT_TRUE(tray_test::pump_until([] {
      return tray_test::shown_icon_file(tray_test::kIndicatorId).empty() && !tray_test::stand_in_pixels();
    })) << "the released tray is still shown";
  }

  void make_tray() {
    auto made = tray_test::make_template_tray(*loop_.app);
    ASSERT_TRUE(made.ok()) << made.error();
    tray_ = made.value();
  }

  // The icon file a panel would load now.
  fs::path icon() const { return tray_test::shown_icon_file(tray_test::kIndicatorId); }

  // Waits until the tray shows the icon for the scheme, then checks its name and pixels.
  void expect_icon_for(bool dark) {
    const std::string name = dark ? "quillet-tray-main-light-symbolic.svg" : "quillet-tray-main-dark-symbolic.svg";
    tray_test::pump_until([&] { return icon().filename() == name; }, 5s);
    EXPECT_EQ(icon().filename(), name);
    double ink = gtk_test::ink_luminance(gtk_test::render_svg_file(icon()));
    if (dark)
      EXPECT_GT(ink, 200) << "a dark scheme needs a light icon";
    else
      EXPECT_LT(ink, 55) << "a light scheme needs a dark icon";
  }

  void set_gtk(const char* property, gboolean value) { g_object_set(settings_, property, value, nullptr); }

  tray_test::LoopApp loop_ = tray_test::make_loop_app();
  GtkSettings* settings_ = nullptr;
  gchar* theme_ = nullptr;
  std::shared_ptr<host::TrayIcon> tray_;
};

TEST_F(TrayScheme, IconSuitsTheSchemeAtStart) {
  struct Case {
    const char* name;
    bool prefer_dark;
    const char* theme;                    // null: the default theme
    std::optional<std::uint32_t> portal;  // none: no portal on the bus
    bool dark;
  };
  const Case cases[] = {
      {"default theme, no portal", false, nullptr, std::nullopt, false},
      {"prefer-dark setting", true, nullptr, std::nullopt, true},
      {"a theme that draws light text on dark", false, "HighContrastInverse", std::nullopt, true},
      {"portal prefers dark", false, nullptr, kPreferDark, true},
      {"portal prefers light", false, nullptr, kPreferLight, false},
      {"portal without a preference", false, nullptr, kNoPreference, false},
      {"prefer-dark setting, portal without a preference", true, nullptr, kNoPreference, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_object_set(settings_, "gtk-application-prefer-dark-theme", c.prefer_dark, "gtk-theme-name",
                 c.theme != nullptr ? c.theme : theme_, nullptr);
    std::optional<FakePortal> portal;
    if (c.portal) {
      portal.emplace(true, *c.portal, true);
      ASSERT_TRUE(portal->owned());
    }
    make_tray();
    if (portal) {
      // The tray has subscribed to changes and asked; before the answer comes, the other scheme
      // is announced as a change and shown. The answer must then bring the icon back: an answer
      // that agreed with the start would not tell whether it was taken into account.
      ASSERT_TRUE(tray_test::pump_until([&] { return portal->held() > 0; }));
      const bool other_dark = !c.dark;
      portal->announce(other_dark ? kPreferDark : kPreferLight);
      expect_icon_for(other_dark || c.prefer_dark);
      portal->answer_held();
    }
    expect_icon_for(c.dark);
    release_tray();
  }
}

TEST_F(TrayScheme, OlderPortalWithOnlyReadIsUnderstood) {
  FakePortal portal(false, kPreferDark);
  ASSERT_TRUE(portal.owned());
  make_tray();
  expect_icon_for(true);
}

TEST_F(TrayScheme, IconFollowsGtkSettingsWhileRunning) {
  make_tray();
  expect_icon_for(false);
  set_gtk("gtk-application-prefer-dark-theme", TRUE);
  expect_icon_for(true);
  set_gtk("gtk-application-prefer-dark-theme", FALSE);
  expect_icon_for(false);
  g_object_set(settings_, "gtk-theme-name", "HighContrastInverse", nullptr);
  expect_icon_for(true);
}

TEST_F(TrayScheme, IconFollowsThePortalWhileRunning) {
  FakePortal portal(true, kNoPreference);
  ASSERT_TRUE(portal.owned());
  make_tray();
  ASSERT_TRUE(tray_test::pump_until([&] { return portal.reads() > 0; }));
  expect_icon_for(false);
  // Each change moves the icon away from the one shown before it.
  portal.change(kPreferDark);
  expect_icon_for(true);
  portal.change(kNoPreference);
  expect_icon_for(false);
  portal.change(kPreferDark);
  expect_icon_for(true);
  portal.change(kPreferLight);
  expect_icon_for(false);
}

TEST_F(TrayScheme, StandInStatusIconFollowsTheSchemeToo) {
  // No StatusNotifier watcher on this bus: a status icon stands in, showing the pixels as drawn.
  make_tray();
  ASSERT_TRUE(tray_test::pump_until([] { return tray_test::stand_in_pixels().has_value(); }));
  auto stand_in_pixels = [] { return tray_test::stand_in_pixels().value_or(host::Image{}); };
  auto stand_in_ink = [&] { return gtk_test::ink_luminance(stand_in_pixels()); };
  // The template's own shape at its own size, in one ink.
  auto expect_template_shape = [&](std::uint8_t ink) {
    const host::Image shown = stand_in_pixels();
    const host::Image shape = tray_test::template_image();
    ASSERT_EQ(shown.width, shape.width);
    ASSERT_EQ(shown.height, shape.height);
    for (std::size_t p = 0; p < shape.rgba.size(); p += 4) {
      EXPECT_EQ(shown.rgba[p + 3], shape.rgba[p + 3]) << "pixel " << p / 4;
      if (shape.rgba[p + 3] != 0) {
        EXPECT_EQ((std::vector<std::uint8_t>(&shown.rgba[p], &shown.rgba[p + 3])),
                  (std::vector<std::uint8_t>{ink, ink, ink}))
            << "pixel " << p / 4;
      }
    }
  };
  EXPECT_LT(stand_in_ink(), 55);
  expect_template_shape(0);
  set_gtk("gtk-application-prefer-dark-theme", TRUE);
  EXPECT_TRUE(tray_test::pump_until([&] { return stand_in_ink() > 200; })) << stand_in_ink();
  expect_template_shape(0xff);
}

}  // namespace
