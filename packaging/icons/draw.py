#!/usr/bin/env python3
# Run: python3 draw.py; the PNG files are checked in, this only remakes them.
# Draws the monitor's application icon (the logo of monitor/ui/images) at the freedesktop
# hicolor sizes, as hicolor/<n>x<n>/apps/kestreldiskmonitor.png.
import importlib.util, os

here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "ui_draw", os.path.join(here, "..", "..", "monitor", "ui", "images", "draw.py"))
_ui = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_ui)

SIZES = [16, 22, 24, 32, 48, 64, 96, 128, 256]

if __name__ == "__main__":
    for n in SIZES:
        folder = os.path.join(here, "hicolor", "%dx%d" % (n, n), "apps")
        os.makedirs(folder, exist_ok=True)
        _ui.png(os.path.join(folder, "kestreldiskmonitor.png"), n, n, _ui.logo)
