// A drag source in a process of its own, for the page tests: one X window that, while the primary
// button pressed on it is held, drags one target type to whatever window is under the pointer by
// the XDND protocol, as a file manager or a browser does, so a drop reaches the page through the
// X server the way one from another application does. The protocol is spoken here directly so
// that every answer of the window under the pointer can be reported, refusals included. It writes
// a line on standard output for each thing the drag meets:
//
//   shown <x> <y>          the window is on screen; its middle in screen coordinates
//   began                  the drag has begun
//   answer <0|1> <action>  the window under the pointer answered a position: accepted or not,
//                          and the action it chose ("none" when it chose none)
//   ended <0|1>            the drag has ended; whether the drop was taken
//
// It ends when its standard input closes.
//
// Usage: drag_source_program <target> <data in hex> <window x> <window y>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kSize = 160;
constexpr int kThreshold = 8;
constexpr long kVersion = 5;

struct Atoms {
  Atom aware, enter, position, status, leave, drop, finished, selection, copy, type;
};

bool unhex(const std::string& hex, std::string& out) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]);
    int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
  }
  return true;
}

class Drag {
 public:
  Drag(Display* display, Window self, const Atoms& atoms, std::string bytes)
      : display_(display), self_(self), atoms_(atoms), bytes_(std::move(bytes)) {}

  void press(const XButtonEvent& e) {
    if (e.button != Button1) return;
    pressed_ = true;
    start_x_ = e.x_root;
    start_y_ = e.y_root;
  }

  void motion(const XMotionEvent& e) {
    if (!pressed_) return;
    time_ = e.time;
    if (!began_) {
      if (std::abs(e.x_root - start_x_) < kThreshold && std::abs(e.y_root - start_y_) < kThreshold) return;
      began_ = true;
      XSetSelectionOwner(display_, atoms_.selection, self_, time_);
      std::printf("began\n");
    }
    x_ = e.x_root;
    y_ = e.y_root;
    Window under = aware_window_at(x_, y_);
    if (under != target_) {
      if (target_) send(target_, atoms_.leave, 0, 0, 0, 0);
      target_ = under;
      accepted_ = false;
      waiting_ = false;
      if (target_) send(target_, atoms_.enter, kVersion << 24, static_cast<long>(atoms_.type), 0, 0);
    }
    moved_ = true;
    send_position();
  }

  void release(const XButtonEvent& e) {
    if (e.button != Button1 || !pressed_) return;
    pressed_ = false;
    if (!began_) return;
    if (target_ && accepted_) {
      send(target_, atoms_.drop, 0, static_cast<long>(e.time), 0, 0);
      dropping_ = true;  // the target's finished message ends the drag
      return;
    }
    if (target_) send(target_, atoms_.leave, 0, 0, 0, 0);
    end(false);
  }

  void message(const XClientMessageEvent& e) {
    if (!target_ || static_cast<Window>(e.data.l[0]) != target_) return;
    if (e.message_type == atoms_.status) {
      accepted_ = (e.data.l[1] & 1) != 0;
      Atom action = static_cast<Atom>(e.data.l[4]);
      char* name = action ? XGetAtomName(display_, action) : nullptr;
      std::printf("answer %d %s\n", accepted_ ? 1 : 0, name ? name : "none");
      if (name) XFree(name);
      waiting_ = false;
      if (pressed_) send_position();
    } else if (e.message_type == atoms_.finished && dropping_) {
      end((e.data.l[1] & 1) != 0);
    }
  }

  // The target asks for the data it was offered.
  void request(const XSelectionRequestEvent& e) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = e.requestor;
    reply.selection = e.selection;
    reply.target = e.target;
    reply.time = e.time;
    reply.property = None;
    if (e.selection == atoms_.selection && e.target == atoms_.type) {
      Atom property = e.property != None ? e.property : e.target;
      XChangeProperty(display_, e.requestor, property, e.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes_.data()), static_cast<int>(bytes_.size()));
      reply.property = property;
    }
    XSendEvent(display_, e.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

 private:
  // The window under the point that takes XDND drops, if any: the top-level window, or under a
  // window manager's frame, the client window in it.
  Window aware_window_at(int x, int y) {
    Window root = DefaultRootWindow(display_);
    Window parent = root;
    for (int depth = 0; depth < 4; ++depth) {
      Window child = None;
      int local_x = 0;
      int local_y = 0;
      if (!XTranslateCoordinates(display_, root, parent, x, y, &local_x, &local_y, &child) || child == None ||
          child == self_)
        return None;
      if (is_aware(child)) return child;
      parent = child;
    }
    return None;
  }

  bool is_aware(Window window) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool aware = XGetWindowProperty(display_, window, atoms_.aware, 0, 1, False, AnyPropertyType, &type, &format,
                                    &items, &after, &data) == Success &&
                 type != None && items == 1;
    if (data) XFree(data);
    return aware;
  }

  // One position at a time: the next waits for the target's answer to the last.
  void send_position() {
    if (!target_ || waiting_ || !moved_) return;
    send(target_, atoms_.position, 0, (static_cast<long>(x_) << 16) | y_, static_cast<long>(time_),
         static_cast<long>(atoms_.copy));
    waiting_ = true;
    moved_ = false;
  }

  void send(Window to, Atom type, long l1, long l2, long l3, long l4) {
    XClientMessageEvent m{};
    m.type = ClientMessage;
    m.display = display_;
    m.window = to;
    m.message_type = type;
    m.format = 32;
    m.data.l[0] = static_cast<long>(self_);
    m.data.l[1] = l1;
    m.data.l[2] = l2;
    m.data.l[3] = l3;
    m.data.l[4] = l4;
    XSendEvent(display_, to, False, NoEventMask, reinterpret_cast<XEvent*>(&m));
    XFlush(display_);
  }

  void end(bool dropped) {
    std::printf("ended %d\n", dropped ? 1 : 0);
    began_ = dropping_ = accepted_ = waiting_ = moved_ = false;
    target_ = None;
  }

  Display* display_;
  Window self_;
  Atoms atoms_;
  std::string bytes_;
  bool pressed_ = false;
  bool began_ = false;
  bool dropping_ = false;
  bool accepted_ = false;
  bool waiting_ = false;
  bool moved_ = false;
  int start_x_ = 0;
  int start_y_ = 0;
  int x_ = 0;
  int y_ = 0;
  Time time_ = CurrentTime;
  Window target_ = None;
};

}  // namespace

int main(int argc, char** argv) {
  std::string bytes;
  if (argc != 5 || !unhex(argv[2], bytes)) {
    std::fprintf(stderr, "usage: %s <target> <data in hex> <window x> <window y>\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Atoms atoms{XInternAtom(display, "XdndAware", False),      XInternAtom(display, "XdndEnter", False),
              XInternAtom(display, "XdndPosition", False),   XInternAtom(display, "XdndStatus", False),
              XInternAtom(display, "XdndLeave", False),      XInternAtom(display, "XdndDrop", False),
              XInternAtom(display, "XdndFinished", False),   XInternAtom(display, "XdndSelection", False),
              XInternAtom(display, "XdndActionCopy", False), XInternAtom(display, argv[1], False)};

  const int x = std::atoi(argv[3]);
  const int y = std::atoi(argv[4]);
  Window self = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, kSize, kSize, 0, 0,
                                    WhitePixel(display, DefaultScreen(display)));
  XStoreName(display, self, "drag source");
  XSelectInput(display, self, StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
  XMapWindow(display, self);
  XFlush(display);

  Drag drag(display, self, atoms, std::move(bytes));
  pollfd watched[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (XPending(display)) {
      XEvent e;
      XNextEvent(display, &e);
      switch (e.type) {
        case MapNotify:
          std::printf("shown %d %d\n", x + kSize / 2, y + kSize / 2);
          break;
        case ButtonPress:
          drag.press(e.xbutton);
          break;
        case MotionNotify:
          drag.motion(e.xmotion);
          break;
        case ButtonRelease:
          drag.release(e.xbutton);
          break;
        case ClientMessage:
          drag.message(e.xclient);
          break;
        case SelectionRequest:
          drag.request(e.xselectionrequest);
          break;
        default:
          break;
      }
    }
    if (poll(watched, 2, -1) < 0) continue;
    if (watched[1].revents) {
      char buffer[64];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  XCloseDisplay(display);
  return 0;
}
