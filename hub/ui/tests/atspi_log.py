#!/usr/bin/python3
"""Reads the console's log over the accessibility bus, as a screen reader does.

  atspi_log.py dump                 the log's text, its character count and caret
  atspi_log.py line OFFSET...       the line that holds each offset
  atspi_log.py wait-insert SECONDS  waits for text to be inserted; prints it
  atspi_log.py time-lines N         reads N lines spread over the log; prints the time per read

The program is found by name (quorvo-hub), the log by its accessible name (Log).
"""
import sys
import time

import pyatspi
from gi.repository import GLib


def find_log(timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None or app.name != "quorvo-hub":
                continue
            found = pyatspi.findDescendant(app, lambda a: a is not None and a.name == "Log"
                                           and a.getRole() == pyatspi.ROLE_TEXT)
            if found is not None:
                return found
        time.sleep(0.2)
    sys.exit("no accessible 'Log' in a program named quorvo-hub on the bus")


class Line:
    def __init__(self, content, start, end):
        self.content, self.startOffset, self.endOffset = content, start, end


def line_at(text, offset):
    return Line(*text.getTextAtOffset(offset, pyatspi.TEXT_BOUNDARY_LINE_START))


def main():
    log = find_log()
    text = log.queryText()
    command = sys.argv[1]
    if command == "dump":
        states = log.getState()
        print("role:", log.getRoleName())
        print("read-only:", not states.contains(pyatspi.STATE_EDITABLE) or states.contains(pyatspi.STATE_READ_ONLY),
              "multi-line:", states.contains(pyatspi.STATE_MULTI_LINE))
        whole = text.getText(0, -1)
        print("characters:", text.characterCount, "(text read: %d)" % len(whole))
        print("caret:", text.caretOffset)
        # Each line read on its own, as a reader moving line by line gets it.
        start, same = 0, 0
        for line in whole.splitlines(keepends=True):
            got = line_at(text, start)
            same += got.content == line and got.startOffset == start and got.endOffset == start + len(line)
            start += len(line)
        print("lines read one at a time that match the whole text: %d of %d" % (same, len(whole.splitlines())))
        print("---")
        sys.stdout.write(whole)
    elif command == "line":
        for offset in sys.argv[2:]:
            got = line_at(text, int(offset))
            print("%s: [%d, %d) %r" % (offset, got.startOffset, got.endOffset, got.content))
    elif command == "wait-insert":
        seen = []
        loop = GLib.MainLoop()

        def inserted(event):
            if event.source == log:
                seen.append((event.detail1, event.any_data))
                loop.quit()

        pyatspi.Registry.registerEventListener(inserted, "object:text-changed:insert")
        print("listening", flush=True)
        GLib.timeout_add(int(float(sys.argv[2]) * 1000), loop.quit)
        loop.run()
        if not seen:
            sys.exit("no text inserted")
        for at, data in seen:
            print("inserted at %d: %r" % (at, data))
        print("characters now:", text.characterCount)
    elif command == "time-lines":
        count = text.characterCount
        n = int(sys.argv[2])
        times = []
        for i in range(n):
            offset = count * i // n
            t0 = time.perf_counter()
            got = line_at(text, offset)
            times.append((time.perf_counter() - t0) * 1000)
            if not got.content.endswith("\n") or not (got.startOffset <= offset < got.endOffset):
                sys.exit("line at %d: %r" % (offset, got))
        times.sort()
        print("characters %d, %d line reads: median %.2f ms, worst %.2f ms"
              % (count, n, times[len(times) // 2], times[-1]))
    else:
        sys.exit(__doc__)


main()
