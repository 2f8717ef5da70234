#pragma once
// A private, empty file system for code that writes wherever its input says: a small tmpfs in a
// mount namespace of this process's own, attached to no path at all, which the process enters
// with chroot for the length of one call and leaves again. From inside, no path ("..", however
// many; an absolute link target; a chain of links; a hard link) leads to the real file system,
// so an escape lands in the sandbox, where a check can see it, instead of on the machine.
//
// While inside, every path of the process resolves in the sandbox; the fuzzer reads and writes
// its own files (corpus, crash inputs) between inputs, outside. A sanitizer report, a time-out or
// a deadly signal while inside leaves first, so that the crash input is saved where the fuzzer
// saves it and the report is symbolized as usual.

namespace fuzz::sandbox {

// Makes the sandbox (as root: a new mount namespace; otherwise a new user namespace as well), or
// ends the process with the reason: a run that cannot confine the writes must not run at all.
// Call at start-up, before any thread exists.
void create();

// Makes the sandbox's root this process's root and working folder. Ends the process on failure.
void enter();

// Back to the real root and working folder; nothing when outside. Async-signal-safe.
void leave();

}  // namespace fuzz::sandbox
