"""What a program costs, read from /proc: the program's own process plus the WebKit processes and
the stand-in sidecar it started (found by walking its descendants), CPU time and private memory
per process."""

import os

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# WebKit's helper processes; /proc truncates names to 15 characters.
WEBKIT_PREFIX = "WebKit"
# The stand-in sidecar runs under node, for the app and for the floors alike.
SIDECAR_NAME = "node"


def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    name = text[text.index("(") + 1:text.rindex(")")]
    return name, text.rsplit(")", 1)[1].split()


def _children():
    by_parent = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            _, fields = _stat_fields(int(entry))
        except (OSError, ValueError):
            continue
        by_parent.setdefault(int(fields[1]), []).append(int(entry))
    return by_parent


def name_of(pid):
    try:
        return _stat_fields(pid)[0]
    except (OSError, ValueError):
        return "?"


def program_pids(pid):
    """The program's process and every WebKit process and stand-in sidecar below it."""
    by_parent = _children()
    found, stack = [pid], list(by_parent.get(pid, []))
    while stack:
        child = stack.pop()
        name = name_of(child)
        if name.startswith(WEBKIT_PREFIX) or name == SIDECAR_NAME:
            found.append(child)
        stack.extend(by_parent.get(child, []))
    return found


def cpu_seconds(pid):
    """User plus system time of all the process's threads so far; 0 once it is gone."""
    try:
        fields = _stat_fields(pid)[1]
    except (OSError, ValueError):
        return 0.0
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def private_kib(pid):
    """Private_Clean + Private_Dirty: the memory that would be freed if the process ended."""
    clean, dirty = private_parts_kib(pid)
    return clean + dirty


def private_parts_kib(pid):
    """(Private_Clean, Private_Dirty). Clean private pages are mostly library and program code
    that no other process on the machine has touched, so they move with what else runs; dirty
    ones (heap, stacks, relocated data) are the process's own."""
    parts = {"Private_Clean:": 0, "Private_Dirty:": 0}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key = line.split(":", 1)[0] + ":"
                if key in parts:
                    parts[key] += int(line.split()[1])
    except OSError:
        pass
    return parts["Private_Clean:"], parts["Private_Dirty:"]


def kind_of(pid, root):
    """'main' for the program's own process, 'sidecar' for the stand-in sidecar, else the WebKit
    process's short name."""
    if pid == root:
        return "main"
    name = name_of(pid)
    if name == SIDECAR_NAME:
        return "sidecar"
    if name.startswith("WebKitWebProces"):
        return "WebKitWebProcess"
    if name.startswith("WebKitNetworkPr"):
        return "WebKitNetworkProcess"
    return name
