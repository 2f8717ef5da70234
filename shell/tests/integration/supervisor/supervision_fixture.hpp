#pragma once
// Helpers for running real scripted sidecars under the supervisor: a temporary folder with
// script files, standard error captured into a file, and views of this process's children and
// descriptors in /proc.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"
#include "support/wait_until.hpp"

namespace app::testing_supervision {

using test_support::TempFolder;

// Points descriptor 2 at a file for its lifetime; children started meanwhile inherit it.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const;
  std::vector<std::string> lines() const;

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

struct ChildProcess {
  pid_t pid;
  char state;  // 'Z' for a zombie
};
std::vector<ChildProcess> children_of_this_process();

// The state of `pid` while it is a child of this process ('Z' once it has ended and is not yet
// collected); none once it has been collected.
std::optional<char> child_state(pid_t pid);

// "SigIgn", "SigBlk" and the like of /proc/<pid>/status: the hexadecimal signal set, or empty.
std::string proc_status_field(pid_t pid, const std::string& name);

int open_descriptor_count();

using test_support::wait_until;

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line);

// Makes pidfd_open and pidfd_send_signal fail with ENOSYS in every thread of this process and
// in the processes it starts, as on kernels before 5.3 or under a sandbox's system-call filter.
// There is no way back: the filter stays for the rest of the program's run. False when the
// filter could not be installed.
bool refuse_process_descriptors();

}  // namespace app::testing_supervision
