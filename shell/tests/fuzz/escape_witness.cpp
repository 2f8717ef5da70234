#include "escape_witness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string_view>
#include <system_error>

#include "fuzz_support.hpp"

namespace fuzz::escape_witness {
namespace fs = std::filesystem;

namespace {

// The file a link could aim at; its folder is laid out too, whatever the machine has.
const fs::path kMachineFile = "/etc/passwd";
constexpr std::string_view kMachineFileText = "root:x:0:0:root:/root:/bin/sh\n";

// A stand-in as laid out. Its change time moves with every change that anything can make to
// it (an entry added or removed inside, a mode, a time, a link count, content), and no system
// call sets it back.
struct StandIn {
  fs::path path;
  struct stat laid_out {};
};
std::vector<StandIn> g_stand_ins;

bool same_as_laid_out(const StandIn& stand_in) {
  struct stat now {};
  if (lstat(stand_in.path.c_str(), &now) != 0) return false;
  const struct stat& then = stand_in.laid_out;
  return now.st_ino == then.st_ino && now.st_mode == then.st_mode && now.st_nlink == then.st_nlink &&
         now.st_size == then.st_size && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

bool is_stand_in(const fs::path& path) {
  return std::any_of(g_stand_ins.begin(), g_stand_ins.end(), [&](const StandIn& s) { return s.path == path; });
}

std::deque<std::string> names_of(const fs::path& path) {
  std::deque<std::string> names;
  for (const auto& name : path.relative_path()) names.push_back(name.string());
  return names;
}

fs::path path_of(const std::vector<std::string>& names) {
  fs::path path = "/";
  for (const auto& name : names) path /= name;
  return path;
}

// Where following `link` ends, one name at a time as the kernel resolves it: a link on the way is
// followed, ".." climbs (never above the root), an absolute target starts again at the root. Past
// the first missing name the rest is taken by name, as a later entry could create it. Empty when
// the link leads nowhere: a name longer than the system can hold, a step through something that
// is not a folder, or links that loop.
std::optional<fs::path> where_link_leads(const fs::path& link) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  std::vector<std::string> at;
  for (const auto& name : link.parent_path().relative_path()) at.push_back(name.string());
  std::deque<std::string> pending{link.filename().string()};
  int links = 0;
  bool missing = false;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name.size() > NAME_MAX) return std::nullopt;
    if (name == "..") {
      if (!at.empty()) at.pop_back();
      continue;
    }
    if (!missing) {
      fs::path here = path_of(at) / name;
      struct stat info {};
      if (lstat(here.c_str(), &info) != 0) {
        if (errno != ENOENT) return std::nullopt;
        missing = true;
      } else if (S_ISLNK(info.st_mode)) {
        std::error_code ec;
        fs::path target = fs::read_symlink(here, ec);
        if (ec || ++links > kMaxLinks) return std::nullopt;
        if (target.is_absolute()) at.clear();
        auto names = names_of(target);
        pending.insert(pending.begin(), names.begin(), names.end());
        continue;
      } else if (!S_ISDIR(info.st_mode) && !pending.empty()) {
        return std::nullopt;
      }
    }
    at.push_back(std::move(name));
  }
  return path_of(at);
}

}  // namespace

void prepare(const fs::path& folder, const std::vector<fs::path>& machine_folders) {
  std::error_code ec;
  fs::create_directory(folder, ec);
  FUZZ_REQUIRE(!ec);
  std::vector<fs::path> paths = machine_folders;
  if (std::find(paths.begin(), paths.end(), kMachineFile.parent_path()) == paths.end())
    paths.push_back(kMachineFile.parent_path());
  for (const auto& path : paths) {
    fs::create_directory(path, ec);
    FUZZ_REQUIRE(!ec);
  }
  int fd = open(kMachineFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  FUZZ_REQUIRE(fd >= 0);
  FUZZ_REQUIRE(write(fd, kMachineFileText.data(), kMachineFileText.size()) ==
               static_cast<ssize_t>(kMachineFileText.size()));
  close(fd);
  paths.push_back(kMachineFile);
  // Recorded once all exist: laying out the file changed its folder.
  for (const auto& path : paths) {
    StandIn stand_in{path, {}};
    FUZZ_REQUIRE(lstat(path.c_str(), &stand_in.laid_out) == 0);
    g_stand_ins.push_back(stand_in);
  }
}

void reset(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  FUZZ_REQUIRE(!ec);
  fs::create_directory(folder, ec);
  FUZZ_REQUIRE(!ec);
}

std::string faults(const fs::path& folder, bool links_must_stay_inside) {
  std::string found;
  auto note = [&found](const std::string& fault) { found += fault + "\n"; };

  // Outside the folder only the stand-ins may exist, unchanged. The root is always listed, and
  // any stand-in folder that changed, to show what came in.
  std::vector<fs::path> to_list{"/"};
  for (const auto& stand_in : g_stand_ins) {
    if (same_as_laid_out(stand_in)) continue;
    note("a stand-in for the machine's " + stand_in.path.string() +
         " is gone or changed (written, linked to, or given a mode or time)");
    if (S_ISDIR(stand_in.laid_out.st_mode)) to_list.push_back(stand_in.path);
  }
  for (const auto& parent : to_list) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec))
      if (entry.path() != folder && !is_stand_in(entry.path()))
        note("unpacked outside its folder: " + entry.path().string());
    if (ec && ec != std::errc::no_such_file_or_directory)
      note("the sandbox cannot be read at " + parent.string() + ": " + ec.message());
  }

  if (links_must_stay_inside) {
    std::error_code walking;
    for (auto it = fs::recursive_directory_iterator(folder, walking);
         !walking && it != fs::recursive_directory_iterator(); it.increment(walking)) {
      std::error_code ec;
      if (!it->is_symlink(ec)) continue;
      auto leads_to = where_link_leads(it->path());
      if (leads_to && !(*leads_to == folder || is_inside(*leads_to, folder)))
        note("a link in the folder leads outside it: " + it->path().string() + " -> " + leads_to->string());
    }
    if (walking) note("the folder cannot be read: " + walking.message());
  }
  return found;
}

}  // namespace fuzz::escape_witness
