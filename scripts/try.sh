#!/usr/bin/env bash
# A first look at the service and the monitor without installing anything: makes a
# throwaway CA, starts s3rver on 127.0.0.1 over HTTPS (the S3 storage; account keys
# S3RVER / S3RVER), a small web server that answers the service's online check, the
# tests' stand-in of the maker's web services (update feed, backup reports) over HTTPS,
# the service as the current user under a private root whose service.conf points at all
# of them, and then the monitor on this display, where the setup wizard can be walked to a
# backup vault and a first backup of the sample folder it makes. Without a display (no DISPLAY) the monitor
# runs on an Xvfb display of its own and the wizard is walked there as a person would
# (xdotool): the keys, a new standard disk, the sample folder chosen in the folder
# selection, Finish, then "Start Backup" in the main window until the backup's snapshot is
# in the bucket; a picture of each step is saved as a PNG, then of every later change
# until nothing has changed for --idle seconds. Everything started here is stopped on exit
# (also on Ctrl-C); the store, the logs and the screenshots stay and are printed.
# --build <dir> runs the program of another build tree (default build-release, configured
# here when missing). Only the program and what it links are built.
# Usage: scripts/try.sh [--idle <seconds>] [--folder <path>] [--build <dir>]
set -euo pipefail

idle=10
sample=""
build=build-release
while [ $# -gt 0 ]; do
  case "$1" in
  --idle) idle=${2:?--idle needs seconds}; shift 2 ;;
  # The caller's folder: a relative path is taken from where try.sh was run.
  --folder)
    sample=$(realpath -e "${2:?--folder needs a path}") || { echo "try.sh: no folder at $2" >&2; exit 2; }
    [ -d "$sample" ] || { echo "try.sh: $sample is no folder" >&2; exit 2; }
    shift 2
    ;;
  --build) build=$(realpath -m "${2:?--build needs a build folder}"); shift 2 ;;
  *) echo "usage: scripts/try.sh [--idle <seconds>] [--folder <path>] [--build <dir>]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
repo=$(pwd)

if [ "$build" = build-release ]; then
  bash scripts/install-deps.sh try
  [ -f build-release/CMakeCache.txt ] ||
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_BUILD_TESTS=OFF -DKD_BUILD_BENCH=OFF >/dev/null
fi
echo "building kestreldiskmonitor (the first time takes a few minutes; $build/try-build.log)"
if ! cmake --build "$build" --target kestreldiskmonitor >"$build/try-build.log" 2>&1; then
  cat "$build/try-build.log" >&2
  exit 1
fi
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
  # The monitor quits first (SIGTERM is its Quit) while its display and service still
  # run; then the rest, latest first: the service, the servers, Xvfb.
  if [ -n "${monitor:-}" ] && kill "$monitor" 2>/dev/null; then
    wait "$monitor" 2>/dev/null && echo "The monitor quit." || echo "The monitor ended with status $?; see $logs/monitor.log."
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  local leftover
  leftover=$(find "$root" -name '.kestreldiskserverinstance*' -o -path '*/CrashReporter/*' -type f 2>/dev/null)
  [ -z "$leftover" ] || printf 'Left behind by the monitor:\n%s\n' "$leftover"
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

# A throwaway CA, and a certificate of it for the servers on this computer: s3rver (named
# "<bucket>.s3.localhost") and the stand-in of the maker's web services (127.0.0.1).
ca=$work/ca
mkdir -p "$ca"
(
  cd "$ca"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=KestrelTryCA \
    -keyout ca.key -out ca.pem
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -keyout server.key \
    -out server.csr
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:s3.localhost,DNS:*.s3.localhost\nbasicConstraints=CA:FALSE\n' \
    >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem -extfile ext.cnf
) >"$logs/ca.log" 2>&1

s3port=$(free_port)
node "$s3rver" -d "$store" -a 127.0.0.1 -p "$s3port" --service-endpoint localhost \
  --allow-mismatched-signatures --key "$ca/server.key" --cert "$ca/server.pem" >"$logs/s3rver.log" 2>&1 &
pids+=($!)
await_port "$s3port"

printf 'OK\n' >"$web/check.txt"
printf '<options><chunkvalidation>0</chunkvalidation></options>' >"$web/options.txt"
webport=$(free_port)
python3 -m http.server "$webport" --bind 127.0.0.1 --directory "$web" >"$logs/web.log" 2>&1 &
pids+=($!)
await_port "$webport"

# The maker's web services (the update feed, backup and event reports) answered by the
# tests' stand-in over HTTPS.
python3 -u "$repo/tests/standins/http_standin.py" --cert "$ca/server.pem" --key "$ca/server.key" \
  >"$logs/webservices.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do grep -q '^listening on' "$logs/webservices.log" && break; sleep 0.1; done
servicesport=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$logs/webservices.log")
[ -n "$servicesport" ] || { echo "the web services' stand-in did not start; see $logs/webservices.log" >&2; exit 1; }

# The service's settings: storage on s3rver over HTTPS, the online check on the web
# server, the maker's web services on the stand-in, notifications on a closed port
# (nothing of them runs here). A monitor that may read this file takes its hosts too.
settings=$root/var/lib/kestreldisk
mkdir -p "$settings"
(
  umask 077
  cat >"$settings/service.conf" <<EOF
# Written by scripts/try.sh
s3Host = s3.localhost
s3Port = $s3port
s3UseHTTPS = 1
onlineCheckURL = http://127.0.0.1:$webport
webServicesHost = 127.0.0.1:$servicesport
backupReportHost = 127.0.0.1:$servicesport
backupEventHost = 127.0.0.1:$servicesport
extraCABundle = $ca/ca.pem
notificationHost = 127.0.0.1:9
EOF
)

export KESTRELDISK_ROOT=$root
serviceport=$(free_port)
"$program" --service --servicePort="$serviceport" >"$logs/service.log" 2>&1 &
pids+=($!)
await_port "$serviceport"

cat <<EOF
s3rver:   https://127.0.0.1:$s3port (access key S3RVER, secret key S3RVER)
service:  127.0.0.1:$serviceport, as $(id -un), its folders under $root
sample:   $sample
EOF

headless=0
if [ -z "${DISPLAY:-}" ]; then
  headless=1
  for tool in Xvfb xwd xwininfo xdotool; do
    command -v "$tool" >/dev/null || {
      echo "no DISPLAY, and $tool is missing (xvfb, x11-apps, x11-utils, xdotool): bash scripts/install-deps.sh try" >&2
      exit 1
    }
  done
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$logs/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=:$(cat "$work/display")
  mkdir -p "$shots"
  # A steady caret, so that a picture holds still.
  mkdir -p "$work/config/gtk-3.0"
  printf '[Settings]\ngtk-cursor-blink = false\n' >"$work/config/gtk-3.0/settings.ini"
  export XDG_CONFIG_HOME=$work/config
fi

NO_AT_BRIDGE=1 "$program" --servicePort="$serviceport" >"$logs/monitor.log" 2>&1 &
monitor=$!
pids+=($monitor)

if [ "$headless" = 0 ]; then
  echo "The monitor runs on $DISPLAY; close it (or press Ctrl-C here) to stop everything."
  wait "$monitor" || true
  exit 0
fi

# ---- Without a display: the wizard is walked as a person would, with a picture of each step.
echo "No display: the monitor runs on Xvfb $DISPLAY; its setup is walked and photographed into $shots."
screen() { python3 "$repo/scripts/try_screen.py" "$@"; }
step=0 last=""
# Waits (at most 60 s) until the picture holds still for a second, then saves it as the
# next step.
shot() {
  local previous="" sum="" file same=0
  for _ in $(seq 120); do
    sum=$(screen)
    if [ "$sum" = "$previous" ]; then same=$((same + 1)); else same=0; fi
    [ "$same" -ge 2 ] && break
    previous=$sum
    sleep 0.5
  done
  step=$((step + 1))
  file=$(printf '%s/step-%02d-%s.png' "$shots" "$step" "$1")
  screen --png "$file" >/dev/null
  # The windows on the screen then, by title.
  printf '%s:\n%s\n' "$(basename "$file")" \
    "$(xwininfo -root -tree 2>/dev/null | grep -o '"[^"]*": (' | sed 's/: ($//; s/^/  /' | sort -u)" >>"$shots/windows.txt"
  echo "  $(basename "$file")"
  last=$sum
}
# Waits (at most 90 s) until the command succeeds; the walk ends when it does not.
await() {
  local what=$1
  shift
  for _ in $(seq 450); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$monitor" 2>/dev/null || break
    sleep 0.2
  done
  screen --png "$shots/stopped.png" >/dev/null || true
  echo "The walk stopped: $what did not happen (the screen then: $shots/stopped.png; logs: $logs)." >&2
  exit 1
}
changed() { [ "$(screen)" != "$last" ]; }
found() { [ -n "$(find "$@" -print -quit 2>/dev/null)" ]; }
window() { xdotool search --name "$1" | tail -1; }
absent() { [ -z "$(xdotool search --name "$1")" ]; }
# Clicks a window at x, y from its top left corner; a negative value counts from the
# right or bottom edge.
click() {
  local id X Y WIDTH HEIGHT SCREEN x=$2 y=$3
  id=$(window "$1")
  eval "$(xdotool getwindowgeometry --shell "$id")"
  [ "$x" -lt 0 ] && x=$((WIDTH + x))
  [ "$y" -lt 0 ] && y=$((HEIGHT + y))
  xdotool mousemove $((X + x)) $((Y + y)) click 1
}
type_text() { xdotool type --delay 40 "$1"; }
wizard="First Time Setup\$"
next() { click "$wizard" -149 -28; }
# The band of the wizard's page title changes with the page only (a blocked page does not
# redraw, but its pressed button may): a new page is a new title band with no box open.
title() { screen --top "$(window "$wizard")" 70; }
page=""
new_page() { absent "^Creating New Online Disk\$" && [ "$(title)" != "$page" ]; }
page_shot() {
  shot "$1"
  page=$(title)
}

await "the setup wizard" window "$wizard"
page_shot welcome
next
await "the account page" new_page
page_shot account
click "$wizard" 387 293
type_text S3RVER
click "$wizard" 407 333
type_text S3RVER
await "the typed keys" changed
shot account-keys
next
await "the disk page (the service tests the keys)" new_page
page_shot create-disk
next
await "the question before the disk is made" window "^Creating New Online Disk\$"
shot create-disk-confirm
# Yes, the right one of the box's two buttons.
click "^Creating New Online Disk\$" -130 -18
await "the disk's bucket on s3rver" found "$store" -mindepth 1 -maxdepth 1 -type d
await "the backup page" new_page
page_shot automatic-backup
click "$wizard" 191 495
selection="^Select Local Files and Folders for Backup\$"
await "the folder selection" window "$selection"
shot select-folders
# The sample's folders are opened one by one from the root, found by typing their names,
# and the sample is checked with the space bar.
click "$selection" 123 53
xdotool key Right
await "the top folders" changed
shot select-folders-top
IFS=/ read -r -a parts <<<"${sample#/}"
for ((i = 0; i < ${#parts[@]}; i++)); do
  type_text "${parts[i]}"
  await "the folder ${parts[i]}" changed
  shot "select-${parts[i]}"
  if [ $((i + 1)) -lt ${#parts[@]} ]; then
    xdotool key Right
    await "the folders in ${parts[i]}" changed
    shot "select-${parts[i]}-open"
  fi
done
xdotool key space
await "the checked sample" changed
shot select-sample-checked
click "$selection" -63 -38
await "the chosen folder on the backup page" changed
shot automatic-backup-chosen
next
await "the last page" new_page
page_shot setup-complete
next
await "the service's settings file" test -s "$root/var/lib/kestreldisk/kestreldiskserver-settings.xml"
await "the main window" window "Activity Monitor - "
shot main-window
click "Activity Monitor - " 89 45
# The pointer out of the way, so that the button's tooltip does not cover the status.
xdotool mousemove 0 "$(xwininfo -root | sed -n 's/^ *Height: //p')"
await "the first backup's snapshot on s3rver" found "$store" -path '*/BACKUPS/*' -name 'NEWEST._S3rver_object'
shot first-backup
echo "The wizard was walked to an online disk with a backup of $sample, and its first backup ran."

# Then whatever else shows up, until nothing has changed for --idle seconds.
since=$SECONDS
while kill -0 "$monitor" 2>/dev/null && [ $((SECONDS - since)) -lt "$idle" ]; do
  sleep 1
  if changed; then
    shot later
    since=$SECONDS
  fi
done
kill -0 "$monitor" 2>/dev/null || echo "The monitor ended; its output is in $logs/monitor.log."
