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
    with open(os.path.join(state, "service-started"), "a") as f:
        f.write(json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd()}) + "\n")
while True:
    signal.pause()
