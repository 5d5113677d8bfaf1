#!/usr/bin/python3
"""A long-running stand-in of the background service for the helper's end-to-end test:
it records how it was started (argv and working folder, one JSON line in
$FAKE_SYSTEMCTL_STATE/service-started) and runs until SIGTERM, on which it exits with
status 0, as the service does."""
import json
import os
import signal
import sys

signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
state = os.environ.get("FAKE_SYSTEMCTL_STATE")
if state:
    # Written whole and renamed into place: a reader never sees the file half written.
    path = os.path.join(state, "service-started")
    earlier = open(path).read() if os.path.exists(path) else ""
    with open(path + ".tmp", "w") as f:
        f.write(earlier + json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd()}) + "\n")
    os.replace(path + ".tmp", path)
while True:
    signal.pause()
