/*
 * Turns the update endpoint's JSON body into a Manifest and picks this machine's package from it.
 * parse_manifest reads the version (from "version", else "name"), the notes, an optional RFC 3339
 * pub_date, and then either the "platforms" map, checking each entry with parse_entry, or the flat
 * top-level url and signature. member treats a null value as absent throughout. choose_package
 * then returns the flat pair under the first target key, or walks kTargetKeys in order through the
 * map. Errors name the offending field, and the parsed JSON is kept in raw only once every check
 * has passed.
 */
#include "host/updater/manifest.hpp"

#include "host/updater/http_client.hpp"
#include "host/updater/rfc3339.hpp"

namespace host::updater {
namespace {

using util::Json;

// Builds a message such as "invalid type for `notes`: <type>, expected a string", with the type
// described by util::json_type_description.
util::Error invalid_type(std::string_view field, const Json& value, std::string_view expected) {
  return util::fail("invalid type for `" + std::string(field) + "`: " + util::json_type_description(value) +
                    ", expected " + std::string(expected));
}

util::Error missing_field(std::string_view field) { return util::fail("missing field `" + std::string(field) + "`"); }

// A member that is absent or null counts as not given.
const Json* member(const Json& object, std::string_view key) {
  // The key is copied into a std::string for the lookup. The returned pointer points into
  // `object`, so it is usable only while that object lives.
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Has three outcomes: an empty optional when the member is absent or null, an error when it is
// present but not a string, and the text otherwise.
util::Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) return invalid_type(key, *value, "a string");
  return std::optional<std::string>(value->get<std::string>());
}

util::Result<std::optional<std::string>> optional_url(const Json& object, std::string_view key) {
  auto url = optional_string(object, key);
  // Errors and absent values pass through unchanged; only a present string goes on to the
  // absolute-URL check. Https is not required here.
  if (!url || !url.value()) return url;
  if (auto absolute = check_absolute_url(*url.value()); !absolute)
    return util::fail("invalid value for `" + std::string(key) + "`: " + absolute.error());
  return url;
}

// Each entry must be a map with both url and signature. Errors get the entry's path appended, e.g.
// "missing field `url` in `platforms.<target>`".
util::Result<PlatformEntry> parse_entry(const std::string& target, const Json& value) {
  std::string where = "platforms." + target;
  if (!value.is_object()) return invalid_type(where, value, "a map");
  auto url = optional_url(value, "url");
  if (!url) return util::fail(url.error() + " in `" + where + "`");
  if (!url.value()) return util::fail("missing field `url` in `" + where + "`");
  auto signature = optional_string(value, "signature");
  if (!signature) return util::fail(signature.error() + " in `" + where + "`");
  if (!signature.value()) return util::fail("missing field `signature` in `" + where + "`");
  return PlatformEntry{*url.value(), *signature.value()};
}

}  // namespace

util::Result<Manifest> parse_manifest(std::string_view body) {
  auto parsed = util::parse_json(body);
  if (!parsed) return util::fail(parsed.error());
  const Json& json = parsed.value();
  if (!json.is_object())
    return util::fail("invalid type: " + util::json_type_description(json) + ", expected the update manifest map");

  Manifest manifest;
  // "version" wins when it is present and non-null; otherwise "name" is read. When both are
  // absent, the error still names "version".
  const char* version_key = member(json, "version") ? "version" : "name";
  const Json* version = member(json, version_key);
  if (!version) return missing_field("version");
  if (!version->is_string()) return invalid_type(version_key, *version, "a semantic version string");
  std::string_view text = version->get_ref<const std::string&>();
  while (text.starts_with('v')) text.remove_prefix(1);
  // Every leading 'v' is stripped first, so "vv1.2.0" parses as 1.2.0. version_text is rendered
  // again from the parsed value, not copied from the body.
  auto semver = context::parse_version(text);
  if (!semver)
    return util::fail("invalid value for `" + std::string(version_key) + "`: " + version->dump() +
                      " is not a semantic version");
  manifest.version = *semver;
  manifest.version_text = semver->to_string();

  auto notes = optional_string(json, "notes");
  if (!notes) return util::fail(notes.error());
  // Absent or null notes become an empty string.
  manifest.notes = notes.value().value_or("");

  auto pub_date = optional_string(json, "pub_date");
  if (!pub_date) return util::fail(pub_date.error());
  if (pub_date.value()) {
    // The date is stored only after it passes the RFC 3339 check; an absent date leaves the
    // optional empty.
    if (auto valid = check_rfc3339(*pub_date.value()); !valid)
      return util::fail("invalid value for `pub_date`: " + valid.error());
    manifest.pub_date = *pub_date.value();
  }

  // A present "platforms" member takes precedence, and the top-level url and signature are then
  // never read.
  if (const Json* platforms = member(json, "platforms")) {
    if (!platforms->is_object()) return invalid_type("platforms", *platforms, "a map");
    std::map<std::string, PlatformEntry> entries;
    // One bad entry fails the whole manifest, even when another target's entry is complete.
    for (const auto& [target, value] : platforms->items()) {
      auto entry = parse_entry(target, value);
      if (!entry) return util::fail(entry.error());
      entries.emplace(target, std::move(entry.value()));
    }
    manifest.platforms = std::move(entries);
  } else {
    // In the flat form, url and signature may both be absent here; choose_package is where their
    // absence becomes an error.
    auto url = optional_url(json, "url");
    if (!url) return util::fail(url.error());
    manifest.url = url.value();
    auto signature = optional_string(json, "signature");
    if (!signature) return util::fail(signature.error());
    manifest.signature = signature.value();
  }
  // The JSON is moved into raw only after the last read through `json`, which refers to the same
  // value.
  manifest.raw = std::move(parsed.value());
  return manifest;
}

util::Result<PackageChoice> choose_package(const Manifest& manifest) {
  // The flat form has a single package, which is reported under the first target key.
  if (!manifest.platforms) {
    if (!manifest.url) return util::fail("the `url` field was not set on the updater response");
    if (!manifest.signature) return util::fail("the `signature` field was not set on the updater response");
    return PackageChoice{std::string(kTargetKeys[0]), PlatformEntry{*manifest.url, *manifest.signature}};
  }
  // The first key present wins. Its entry always has both fields, because parse_entry required
  // them.
  for (std::string_view key : kTargetKeys) {
    auto it = manifest.platforms->find(std::string(key));
    if (it != manifest.platforms->end()) return PackageChoice{std::string(key), it->second};
  }
  return util::fail(no_platform_message());
}

// Quotes every target key and joins them with ", ", e.g. keys a and b give ["a", "b"].
std::string no_platform_message() {
  std::string list = "[";
  for (std::size_t i = 0; i < kTargetKeys.size(); ++i) {
    if (i > 0) list += ", ";
    list += "\"" + std::string(kTargetKeys[i]) + "\"";
  }
  list += "]";
  return "None of the fallback platforms `" + list + "` were found in the response `platforms` object";
}

}  // namespace host::updater
