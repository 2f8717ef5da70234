// Tray images and the tray icon: decoding, the private icon file, the stand-in status icon and
// the route of menu clicks to the tray's handler.

#include "host/gtk/tray/tray.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "gtk/rendered_svg.hpp"
#include "host/gtk/tray/menu.hpp"
#include "host/gtk/tray/menu_events.hpp"
#include "host/gtk/tray/tray_icon_folder.hpp"
#include "host/gtk/tray/tray_image.hpp"
#include "loop_backend.hpp"
#include "shown_tray.hpp"
#include "template_tray.hpp"

namespace {

namespace fs = std::filesystem;
using host::Image;

// A 3 by 2 image with distinct pixels, some of them translucent.
Image sample_image() {
  // Pixel i gets red i*40, green 0, blue 7 and alpha 255 - i*50, so the alphas run 255, 205, 155,
  // 105, 55, 5 and the six pixels fill the 24 bytes a 3 by 2 image needs.
  Image image;
  image.width = 3;
  image.height = 2;
  for (std::uint8_t i = 0; i < 6; ++i)
    image.rgba.insert(image.rgba.end(), {std::uint8_t(i * 40), 0, 7, std::uint8_t(255 - i * 50)});
  return image;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pixels are compared byte for byte, so translucent ones must keep their colour exactly: pixel
// 5 has red 200 at alpha 5, which premultiplied storage would round to about 4 and give back as
// about 204.
TEST(TrayImage, PngRoundTripKeepsEveryPixel) {
  Image original = sample_image();
  auto png = host::gtk::encode_png(original);
  ASSERT_TRUE(png.ok()) << png.error();
  auto decoded = host::gtk::image_from_png(png.value());
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, original.width);
  EXPECT_EQ(decoded->height, original.height);
  EXPECT_EQ(decoded->rgba, original.rgba);
}

// Each broken input must fail, and its error text must name PNG; the truncated case keeps the
// first half of a valid encoding.
TEST(TrayImage, BrokenPngIsAnError) {
  auto png = host::gtk::encode_png(sample_image());
  ASSERT_TRUE(png.ok());
  const std::vector<std::uint8_t>& whole = png.value();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"not an image", {'h', 'e', 'l', 'l', 'o'}},
      {"truncated", std::vector<std::uint8_t>(whole.begin(), whole.begin() + long(whole.size() / 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = host::gtk::image_from_png(c.bytes);
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error().find("PNG"), std::string::npos) << decoded.error();
  }
}

TEST(TrayImage, PackingHonoursRowPaddingAndMissingAlpha) {
  // Two rows of two RGB pixels, each row padded to 8 bytes; the last row unpadded.
  const std::vector<std::uint8_t> rgb = {1, 2, 3, 4, 5, 6, 0xee, 0xee, 7, 8, 9, 10, 11, 12};
  // Width 2, height 2, stride 8, 3 channels: row 0 is bytes 0 to 5 with the two 0xee padding bytes
  // skipped, and row 1 starts at byte 8; the last row needs only 2 * 3 bytes, so 14 bytes are
  // enough where two full strides would be 16; each missing alpha becomes 255.
  auto packed = host::gtk::pack_rgba(rgb, 2, 2, 8, 3);
  ASSERT_TRUE(packed.ok()) << packed.error();
  EXPECT_EQ(packed->rgba, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}));

  struct Case {
    const char* name;
    std::size_t bytes;
    std::uint32_t width, height;
    std::size_t stride;
    int channels;
  };
  // Each case changes one thing from the good call: 13 bytes is one short of 8 + 6, a stride of 5
  // is below 2 * 3 bytes, a width of 0 leaves no pixels, and 2 channels is refused; the buffer is
  // cut with first(bytes).
  const Case bad[] = {
      {"short buffer", 13, 2, 2, 8, 3},
      {"stride shorter than a row", 14, 2, 2, 5, 3},
      {"no pixels", 14, 0, 2, 8, 3},
      {"two channels", 14, 2, 2, 8, 2},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(host::gtk::pack_rgba(std::span(rgb).first(c.bytes), c.width, c.height, c.stride, c.channels).ok());
  }
}

TEST(TrayImage, PixbufHoldsItsOwnCopyOfThePixels) {
  auto image = std::make_unique<Image>(sample_image());
  GdkPixbuf* pixbuf = host::gtk::new_pixbuf(*image);
  ASSERT_NE(pixbuf, nullptr);
  // The source image is freed before the pixbuf is read, so the matching pixels show that the
  // pixbuf holds its own copy rather than pointing into the vector.
  image.reset();
  Image held = gtk_test::image_of_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  EXPECT_EQ(held.width, sample_image().width);
  EXPECT_EQ(held.height, sample_image().height);
  EXPECT_EQ(held.rgba, sample_image().rgba);
}

TEST(TrayImage, ImagesWhoseDataDoesNotMatchTheirSizeAreRefused) {
  Image empty;
  Image short_data = sample_image();
  short_data.rgba.pop_back();
  // An empty image and one whose data is one byte short must both be refused by the check and by
  // the encoder.
  for (const Image& image : {empty, short_data}) {
    EXPECT_FALSE(host::gtk::check_image(image).ok());
    EXPECT_FALSE(host::gtk::encode_png(image).ok());
  }
  EXPECT_TRUE(host::gtk::check_image(sample_image()).ok());
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tray-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so pattern holds the created directory's
    // real name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // One test leaves the directory read-only; without restoring write permission its entries
    // could not be removed.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

using TrayIconFolder = TempDir;

TEST_F(TrayIconFolder, IconsLiveInAPrivateFolderUntilReleased) {
  const std::vector<std::uint8_t> light = {1, 2, 3};
  const std::vector<std::uint8_t> dark = {4, 5};
  fs::path folder;
  {
    auto made = host::gtk::TrayIconFolder::create(dir_);
    ASSERT_TRUE(made.ok()) << made.error();
    folder = made->folder();
    // The folder is made inside the given place and readable only by its owner (mode 0700); add
    // writes the bytes to name.svg.
    EXPECT_EQ(folder.parent_path(), dir_);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(made->add("tray-light", light).ok());
    ASSERT_TRUE(made->add("tray-dark", dark).ok());
    EXPECT_EQ(made->file("tray-light"), folder / "tray-light.svg");
    EXPECT_EQ(read_file(folder / "tray-light.svg"), light);
    EXPECT_EQ(read_file(folder / "tray-dark.svg"), dark);
    // Moving the folder hands over its removal.
    host::gtk::TrayIconFolder moved(std::move(made).value());
    EXPECT_TRUE(fs::exists(folder / "tray-dark.svg"));
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(TrayIconFolder, RefusesBadNamesAndUnwritablePlaces) {
  const std::vector<std::uint8_t> svg = {1};
  {
    auto made = host::gtk::TrayIconFolder::create(dir_);
    ASSERT_TRUE(made.ok()) << made.error();
    // Empty names, names with a slash or "..", and names starting with a dot are refused, and none
    // of them leaves a file behind.
    for (const char* name : {"", "../escape", "a/b", ".hidden"}) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(made->add(name, svg).ok());
    }
    EXPECT_TRUE(fs::is_empty(made->folder()));
  }
  EXPECT_FALSE(host::gtk::TrayIconFolder::create(dir_ / "missing").ok());
  // The read-only case is skipped for root, which permission bits do not stop.
  if (::geteuid() != 0) {  // root writes anywhere
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(host::gtk::TrayIconFolder::create(dir_).ok());
  }
  // Nothing is left in dir_: the folder that was made is removed at scope end and the failed
  // creates leave nothing.
  EXPECT_TRUE(fs::is_empty(dir_));
}

class TrayIconTest : public ::testing::Test {
 protected:
  void TearDown() override {
    host::gtk::release_tray_icons();
    // Gone from the bus and the system tray before the next test makes a tray with the same id.
    EXPECT_TRUE(tray_test::pump_until([] {
      return tray_test::shown_icon_file(tray_test::kIndicatorId).empty() && !tray_test::stand_in_pixels();
    })) << "the released tray is still shown";
  }

  // Builds a spec with a "status" and an "open" item; the handler checks that it gets the loop's
  // app and records each event id in order.
  host::TrayIconSpec spec_with_menu() {
    auto open = host::gtk::make_item(*loop_.app, "open", "Open setup…", true);
    auto status = host::gtk::make_item(*loop_.app, "status", "Quillet: starting…", false);
    open_ = open.value();
    auto menu = host::gtk::make_menu(*loop_.app, {status.value(), open.value()});
    EXPECT_TRUE(menu.ok());
    host::TrayIconSpec spec;
    spec.id = "main";
    spec.icon = sample_image();
    spec.icon_is_template = true;
    spec.menu = menu.value();
    spec.on_menu_event = [this](host::App& app, const host::MenuEvent& event) {
      EXPECT_EQ(&app, loop_.app.get());
      received_.push_back(event.id);
    };
    return spec;
  }

  tray_test::LoopApp loop_ = tray_test::make_loop_app();
  std::vector<std::string> received_;
  host::MenuItemPtr open_;  // outlives the trays, as the status thread's handles do
};

TEST_F(TrayIconTest, MenuClicksReachTheTrayHandler) {
  auto tray = host::gtk::make_tray_icon(*loop_.app, spec_with_menu());
  ASSERT_TRUE(tray.ok()) << tray.error();
  EXPECT_EQ(tray.value()->id(), "main");
  // Activating "status" succeeds but reaches no handler; only "open" appears in received_.
  ASSERT_TRUE(host::gtk::activate_menu_item("status").ok());
  ASSERT_TRUE(host::gtk::activate_menu_item("open").ok());
  EXPECT_EQ(received_, std::vector<std::string>{"open"});
}

TEST_F(TrayIconTest, IconFileHoldsTheImageUntilTheTrayIsReleased) {
  auto tray = host::gtk::make_tray_icon(*loop_.app, spec_with_menu());
  ASSERT_TRUE(tray.ok()) << tray.error();
  // The file a panel would load, as the indicator tells it once it is on the bus.
  fs::path file;
  // The file name is assigned inside the lambda, so the loop ends holding the path that was first
  // seen non-empty.
  ASSERT_TRUE(
      tray_test::pump_until([&] { return !(file = tray_test::shown_icon_file(tray_test::kIndicatorId)).empty(); }));
  // A template image: its shape, in one ink.
  Image drawn = gtk_test::render_svg_file(file);
  Image original = sample_image();
  ASSERT_EQ(drawn.rgba.size(), original.rgba.size());
  // Only alpha is compared, from byte 3 every 4 bytes, to within 1, since a template image is
  // drawn in one ink rather than its own colours.
  for (std::size_t p = 3; p < original.rgba.size(); p += 4) EXPECT_NEAR(drawn.rgba[p], original.rgba[p], 1) << p;
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The host keeps the tray after the caller lets go; releasing the host's trays removes it.
  tray.value().reset();
  EXPECT_TRUE(fs::exists(file));
  host::gtk::release_tray_icons();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.parent_path()));
  // Its handler is gone with it, while the item held elsewhere still works.
  ASSERT_TRUE(host::gtk::activate_menu_item("open").ok());
  EXPECT_TRUE(received_.empty());
}

TEST_F(TrayIconTest, WithoutAPanelAStatusIconStandsIn) {
  // The test runs on a private session bus where no StatusNotifier watcher is registered.
  auto tray = host::gtk::make_tray_icon(*loop_.app, spec_with_menu());
  ASSERT_TRUE(tray.ok()) << tray.error();
  // Its window in the system tray shows the icon at its own size.
  ASSERT_TRUE(tray_test::pump_until([] { return tray_test::stand_in_pixels().has_value(); }));
  host::Image shown = tray_test::stand_in_pixels().value();
  EXPECT_EQ(shown.width, sample_image().width);
  EXPECT_EQ(shown.height, sample_image().height);
  // Released, the stand-in goes with the tray.
  tray.value().reset();
  host::gtk::release_tray_icons();
  EXPECT_TRUE(tray_test::pump_until([] { return !tray_test::stand_in_pixels(); }));
}

TEST_F(TrayIconTest, BadImagesAndForeignMenusAreRefused) {
  host::TrayIconSpec no_image = spec_with_menu();
  no_image.icon = Image{};
  // An icon with no pixels makes make_tray_icon fail.
  EXPECT_FALSE(host::gtk::make_tray_icon(*loop_.app, no_image).ok());

  // A menu that implements host::Menu but was not made by make_menu is refused as foreign.
  struct OtherMenu : host::Menu {
    const std::string& id() const override { return id_; }
    std::vector<host::MenuItemPtr> items() const override { return {}; }
    std::string id_ = "other";
  };
  host::TrayIconSpec foreign = spec_with_menu();
  foreign.menu = std::make_shared<OtherMenu>();
  EXPECT_FALSE(host::gtk::make_tray_icon(*loop_.app, foreign).ok());
}

}  // namespace
