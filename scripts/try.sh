#!/usr/bin/env bash
# A first look at the service and the monitor without installing anything: starts s3rver
# on 127.0.0.1 (the S3 storage; account keys S3RVER / S3RVER), a small web server that
# answers the service's online check, the service as the current user under a private
# root whose service.conf points at both, and then the monitor on this display, where
# the setup wizard can be walked to a backup vault and a first backup of the sample
# folder it makes. Without a display (no DISPLAY) the monitor runs on an Xvfb display of
# its own, and each new picture on that display is saved as a PNG until nothing has
# changed for --idle seconds. Everything started here is stopped on exit (also on
# Ctrl-C); the store, the logs and the screenshots stay and are printed.
# --build <dir> runs the program of another build tree (default build-release, made by
# scripts/setup.sh when missing).
# Usage: scripts/try.sh [--idle <seconds>] [--folder <path>] [--build <dir>]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

idle=20
sample=""
build=build-release
while [ $# -gt 0 ]; do
  case "$1" in
  --idle) idle=${2:?--idle needs seconds}; shift 2 ;;
  --folder) sample=$(realpath "${2:?--folder needs a path}"); shift 2 ;;
  --build) build=${2:?--build needs a build folder}; shift 2 ;;
  *) echo "usage: scripts/try.sh [--idle <seconds>] [--folder <path>] [--build <dir>]" >&2; exit 2 ;;
  esac
done

if [ "$build" = build-release ] && [ ! -x build-release/shell/kestreldiskmonitor ]; then bash scripts/setup.sh; fi
cmake --build "$build" --target kestreldiskmonitor >/dev/null
bash scripts/install-peers.sh "$build" >/dev/null
build=$(realpath "$build")
program=$build/shell/kestreldiskmonitor
s3rver=$build/peers/node_modules/s3rver/bin/s3rver.js

work=$(mktemp -d "${TMPDIR:-/tmp}/kestreldisk-try.XXXXXX")
root=$work/root          # the service's and the monitor's folders (KESTRELDISK_ROOT)
store=$work/s3rver       # s3rver's objects
logs=$work/logs
web=$work/web            # the online check's answer and the backend options
shots=$work/screenshots
mkdir -p "$root" "$store" "$logs" "$web"

pids=()
finish() {
  local status=$?
  trap - EXIT INT TERM
  # Latest first: the monitor, the service, the servers, Xvfb.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo
  echo "Stopped everything try.sh started. What stays:"
  echo "  s3rver's store (the buckets):   $store"
  echo "  logs (service, monitor, s3rver): $logs"
  echo "  the service's settings:          $root/var/lib/kestreldisk/ (service.conf, kestreldiskserver-settings.xml)"
  echo "  the sample folder:               $sample"
  [ -d "$shots" ] && echo "  screenshots:                     $shots"
  echo "Remove it all with: rm -rf $work"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits (at most 30 s) until something listens on the port.
await_port() {
  for _ in $(seq 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1; see $logs" >&2
  return 1
}

# A sample folder to back up.
if [ -z "$sample" ]; then
  sample=$work/sample
  mkdir -p "$sample/documents" "$sample/pictures"
  for i in 1 2 3; do
    printf 'Sample document %d, written by scripts/try.sh.\n' "$i" >"$sample/documents/note-$i.txt"
  done
  head -c 3000000 /dev/urandom >"$sample/pictures/random.bin"
fi

s3port=$(free_port)
node "$s3rver" -d "$store" -a 127.0.0.1 -p "$s3port" --service-endpoint localhost \
  --allow-mismatched-signatures >"$logs/s3rver.log" 2>&1 &
pids+=($!)
await_port "$s3port"

printf 'OK\n' >"$web/check.txt"
printf '<options><chunkvalidation>0</chunkvalidation></options>' >"$web/options.txt"
webport=$(free_port)
python3 -m http.server "$webport" --bind 127.0.0.1 --directory "$web" >"$logs/web.log" 2>&1 &
pids+=($!)
await_port "$webport"

# The service's settings: storage on s3rver over plain HTTP, the online check on the web
# server, the maker's other services on a closed port (nothing of them runs here).
settings=$root/var/lib/kestreldisk
mkdir -p "$settings"
(
  umask 077
  cat >"$settings/service.conf" <<EOF
# Written by scripts/try.sh
s3Host = s3.localhost
s3Port = $s3port
s3UseHTTPS = 0
s3XmlNamespace = http://doc.s3.amazonaws.com/2006-03-01/
onlineCheckURL = http://127.0.0.1:$webport
webServicesHost = 127.0.0.1:9
notificationHost = 127.0.0.1:9
backupReportHost = 127.0.0.1:9
backupEventHost = 127.0.0.1:9
EOF
)

export KESTRELDISK_ROOT=$root
serviceport=$(free_port)
"$program" --service --servicePort="$serviceport" >"$logs/service.log" 2>&1 &
pids+=($!)
await_port "$serviceport"

cat <<EOF
s3rver:   http://127.0.0.1:$s3port (access key S3RVER, secret key S3RVER)
service:  127.0.0.1:$serviceport, as $(id -un), its folders under $root
sample:   $sample
EOF

headless=0
if [ -z "${DISPLAY:-}" ]; then
  headless=1
  command -v Xvfb >/dev/null && command -v xwd >/dev/null || {
    echo "no DISPLAY, and Xvfb or xwd (x11-apps) is missing: bash scripts/install-deps.sh" >&2
    exit 1
  }
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$logs/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=:$(cat "$work/display")
  mkdir -p "$shots"
  # The empty display, before the monitor: no step.
  empty=$(xwd -root -silent 2>/dev/null | md5sum)
fi

NO_AT_BRIDGE=1 "$program" --servicePort="$serviceport" >"$logs/monitor.log" 2>&1 &
monitor=$!
pids+=($monitor)

if [ "$headless" = 0 ]; then
  echo "The monitor runs on $DISPLAY; close it (or press Ctrl-C here) to stop everything."
  wait "$monitor" || true
  exit 0
fi

# Photographs the display whenever its picture has changed and held still for a second.
echo "No display: the monitor runs on Xvfb $DISPLAY; screenshots go to $shots."
xwd_to_png() {
  python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
h = struct.unpack(">25I", data[:100])
header, width, height, order, bpp, line, ncolors = h[0], h[4], h[5], h[7], h[11], h[12], h[19]
if bpp not in (24, 32):
    sys.exit("xwd: %d bits per pixel" % bpp)
step = bpp // 8
# Least significant byte first: B, G, R (, pad); else (pad,) R, G, B.
r, g, b = (2, 1, 0) if order == 0 else ((1, 2, 3) if step == 4 else (0, 1, 2))
pixels = data[header + 12 * ncolors:]
rows = bytearray()
for y in range(height):
    row = pixels[y * line:y * line + step * width]
    rgb = bytearray(3 * width)
    rgb[0::3], rgb[1::3], rgb[2::3] = row[r::step], row[g::step], row[b::step]
    rows += b"\0" + rgb
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
open(sys.argv[2], "wb").write(png + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
PY
}
step=0 saved=$empty previous="" still=0
while kill -0 "$monitor" 2>/dev/null && [ "$still" -lt "$idle" ]; do
  sleep 1
  xwd -root -silent >"$work/screen.xwd" 2>/dev/null || continue
  windows=$(xwininfo -root -tree 2>/dev/null | grep -o '"[^"]*": (' | sed 's/: ($//; s/^/  /' | sort -u || true)
  sum=$(md5sum <"$work/screen.xwd")
  if [ "$sum" = "$previous" ] && [ "$sum" != "$saved" ]; then
    step=$((step + 1))
    name=$(printf '%s/step-%02d.png' "$shots" "$step")
    xwd_to_png "$work/screen.xwd" "$name" || { echo "could not convert the screenshot" >&2; break; }
    # The windows on the screen then, by title.
    printf '%s:\n%s\n' "$(basename "$name")" "$windows" >>"$shots/windows.txt"
    echo "  $(basename "$name")"
    saved=$sum
    still=0
  elif [ "$sum" = "$previous" ]; then
    still=$((still + 1))
  fi
  previous=$sum
done
kill -0 "$monitor" 2>/dev/null || echo "The monitor ended; its output is in $logs/monitor.log."
