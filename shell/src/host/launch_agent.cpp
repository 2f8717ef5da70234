/*
 * Writes and removes a per-user launch agent property list so the program starts at login. setup
 * finds the executable and the home folder once and hands them to configure, which fixes the
 * label, the program and the agent file's path. is_enabled, enable and disable then work only from
 * that stored state: enable checks the program, makes sure the LaunchAgents folder exists and
 * writes the list from launch_agent_plist through replace_file, and disable removes the file. An
 * empty agent path, which stands for a missing home folder, makes is_enabled report false and
 * makes enable and disable fail.
 */
#include "host/launch_agent.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "util/os_error.hpp"

namespace host {
namespace {

// Only the three characters that matter in XML character data are escaped, each character handled
// once, so "a<b&c" becomes "a&lt;b&amp;c" and an input "&lt;" becomes "&amp;lt;".
std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// HOME wins when set and non-empty; otherwise the password entry for the real user ID is read. The
// buffer starts at sysconf's hint or 16384 bytes and doubles on ERANGE while under 1 MiB, so 16384
// grows to 32768, 65536 and so on up to 1048576 before the loop stops.
std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  // found stays null when the lookup failed or the user has no entry, and an empty home directory
  // counts as none.
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

// write may take fewer bytes than asked, so the loop resumes from the rest; EINTR is retried and
// any other error stops with the OS error text.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::last_os_error_text());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The new text goes to a fresh file beside the agent and replaces it in one step, so a failed
// write never leaves a half-written agent behind.
Result<void> replace_file(const std::filesystem::path& file, std::string_view text) {
  // The process ID plus a per-process counter gives each call its own name, e.g.
  // "Foo.plist.tmp-4242-0" then "-1"; O_EXCL makes open fail rather than reuse a file already
  // there.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary = file;
  temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return util::fail("cannot create " + temporary.string() + ": " + util::last_os_error_text());
  auto written = write_all(fd, text);
  // A close failure is recorded only when the write succeeded, so the first error is the one
  // reported.
  if (::close(fd) != 0 && written) written = util::fail(util::last_os_error_text());
  if (written && ::rename(temporary.c_str(), file.c_str()) != 0) written = util::fail(util::last_os_error_text());
  // rename is the only step that touches the agent file, so on failure it is left as it was and
  // only the temporary file is removed.
  if (!written) {
    ::unlink(temporary.c_str());
    return util::fail("cannot write " + file.string() + ": " + written.error());
  }
  return {};
}

}  // namespace

// The program and then each extra argument become separate <string> elements of ProgramArguments;
// with no extra_args the array holds the program alone.
std::string launch_agent_plist(const std::string& label, const std::string& program,
                               const std::vector<std::string>& extra_args) {
  std::string arguments = "<string>" + xml_escaped(program) + "</string>";
  for (const auto& arg : extra_args) arguments += "<string>" + xml_escaped(arg) + "</string>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "  <dict>\n"
         "  <key>Label</key>\n"
         "  <string>" +
         xml_escaped(label) +
         "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>" +
         arguments +
         "</array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  </dict>\n"
         "</plist>";
}

// setup never fails: a missing executable or home folder is kept in the stored state and reported
// later by enable or disable.
Result<void> LaunchAgentPlugin::setup(App& app) {
  std::filesystem::path program;
  // Without a current executable the program path stays empty, which enable rejects as not
  // absolute.
  if (auto exe = App::current_executable()) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(*exe, error);
    // An executable that cannot be resolved is kept as found; enable then reports it.
    program = error ? *exe : resolved;
  }
  // Without a home folder there is no place for the agent; enable and disable report that.
  auto home = home_folder();
  // The product name is both the agent's label and the file's base name; an empty path stands for
  // a missing home folder.
  configure(app.context().config.product_name, std::move(program), home.value_or(std::filesystem::path()));
  return {};
}

void LaunchAgentPlugin::configure(std::string label, std::filesystem::path program, std::filesystem::path home) {
  // Clearing first means a later configure without a home drops a path set earlier.
  agent_file_.clear();
  if (!home.empty()) agent_file_ = home / "Library" / "LaunchAgents" / (label + ".plist");
  label_ = std::move(label);
  program_ = std::move(program);
}

// Enabled means only that something exists at the agent path; its content is not read, and any
// stat failure reads as disabled.
Result<bool> LaunchAgentPlugin::is_enabled() const {
  if (agent_file_.empty()) return false;
  struct stat info {};
  return ::stat(agent_file_.c_str(), &info) == 0;
}

Result<void> LaunchAgentPlugin::enable() const {
  if (agent_file_.empty()) return util::fail("no home folder to hold the launch agent");
  struct stat info {};
  // The program must be absolute and exist at the time of writing, so the agent is not written for
  // a relative or missing file.
  if (!program_.string().starts_with('/')) return util::fail("program path is not absolute: " + program_.string());
  if (::stat(program_.c_str(), &info) != 0)
    return util::fail("program path " + program_.string() + ": " + util::last_os_error_text());

  const std::filesystem::path folder = agent_file_.parent_path();
  // Only the LaunchAgents folder itself is made, with 0777 narrowed by the umask; EEXIST passes
  // only when the entry is a folder, else it is reported as ENOTDIR.
  if (::mkdir(folder.c_str(), 0777) != 0) {
    int error = errno;
    if (error != EEXIST) return util::fail("cannot create " + folder.string() + ": " + util::os_error_text(error));
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return util::fail("cannot create " + folder.string() + ": " + util::os_error_text(ENOTDIR));
  }
  return replace_file(agent_file_, launch_agent_plist(label_, program_.string(), {}));
}

Result<void> LaunchAgentPlugin::disable() const {
  if (agent_file_.empty()) return util::fail("no home folder to hold the launch agent");
  // A missing file counts as already disabled, so disable can be repeated.
  if (::unlink(agent_file_.c_str()) != 0 && errno != ENOENT)
    return util::fail("cannot remove " + agent_file_.string() + ": " + util::last_os_error_text());
  return {};
}

}  // namespace host
