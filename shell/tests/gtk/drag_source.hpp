#pragma once
// Drags from another application onto a window of the test program: the drag source program runs
// as a process of its own on the same display, offering one target type, and xdotool presses,
// moves and releases the X pointer, as a user would.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace gtk_test {

struct ScreenPoint {
  int x = 0;
  int y = 0;
};

// What one drag met, as the source saw it.
struct DragOutcome {
  int answers = 0;        // positions the window under the pointer answered
  bool accepted = false;  // whether its latest answer accepted the drop
  bool dropped = false;   // whether the drop was taken
  std::string stalled;    // the step the drag never got past; empty when it ended
};

class DragSource {
 public:
  // Starts the source program with its window at `window_at`, offering `bytes` as `target`.
  DragSource(const std::string& target, const std::string& bytes, ScreenPoint window_at);
  ~DragSource();
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  // Presses the primary button on the source, moves the pointer onto `target` and a little
  // further, waiting there each time until the window answers, and releases.
  DragOutcome drag_to(ScreenPoint target);

 private:
  // The next line the program writes, or none once `deadline` has passed or its output ended.
  bool next_line(std::string& line, std::chrono::steady_clock::time_point deadline);
  // Reads lines until one starts with `word`, counting the window's answers on the way.
  bool wait_for(const std::string& word, std::string& line, DragOutcome& outcome);

  pid_t pid_ = -1;
  int to_program_ = -1;
  int from_program_ = -1;
  std::string buffer_;
  std::string start_error_;
  ScreenPoint centre_;
};

}  // namespace gtk_test
