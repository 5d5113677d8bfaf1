#!/usr/bin/env python3
# Run: python3 draw.py <folder>; the PNG files are checked in, this only remakes them.
# Draws the main window's tool pictures, the error list's severity icons and the status
# item's pictures (original artwork) as RGBA PNG files.
import importlib.util, math, os, sys

# The PNG writer and the polygon test are the shared pictures' (monitor/ui/images).
_spec = importlib.util.spec_from_file_location(
    "ui_draw", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "images", "draw.py"))
_ui = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_ui)
png, inside_poly = _ui.png, _ui.inside_poly

CLEAR = (0, 0, 0, 0)

def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0, min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)

def layers(*fs):
    def f(x, y):
        for g in fs:
            c = g(x, y)
            if c[3]: return c
        return CLEAR
    return f

# ---- tools, 24 x 24
def start(x, y):
    if inside_poly(x, y, [(.28, .18), (.82, .5), (.28, .82)]): return (40, 160, 60, 255)
    return CLEAR

def stop(x, y):
    if .22 <= x <= .78 and .22 <= y <= .78: return (200, 50, 40, 255)
    return CLEAR

def disable(x, y):
    d = math.hypot(x - .5, y - .5)
    if .30 <= d <= .40: return (190, 60, 50, 255)
    if d < .30 and seg_dist(x, y, .29, .29, .71, .71) < .06: return (190, 60, 50, 255)
    return CLEAR

def restore(x, y):
    d = math.hypot(x - .5, y - .52)
    a = math.atan2(y - .52, x - .5)
    if .24 <= d <= .34 and not (-2.4 < a < -1.2): return (40, 100, 190, 255)
    if inside_poly(x, y, [(.14, .22), (.40, .22), (.22, .44)]): return (40, 100, 190, 255)
    return CLEAR

def change_server(x, y):
    for top in (.14, .56):
        if .18 <= x <= .82 and top <= y <= top + .30:
            if math.hypot(x - .70, y - (top + .15)) < .05: return (60, 190, 80, 255)
            if x < .22 or x > .78 or y < top + .04 or y > top + .26: return (80, 80, 95, 255)
            return (200, 204, 212, 255)
    return CLEAR

def configure(x, y):
    d = math.hypot(x - .5, y - .5)
    a = math.atan2(y - .5, x - .5)
    r = .30 + (.08 if math.cos(8 * a) > 0 else 0)
    if d < .12: return CLEAR
    if d <= r: return (110, 110, 125, 255)
    return CLEAR

# ---- severity icons of the error list, 16 x 16
def error_icon(x, y):
    d = math.hypot(x - .5, y - .5)
    if d > .46: return CLEAR
    if seg_dist(x, y, .32, .32, .68, .68) < .07 or seg_dist(x, y, .68, .32, .32, .68) < .07: return (255, 255, 255, 255)
    return (205, 40, 35, 255)

def warning_icon(x, y):
    if not inside_poly(x, y, [(.5, .06), (.96, .92), (.04, .92)]): return CLEAR
    if (.45 <= x <= .55 and .32 <= y <= .64) or math.hypot(x - .5, y - .78) < .06: return (40, 30, 0, 255)
    return (240, 190, 30, 255)

def info_icon(x, y):
    d = math.hypot(x - .5, y - .5)
    if d > .46: return CLEAR
    if (.44 <= x <= .56 and .42 <= y <= .78) or math.hypot(x - .5, y - .27) < .07: return (255, 255, 255, 255)
    return (45, 110, 200, 255)

# ---- status item, 22 x 22: a small drive, and its state drawn over it
def drive(x, y, tone=(70, 110, 170)):
    if .12 <= x <= .88 and .36 <= y <= .72:
        if math.hypot(x - .76, y - .60) < .05: return (60, 200, 90, 255)
        if x < .17 or x > .83 or y < .41 or y > .67: return (40, 50, 70, 255)
        return tone + (255,)
    return CLEAR

def tray_error(x, y):
    if inside_poly(x, y, [(.66, .50), (.98, .50), (.82, .96)]):
        if .78 <= x <= .86 and .56 <= y <= .78: return (200, 30, 30, 255)
        return (255, 255, 255, 255)
    if inside_poly(x, y, [(.60, .45), (1.04, .45), (.82, 1.02)]): return (200, 30, 30, 255)
    return CLEAR

def arrows(phase):
    def f(x, y):
        d = math.hypot(x - .5, y - .5)
        a = (math.atan2(y - .5, x - .5) + phase) % (2 * math.pi)
        if .38 <= d <= .47 and (a % math.pi) < 2.2: return (40, 170, 70, 255)
        return CLEAR
    return f

def tray_offline(x, y):
    d = math.hypot(x - .5, y - .5)
    if .36 <= d <= .46 or (d < .40 and seg_dist(x, y, .24, .24, .76, .76) < .05): return (210, 40, 40, 255)
    return CLEAR

def tray_connecting(x, y):
    d = math.hypot(x - .5, y - .5)
    if .36 <= d <= .46: return (230, 190, 20, 255)
    return CLEAR

out = sys.argv[1]
for name, f in [("tool_start", start), ("tool_stop", stop), ("tool_disable", disable), ("tool_restore", restore),
                ("tool_changeserver", change_server), ("tool_configure", configure)]:
    png(out + "/" + name + ".png", 24, 24, f)
png(out + "/list_error.png", 16, 16, error_icon)
png(out + "/list_warning.png", 16, 16, warning_icon)
png(out + "/list_info.png", 16, 16, info_icon)
png(out + "/tray_normal.png", 22, 22, drive)
png(out + "/tray_error.png", 22, 22, layers(tray_error, drive))
png(out + "/tray_activity.png", 22, 22, layers(arrows(0), drive))
png(out + "/tray_activity2.png", 22, 22, layers(arrows(math.pi / 2), drive))
png(out + "/tray_offline.png", 22, 22, layers(tray_offline, lambda x, y: drive(x, y, (150, 150, 155))))
png(out + "/tray_connecting.png", 22, 22, layers(tray_connecting, drive))
