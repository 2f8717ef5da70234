/*
 * Drives a drag from a separate source program onto a window under test and reports what the drag
 * met. The constructor spawns the program with pipes on its standard input and output. drag_to
 * then moves the real pointer with xdotool and reads the program's report lines through wait_for
 * and next_line. The destructor closes the program's input so that it exits, drains its output and
 * reaps it. All line reading shares buffer_, which keeps any bytes after the last newline for the
 * next call, and drag_to reports start_error_ as the stall when spawning failed.
 */
#include "gtk/drag_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

extern char** environ;

namespace gtk_test {
namespace {

using namespace std::chrono_literals;

// If this many bytes arrive without a newline, next_line gives up instead of buffering more.
constexpr std::size_t kLongestLine = 1024;

// Encodes each byte as two lowercase hex digits, high nibble first, so any bytes can travel as a
// command-line argument; byte 0x4a gives 4 and 10, hence "4a".
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Runs xdotool through the shell and returns true only when the shell reports exit status 0.
bool xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

// Formats a point as "x y" for an xdotool command; {100, 200} gives "100 200".
std::string at(ScreenPoint p) { return std::to_string(p.x) + " " + std::to_string(p.y); }

}  // namespace

DragSource::DragSource(const std::string& target, const std::string& bytes, ScreenPoint window_at) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the child from inheriting these pipe ends; the dup2 actions below give it
  // its own copies only on standard input and output.
  if (pipe2(in, O_CLOEXEC) != 0) {
    start_error_ = "pipe failed";
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    start_error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> args = {QUILLET_DRAG_SOURCE_PROGRAM, target, hex(bytes), std::to_string(window_at.x),
                                   std::to_string(window_at.y)};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends, so the child's exit ends the output pipe for next_line,
  // and closing to_program_ ends the child's input.
  close(in[0]);
  close(out[1]);
  to_program_ = in[1];
  from_program_ = out[0];
  // On failure the pipe ends stay in the members so the destructor still closes them, and a pid_
  // of -1 tells it there is no child to reap.
  if (failed) {
    pid_ = -1;
    start_error_ = "the drag source program did not start";
  }
}

DragSource::~DragSource() {
  if (to_program_ >= 0) close(to_program_);  // the program ends when its input closes
  if (pid_ > 0) {
    // Its output ends as it exits.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (next_line(line, deadline)) {
    }
    // A still-open output means the ten-second drain ran out or a line grew too long, so the child
    // is killed first and waitpid cannot block forever.
    if (from_program_ >= 0) kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (from_program_ >= 0) close(from_program_);
}

// Complete lines already in buffer_ are returned first, and more is read only when no newline is
// buffered; a partial line waits in buffer_ for the next call.
bool DragSource::next_line(std::string& line, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    if (from_program_ < 0 || buffer_.size() > kLongestLine) return false;
    // poll takes the remaining time in whole milliseconds, so a deadline less than one millisecond
    // away counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{from_program_, POLLIN, 0};
    int ready = poll(&watched, 1, static_cast<int>(left.count()));
    // A signal that interrupts poll or read only retries, with whatever time is still left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[256];
    ssize_t got = read(from_program_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // End of output or a read error closes the pipe and stores -1, so every later call fails at
    // once and the destructor knows the child's output ended.
    if (got <= 0) {
      close(from_program_);
      from_program_ = -1;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

// Every line passed on the way is still parsed, so answers and an end seen while waiting for
// another word are recorded; on success `line` holds the matching line, and each call has its own
// ten-second deadline.
bool DragSource::wait_for(const std::string& word, std::string& line, DragOutcome& outcome) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (next_line(line, deadline)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "answer") {
      int accepted = 0;
      words >> accepted;
      ++outcome.answers;
      outcome.accepted = accepted != 0;
    } else if (first == "ended") {
      int dropped = 0;
      words >> dropped;
      outcome.dropped = dropped != 0;
    }
    if (first == word) return true;
  }
  return false;
}

DragOutcome DragSource::drag_to(ScreenPoint target) {
  DragOutcome outcome;
  std::string line;
  if (!start_error_.empty()) {
    outcome.stalled = start_error_;
    return outcome;
  }
  if (!wait_for("shown", line, outcome)) {
    outcome.stalled = "the source window was not shown";
    return outcome;
  }
  ScreenPoint from;
  // The line reads "shown <x> <y>", and skipping the five letters leaves the coordinates; "shown
  // 180 260" gives {180, 260}.
  std::istringstream(line.substr(5)) >> from.x >> from.y;

  // Each step waits for what it causes; a step that never happens leaves the drag there.
  struct Step {
    std::string pointer;
    std::string caused;
    std::string otherwise;
  };
  // Moving 30 pixels right with the button held goes past the source program's 8-pixel threshold,
  // which is what starts the drag.
  const Step steps[] = {
      {"mousemove " + at(from) + " mousedown 1 mousemove " + at({from.x + 30, from.y}), "began",
       "the drag did not begin"},
      {"mousemove " + at(target), "answer", "the window did not answer the drag"},
      // The window's answer to its first position may come before it has looked at the data.
      {"mousemove " + at({target.x + 8, target.y + 8}), "answer", "the window did not answer a second position"},
  };
  for (const auto& step : steps) {
    if (!xdotool(step.pointer)) {
      outcome.stalled = "xdotool failed: " + step.pointer;
      break;
    }
    if (!wait_for(step.caused, line, outcome)) {
      outcome.stalled = step.otherwise;
      break;
    }
  }
  // The button is released even after a failed step, so the source is not left pressed; only the
  // first stall is kept, so a missing end is reported only when every step went through.
  const bool released = xdotool("mouseup 1");
  if (!wait_for("ended", line, outcome) && outcome.stalled.empty())
    outcome.stalled = released ? "the drag did not end" : "xdotool failed: mouseup 1";
  return outcome;
}

}  // namespace gtk_test
