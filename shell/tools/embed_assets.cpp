// Build-time asset embedder: turns the front-end folder and the two icons into one C++ source
// that the context library compiles, so the running program never reads them from disk.
//
// embed_assets --ui-dir DIR --production-url URL --tray-icon PNG --window-icon PNG
//              --out-source FILE --out-ui-dir DIR
//
// Every file of DIR is stored Brotli-compressed under "/" + its relative path. The page's
// production-host placeholder is replaced first, and the substituted files are also written to
// --out-ui-dir so tests and browser checks see exactly what the program serves.

#include <brotli/encode.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Replaced only in .html, .htm, .js and .css files, and the extension test is case-sensitive, so a
// file named page.HTML keeps the placeholder.
constexpr std::string_view kHostPlaceholder = "@@PRODUCTION_HOST@@";
// Quality 11 is Brotli's highest setting, so every asset compresses as tightly as the encoder
// allows.
constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindowBits = 22;
constexpr std::uint32_t kTrayIconSize = 44;
constexpr std::uint32_t kWindowIconSize = 32;

using Bytes = std::vector<std::uint8_t>;

// Every field is required; parse_options fills them all or fails.
struct Options {
  fs::path ui_dir;
  std::string production_url;
  fs::path tray_icon;
  fs::path window_icon;
  fs::path out_source;
  fs::path out_ui_dir;
};

[[noreturn]] void die(const std::string& message) { throw std::runtime_error(message); }

// Arguments are read strictly as flag/value pairs, so a lone trailing flag fails. A repeated flag
// keeps its last value.
Options parse_options(int argc, char** argv) {
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (i + 1 >= argc) die("missing value after " + flag);
    values[flag] = argv[i + 1];
  }
  // Each required flag is erased once it is taken, so whatever stays in the map afterwards was not
  // recognised. An empty value counts as missing.
  auto take = [&](const std::string& flag) {
    auto it = values.find(flag);
    if (it == values.end() || it->second.empty()) die("missing option " + flag);
    std::string value = it->second;
    values.erase(it);
    return value;
  };
  // The flags are taken in the order of Options' fields. A braced initializer evaluates left to
  // right, so when several flags are missing, "--ui-dir" is the one reported first.
  Options o{take("--ui-dir"),      take("--production-url"), take("--tray-icon"),
            take("--window-icon"), take("--out-source"),     take("--out-ui-dir")};
  // Only the alphabetically first unknown flag is named.
  if (!values.empty()) die("unknown option " + values.begin()->first);
  return o;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  // Reads the whole file as raw bytes, with no newline translation.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates any missing parent folders first.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // Written beside and renamed, so an interrupted build never leaves a half file that looks current.
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + temp.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) die("cannot write " + temp.string());
  }
  // A rename replaces an existing file at path in one step.
  fs::rename(temp, path);
}

// "https://bridge.corvella.com" -> "bridge.corvella.com". The name lands inside the page's
// script, so anything beyond a plain DNS name is refused rather than escaped.
std::string host_of_url(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) die("production server URL has no scheme: " + std::string(url));
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/:?#"));
  bool plain = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  if (!plain) die("production server URL has no plain host name: " + std::string(url));
  return std::string(host);
}

bool is_text_asset(const fs::path& relative) {
  std::string ext = relative.extension().string();
  return ext == ".html" || ext == ".htm" || ext == ".js" || ext == ".css";
}

// The next search starts after the inserted text, so a replacement that itself contains the
// placeholder is not expanded again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

Bytes brotli_compress(std::string_view input) {
  // The buffer is sized by the encoder's worst-case bound, so one-shot compression cannot run out
  // of room. When that bound comes back as 0, a fallback of input size plus 1024 is used.
  Bytes out(BrotliEncoderMaxCompressedSize(input.size()));
  if (out.empty()) out.resize(input.size() + 1024);
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const std::uint8_t*>(input.data()), &out_size, out.data()))
    die("brotli compression failed");
  // Shrinks the buffer to the bytes the encoder actually wrote.
  out.resize(out_size);
  return out;
}

struct RgbaPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;
};

RgbaPixels decode_png(const fs::path& path) {
  Bytes file = read_file(path);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) die(path.string() + ": " + image.message);
  // The format must be set before PNG_IMAGE_SIZE is read, so the buffer holds 4 bytes per pixel.
  // For a 32x32 icon that is 4096 bytes, whatever the file's own colour type.
  image.format = PNG_FORMAT_RGBA;
  RgbaPixels out{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    die(path.string() + ": " + message);
  }
  return out;
}

// A template icon only works when the shape is in alpha alone; catching a coloured or resized
// export here is cheaper than noticing a blank menu-bar icon later.
void check_tray_icon(const fs::path& path) {
  // Pixels arrive as RGBA, 4 bytes each, row after row.
  RgbaPixels icon = decode_png(path);
  if (icon.width != kTrayIconSize || icon.height != kTrayIconSize)
    die(path.string() + ": tray icon must be 44x44, is " + std::to_string(icon.width) + "x" +
        std::to_string(icon.height));
  bool any_visible = false;
  // Colour is checked even where alpha is 0. A pixel of (255,255,255,0) is invisible but still
  // makes the build fail.
  for (std::size_t i = 0; i < icon.pixels.size(); i += 4) {
    if (icon.pixels[i] || icon.pixels[i + 1] || icon.pixels[i + 2])
      die(path.string() + ": tray icon has a non-black pixel; the shape belongs in alpha only");
    any_visible = any_visible || icon.pixels[i + 3] != 0;
  }
  if (!any_visible) die(path.string() + ": tray icon is fully transparent");
}

// Decoded to raw RGBA here because the generated source embeds these pixels, not the PNG file.
RgbaPixels window_icon_pixels(const fs::path& path) {
  RgbaPixels icon = decode_png(path);
  if (icon.width != kWindowIconSize || icon.height != kWindowIconSize)
    die(path.string() + ": window icon must be 32x32, is " + std::to_string(icon.width) + "x" +
        std::to_string(icon.height));
  return icon;
}

// key is the served path, such as "/index.html". stored holds the Brotli output of the substituted
// content.
struct Asset {
  std::string key;
  Bytes stored;
};

std::vector<Asset> collect_assets(const Options& o, const std::string& production_host) {
  if (!fs::is_directory(o.ui_dir)) die("front-end folder " + o.ui_dir.string() + " does not exist");
  if (!fs::is_regular_file(o.ui_dir / "index.html"))
    die((o.ui_dir / "index.html").string() + " is missing: the setup page must exist to build the program");
  std::vector<fs::path> files;
  // Only regular files are collected. Keys are paths relative to ui_dir.
  for (const auto& entry : fs::recursive_directory_iterator(o.ui_dir))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), o.ui_dir));
  // Sorting makes kAsset numbering and the kAssets table follow path order, so an unchanged folder
  // yields the same generated source.
  std::sort(files.begin(), files.end());

  std::vector<Asset> assets;
  for (const fs::path& relative : files) {
    Bytes raw = read_file(o.ui_dir / relative);
    std::string content(raw.begin(), raw.end());
    if (is_text_asset(relative)) content = replace_all(std::move(content), kHostPlaceholder, production_host);
    // The uncompressed, substituted text is what gets mirrored, not the Brotli bytes.
    write_file(o.out_ui_dir / relative, content);
    // generic_string gives forward slashes, so keys look the same on every platform.
    assets.push_back({"/" + relative.generic_string(), brotli_compress(content)});
  }
  return assets;
}

void emit_bytes(std::ostringstream& out, std::string_view name, const Bytes& bytes) {
  out << "constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Starts a new line every 24 bytes to keep the generated file readable.
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  out << "\n};\n\n";
}

// Keys come from file names; escape them so any name yields a valid literal.
std::string cpp_string_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      // Octal escapes end after at most three digits, so a digit that follows cannot be absorbed
      // into the escape the way it would be after a hex escape. A newline byte becomes \012.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string generate_source(const std::vector<Asset>& assets, const Bytes& tray_png, const RgbaPixels& window_icon) {
  std::ostringstream out;
  out << "// Generated by embed_assets at build time; edits are overwritten.\n"
         "#include <array>\n#include <cstdint>\n#include <span>\n\n"
         "#include \"context/embedded_data.hpp\"\n\n"
         "namespace context::embedded {\nnamespace {\n\n";
  // The names kAsset0, kAsset1 and so on follow the sorted asset order, and the kAssets table
  // below refers back to them by the same index.
  for (std::size_t i = 0; i < assets.size(); ++i) emit_bytes(out, "kAsset" + std::to_string(i), assets[i].stored);
  emit_bytes(out, "kTrayIconPng", tray_png);
  emit_bytes(out, "kWindowIconRgba", window_icon.pixels);
  // The array size is written out, so the table always has exactly one entry per collected file.
  out << "constexpr std::array<StoredAsset, " << assets.size() << "> kAssets{{\n";
  for (std::size_t i = 0; i < assets.size(); ++i)
    out << "    {" << cpp_string_literal(assets[i].key) << ", kAsset" << i << "},\n";
  out << "}};\n\n}  // namespace\n\n"
         "std::span<const StoredAsset> stored_assets() { return kAssets; }\n"
         "std::span<const std::uint8_t> tray_icon_png() { return kTrayIconPng; }\n"
         "std::span<const std::uint8_t> window_icon_rgba() { return kWindowIconRgba; }\n\n"
         "}  // namespace context::embedded\n";
  return out.str();
}

void run(const Options& o) {
  std::string host = host_of_url(o.production_url);
  // Every input is checked before anything is written.
  check_tray_icon(o.tray_icon);
  RgbaPixels window_icon = window_icon_pixels(o.window_icon);
  std::vector<Asset> assets = collect_assets(o, host);
  // The tray icon is embedded as its original PNG bytes, re-read from disk after validation, while
  // the window icon is embedded as decoded pixels.
  write_file(o.out_source, generate_source(assets, read_file(o.tray_icon), window_icon));
}

}  // namespace

int main(int argc, char** argv) {
  // Every failure in the tool is raised through die or a library exception, so this single handler
  // turns any of them into a message and exit status 1.
  try {
    run(parse_options(argc, argv));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << '\n';
    return 1;
  }
}
