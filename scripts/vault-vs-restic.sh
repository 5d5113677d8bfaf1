#!/usr/bin/env bash
# Backup and restore of four data sets by this project (an encrypted vault on s3rver),
# restic (encrypted, to the same s3rver and to a local repository) and borg (encrypted,
# local repository), all in one run; prints the median seconds, MB/s and peak RSS of each
# step and the ratios of this project to restic on s3rver. The project and restic speak
# TLS to one s3rver (over plain HTTP s3rver would keep restic's chunked upload framing
# inside its objects), and they take turns going first: odd runs start with the project,
# even runs with restic.
# Run by hand (not in CI): docs/performance.md, "Backup and restore against restic and borg".
#
# Usage: scripts/vault-vs-restic.sh [--small] [--size <MB>] [--files <n>] [--runs <n>] [--build <dir>] [--driver <file>] [--restic-s3-only] [--compare <file>] [--sets <list>] [--project-setting name=value] [--uploads <n>] [--profile <dir>] [--s3rver-threads <n>]
#   --size   MB of each of the random and the text set (default 1024)
#   --files  number of 4 KB files of the small-file set (default 20000)
#   --runs   runs per tool and set; the table shows medians (default 3)
#   --small  a quick run: --size 64 --files 2000
#   --build  the Release build folder (default build-release)
#   --driver a kd_vault_bench built before (say, of an older commit, for a before-and-after
#            pair) instead of the one the script builds; it must take --tls-ca
#   --restic-s3-only  leaves restic-local and borg out (the ratios need only restic-s3)
#   --compare  another kd_vault_bench (say, of an older commit; it must take --tls-ca) run
#            in turn with the driver in place of restic and borg, the first of each pair
#            alternating; the table
#            compares the two by wall time and CPU time (process and worker thread)
#   --sets   the sets to run, comma-separated (default random,text,small)
#   --project-setting  a setting of the project's engine, e.g. hashThreads=3 (repeatable)
#   --uploads  chunk uploads at once in the project's backups (default: none named, the
#            engine chooses as for a user's job; restic keeps 5 connections to the storage)
#   --profile  also records each run of the project under perf (perf.data files in that
#            folder, kept; their timings are off by perf's cost, so the table is too)
#   --s3rver-threads  libuv's thread pool size in the s3rver (node's default: 4);
#            their file writes run there, and with 4 it bounds how many objects they store
# The sets: random (16 files), text (16 files), small files, and an unchanged re-backup
# of the random and of the small set, beside a bare lstat walk of the small set (find).
# Every step of every tool is one command timed whole (process start, the password's key,
# opening the vault or repository, the step, the exit); the project's commands keep the
# vault's local files in a state folder from one to the next, as the service keeps them.
# Every restore is compared with its original (diff -r); a difference ends the run with
# status 1. s3rver, the data and the repositories live in a temporary folder that is
# removed on exit, also on Ctrl-C. To hold every process to some CPUs, run the script
# under taskset (taskset -c 0-3 scripts/vault-vs-restic.sh ...): the servers, restic and
# the project inherit the mask, and the project sizes its pools from it.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb=1024
files=20000
runs=3
build=build-release
profile=""
driver=""
others=1
compare=""
sets="random,text,small"
settings=()
while [ $# -gt 0 ]; do
  case "$1" in
    --small) size_mb=64; files=2000; shift ;;
    --size) size_mb=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --driver) driver=$(realpath "$2"); shift 2 ;;
    --restic-s3-only) others=0; shift ;;
    --compare) compare=$(realpath "$2"); shift 2 ;;
    --sets) sets=$2; shift 2 ;;
    --project-setting) settings+=(--setting "$2"); shift 2 ;;
    --uploads) settings+=(--uploads "$2"); shift 2 ;;
    --profile) profile=$(realpath -m "$2"); shift 2 ;;
    --s3rver-threads) export UV_THREADPOOL_SIZE=$2; shift 2 ;;
    *) sed -n '11,31p' "$0" >&2; exit 2 ;;
  esac
done

# ---- tools: restic, borg and GNU time from Debian, the engine's driver, s3rver
missing=()
for p in restic borgbackup time openssl python3 diffutils $([ -n "$profile" ] && echo linux-perf); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_BUILD_TESTS=OFF >/dev/null
if [ -z "$driver" ]; then
  cmake --build "$build" -j 4 --target kd_vault_bench >/dev/null
  driver=$(realpath "$build/tools/kd_vault_bench")
fi
bash scripts/install-peers.sh "$build" >/dev/null
s3rver_js=$(realpath "$build/peers/node_modules/s3rver/bin/s3rver.js")

# ---- the temporary folder and the servers, stopped and removed on any exit
work=$(mktemp -d "${TMPDIR:-/tmp}/kd-vs-restic.XXXXXX")
server_pids=()
cleanup() {
  local pid
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a server in the background, logging to $work/<name>.log; sets port to the port
# that its log announces after the marker text.
start_server() {
  local name=$1 marker=$2
  shift 2
  "$@" >"$work/$name.log" 2>&1 &
  server_pids+=($!)
  local i
  port=""
  for i in $(seq 600); do
    port=$(grep -o "$marker[0-9]*" "$work/$name.log" 2>/dev/null | head -1 | grep -o '[0-9]*$' || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "$name did not start:" >&2; cat "$work/$name.log" >&2; exit 1; }
}

# The test CA's steps: a CA and a server certificate for 127.0.0.1.
ca=$work/ca
mkdir -p "$ca"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=BenchCA -keyout "$ca/ca.key" -out "$ca/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$ca/server.key" -out "$ca/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:s3.localhost,DNS:*.s3.localhost\nbasicConstraints=CA:FALSE\n' \
  >"$ca/ext.cnf"
openssl x509 -req -in "$ca/server.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial -days 2 \
  -out "$ca/server.pem" -extfile "$ca/ext.cnf" 2>/dev/null

# One s3rver over TLS for both tools: over plain HTTP it keeps restic's chunked upload
# framing inside the objects.
mkdir -p "$work/s3-tls" "$work/options"
echo "<options><chunkvalidation>0</chunkvalidation></options>" >"$work/options/options.txt"
# The same server answers the engine's online check, as the real host does.
echo OK >"$work/options/check.txt"
start_server s3-tls "listening on 127.0.0.1:" node "$s3rver_js" -d "$work/s3-tls" -a 127.0.0.1 -p 0 \
  --service-endpoint localhost --allow-mismatched-signatures --key "$ca/server.key" --cert "$ca/server.pem"
tls_port=$port
s3_port=$tls_port
start_server options " port " python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/options"
options_port=$port

# ---- the data sets, the same bytes on every run. Each random file is its own counter
# stream: the file number sits in the IV's high 64 bits, so no two files share 16 bytes in
# step (IVs 1, 2, ... would give the same stream shifted by one block, which
# deduplication finds).
data=$work/data
mkdir -p "$data/random" "$data/text" "$data/small"
per_file=$((size_mb * 1048576 / 16))
for i in $(seq -w 1 16); do
  { openssl enc -aes-256-ctr -nosalt -K "$(printf '%064d' 7)" -iv "$(printf '%016x%016x' "$((10#$i))" 0)" </dev/zero 2>/dev/null || true; } |
    head -c "$per_file" >"$data/random/part-$i.bin"
done
python3 - "$data" "$per_file" "$files" <<'EOF'
import random, sys
data, per_file, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
# A vocabulary of 5000 made-up words with Zipf weights, made into a pool of 200,000
# sentences; each file draws sentences from the pool at random (1 GB in seconds). The
# pool is far larger than deflate's window and a chunk spans hundreds of sentences, so
# neither compression nor deduplication sees repeats: the text deflates to about 40 %.
letters = "etaoinshrdlucmfwypvbgkqjxz"
words = ["".join(rng.choices(letters, weights=range(26, 0, -1), k=rng.randint(1, 10))) for _ in range(5000)]
cum, total = [], 0.0
for r in range(len(words)):
    total += 1.0 / (r + 1)
    cum.append(total)
def sentence():
    line = " ".join(rng.choices(words, cum_weights=cum, k=rng.randint(4, 16)))
    return line[0].upper() + line[1:] + ".\n"
pool = [sentence() for _ in range(200000)]
for i in range(1, 17):
    with open(f"{data}/text/part-{i:02d}.txt", "w") as out:
        written = 0
        while written < per_file:
            block = "".join(rng.choices(pool, k=20000))[: per_file - written]
            out.write(block)
            written += len(block)
for i in range(files):
    folder = f"{data}/small/d{i // 200:03d}"
    if i % 200 == 0:
        import os
        os.makedirs(folder, exist_ok=True)
    with open(f"{folder}/f{i:05d}.dat", "wb") as out:
        out.write(rng.randbytes(4096))
EOF
bytes_of() { du -sb --apparent-size "$1" | cut -f1; }
declare -A set_bytes=([random]=$(bytes_of "$data/random") [text]=$(bytes_of "$data/text")
  [small]=$(bytes_of "$data/small") [unchanged]=$(bytes_of "$data/random"))

# ---- the runs; each result line: tool set run seconds peak-KiB
results=$work/results.txt
: >"$results"
password=bench-password-0123
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER RESTIC_PASSWORD=$password BORG_PASSPHRASE=$password

check_restore() {  # original, restored copy
  if ! diff -r -q "$1" "$2" >"$work/diff.txt" 2>&1; then
    echo "RESTORE DIFFERS: $2" >&2
    head -20 "$work/diff.txt" >&2
    exit 1
  fi
}

# Runs a command under GNU time; appends "tool set run seconds KiB". The data sets and what
# the step before wrote go to the disk first (untimed), so that no step pays for another's
# writeback.
timed() {
  local tool=$1 set=$2 run=$3 load
  shift 3
  sync
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -f '%e %M %U %S' -o "$work/time.txt" "$@" >"$work/cmd.log" 2>&1 || {
    echo "$tool $set run $run failed:" >&2
    tail -20 "$work/cmd.log" >&2
    exit 1
  }
  local s kib user sys
  read -r s kib user sys <"$work/time.txt"
  echo "$tool $set $run $s $kib $(python3 -c "print(round($user + $sys, 2))") - $load" >>"$results"
}

# One step of the project as a command of its own, timed whole; also records the step's
# time inside the process (from queueing the operation until the engine is idle) as the
# tool "<tool>-step", and the engine's worker thread's CPU time.
timed_project() {  # tool name run command...
  local tool=$1 name=$2 run=$3
  shift 3
  local perf=()
  [ -n "$profile" ] && mkdir -p "$profile" &&
    perf=(perf record -q --call-graph dwarf,8192 -F 199 -o "$profile/$tool-$name-$run.data" --)
  timed "$tool" "$name" "$run" "${perf[@]}" "$@"
  # "step <name> seconds <s> peak_kib <KiB> cpu_s <s> worker_cpu_s <s> errors ..."
  local seconds kib cpu worker
  read -r _ _ _ seconds _ kib _ cpu _ worker _ < <(grep '^step ' "$work/cmd.log")
  local line
  line=$(tail -1 "$results")
  # The whole command's line gets the worker's CPU time; the step's own line follows.
  sed -i '$ d' "$results"
  echo "$line" | awk -v w="$worker" '{ $7 = w; print }' >>"$results"
  echo "$tool-step $name $run $seconds $kib $cpu $worker $(echo "$line" | awk '{ print $8 }')" >>"$results"
}

run_project() {  # set run [tool driver]
  local set=$1 run=$2 tool=${3:-project} bench=${4:-$driver} out=$work/restored
  local state=$work/state-$tool-$set-$run bucket=kd-$tool-$set-$run
  rm -rf "$out" "$state" && mkdir -p "$out" "$state"
  local common=(--s3-port "$s3_port" --tls-ca "$ca/ca.pem" --options-port "$options_port" --bucket "$bucket"
    --password "$password" --state "$state")
  # Made untimed, as restic's repository is (restic init).
  "$bench" "${common[@]}" --create >"$work/cmd.log" 2>&1 || {
    echo "$tool $set run $run: the vault could not be made:" >&2
    cat "$work/cmd.log" >&2
    exit 1
  }
  local names=("$set")
  [ "$set" = random ] && names+=(unchanged)
  [ "$set" = small ] && names+=(small-unchanged)
  names+=("$set-restore")
  local name step
  for name in "${names[@]}"; do
    step=backup
    [ "$name" = "$set-restore" ] && step=restore
    timed_project "$tool" "$name" "$run" "$bench" "${common[@]}" --folder "$data/$set" --restore-to "$out" \
      --steps "$step" "${settings[@]}"
  done
  check_restore "$data/$set" "$out/$set"
  rm -rf "$out" "$state" "$work/s3-tls/$bucket"
}

run_restic() {  # tool (restic-s3 or restic-local) set run
  local tool=$1 set=$2 run=$3 repo out=$work/restored
  if [ "$tool" = restic-s3 ]; then repo=s3:https://127.0.0.1:$tls_port/restic-$set-$run; else repo=$work/restic-$set-$run; fi
  local restic=(restic -q -r "$repo" --cacert "$ca/ca.pem" --cache-dir "$work/restic-cache")
  "${restic[@]}" init >/dev/null
  timed "$tool" open "$run" "${restic[@]}" cat config
  timed "$tool" "$set" "$run" "${restic[@]}" backup "$data/$set"
  [ "$set" = random ] && timed "$tool" unchanged "$run" "${restic[@]}" backup "$data/$set"
  [ "$set" = small ] && timed "$tool" small-unchanged "$run" "${restic[@]}" backup "$data/$set"
  rm -rf "$out"
  timed "$tool" "$set-restore" "$run" "${restic[@]}" restore latest --target "$out"
  check_restore "$data/$set" "$out$data/$set"
  rm -rf "$out" "$work/restic-cache" "$work/restic-$set-$run" "$work/s3-tls/restic-$set-$run"
}

run_borg() {  # set run
  local set=$1 run=$2 repo=$work/borg-$set-$run out=$work/restored
  export BORG_BASE_DIR=$work/borg-base
  borg init -e repokey "$repo" >/dev/null 2>&1
  timed borg open "$run" borg list "$repo"
  timed borg "$set" "$run" borg create "$repo::first" "$data/$set"
  [ "$set" = random ] && timed borg unchanged "$run" borg create "$repo::second" "$data/$set"
  [ "$set" = small ] && timed borg small-unchanged "$run" borg create "$repo::second" "$data/$set"
  rm -rf "$out" && mkdir -p "$out"
  (cd "$out" && timed borg "$set-restore" "$run" borg extract "$repo::first")
  check_restore "$data/$set" "$out$data/$set"
  rm -rf "$out" "$repo" "$BORG_BASE_DIR"
}

echo "sets: random and text ${size_mb} MB each, $files small files; $runs runs; s3rver on :$tls_port (TLS, both tools)"
echo "CPUs this run may use: $(nproc) of $(nproc --all)"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq "$runs"); do
  for set in ${sets//,/ }; do
    echo "run $run: $set" >&2
    if [ -n "$compare" ]; then
      # Each pair starts with the other binary than the pair before.
      if [ $((run % 2)) = 1 ]; then
        run_project "$set" "$run" && run_project "$set" "$run" compare "$compare"
      else
        run_project "$set" "$run" compare "$compare" && run_project "$set" "$run"
      fi
      continue
    fi
    # The project and restic take turns going first.
    if [ $((run % 2)) = 1 ]; then
      run_project "$set" "$run"
      run_restic restic-s3 "$set" "$run"
    else
      run_restic restic-s3 "$set" "$run"
      run_project "$set" "$run"
    fi
    # What a walk of the small set costs with nothing else done: the yardstick of the
    # unchanged re-backup.
    if [ "$set" = small ]; then
      # GNU time shows hundredths; the walk of a few thousand files takes less.
      start=$(date +%s.%N)
      find "$data/small" -printf "%s %T@\n" >/dev/null
      echo "walk small-walk $run $(python3 -c "print(round($(date +%s.%N) - $start, 4))") 0" >>"$results"
    fi
    if [ "$others" = 1 ]; then
      run_restic restic-local "$set" "$run"
      run_borg "$set" "$run"
    fi
  done
done

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- the table
python3 - "$results" "${set_bytes[random]}" "${set_bytes[text]}" "${set_bytes[small]}" "$(nproc)" <<'EOF'
import statistics, sys
from collections import defaultdict
results, nbytes = sys.argv[1], {"random": int(sys.argv[2]), "text": int(sys.argv[3]), "small": int(sys.argv[4])}
nbytes["unchanged"] = nbytes["random"]
seconds, peaks, cpus, workers, loads = (defaultdict(list) for _ in range(5))
for line in open(results):
    # "tool step run s KiB", and for the project's drivers "cpu-s worker-cpu-s load" after it
    tool, step, run, s, kib, *more = line.split()
    seconds[tool, step].append(float(s))
    peaks[tool, step].append(int(kib))
    if more and more[0] != "-":
        cpus[tool, step].append(float(more[0]))
    if more and more[1] != "-":
        workers[tool, step].append(float(more[1]))
    if more:
        loads[tool, step].append(float(more[2]))
steps = [("random", "random backup"), ("random-restore", "random restore"), ("text", "text backup"),
         ("text-restore", "text restore"), ("small", "small backup"), ("small-restore", "small restore"),
         ("unchanged", "unchanged backup"), ("small-unchanged", "small unchanged backup"),
         ("small-walk", "small set, bare lstat walk"), ("open", "open only (start, key)")]
tools = ["project", "project-step", "restic-s3", "restic-local", "borg", "walk"]
med = lambda v: statistics.median(v)
fmt = lambda v: "%.2f" % med(v) if v else ""
if any(tool == "compare" for tool, _ in seconds):
    # The driver against the other binary: wall and CPU medians, and their ratios.
    print("| step | binary | s (median) | s (min-max) | CPU s | worker CPU s | load at start | s / compare "
          "| CPU / compare | worker CPU / compare |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for step, label in steps:
        for tool in ("project", "compare"):
            if (tool, step) not in seconds:
                continue
            key, other = (tool, step), ("compare", step)
            ratios = ["", "", ""]
            if tool == "project" and other in seconds:
                ratios[0] = "%.2f" % (med(seconds[key]) / med(seconds[other]))
                if cpus[key] and cpus[other]:
                    ratios[1] = "%.2f" % (med(cpus[key]) / med(cpus[other]))
                if workers[key] and workers[other]:
                    ratios[2] = "%.2f" % (med(workers[key]) / med(workers[other]))
            load = "%.1f-%.1f" % (min(loads[key]), max(loads[key])) if loads[key] else ""
            print("| %s | %s | %.2f | %.2f-%.2f | %s | %s | %s | %s |" % (
                label, tool, med(seconds[key]), min(seconds[key]), max(seconds[key]), fmt(cpus[key]),
                fmt(workers[key]), load, " | ".join(ratios)))
    sys.exit(0)
print("| step | tool | s (median) | s (min-max) | MB/s | peak RSS MiB | CPU s | load | time / restic-s3 | RSS / restic-s3 |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for step, label in steps:
    size = nbytes.get(step.split("-")[0], 0)
    for tool in tools:
        if (tool, step) not in seconds:
            continue
        s, rss = med(seconds[tool, step]), med(peaks[tool, step]) / 1024
        ratio = rss_ratio = ""
        if tool == "project" and ("restic-s3", step) in seconds:
            ratio = "%.2f" % (s / med(seconds["restic-s3", step]))
            rss_ratio = "%.2f" % (rss * 1024 / med(peaks["restic-s3", step]))
        rate = "%.1f" % (size / 1e6 / s) if size else ""
        spread = "%.2f-%.2f" % (min(seconds[tool, step]), max(seconds[tool, step]))
        load = "%.1f-%.1f" % (min(loads[tool, step]), max(loads[tool, step])) if loads[tool, step] else ""
        print("| %s | %s | %.2f | %s | %s | %.0f | %s | %s | %s | %s |" % (
            label, tool, s, spread, rate, rss, fmt(cpus[tool, step]), load, ratio, rss_ratio))
print()
def ratio(step):
    if ("project", step) not in seconds or ("restic-s3", step) not in seconds:
        return None
    return med(seconds["project", step]) / med(seconds["restic-s3", step])
rss_ratios = [med(peaks["project", s]) / med(peaks["restic-s3", s]) for s, _ in steps
              if ("project", s) in peaks and ("restic-s3", s) in peaks]
worst = max(rss_ratios) if rss_ratios else None
# Every step at or below 0.8 of restic-s3's time, both timed as whole commands.
goals = [("%s at or below 0.8 of restic-s3" % label, ratio(step), 0.8) for step, label in steps
         if step not in ("small-walk", "open")]
if ("project-step", "small-unchanged") in seconds and ("walk", "small-walk") in seconds:
    print("- small unchanged re-backup, the engine's step alone, times a bare lstat walk: %.2f" %
          (med(seconds["project-step", "small-unchanged"]) / med(seconds["walk", "small-walk"])))
for text, value, limit in goals:
    if value is not None:
        print("- %s: %.2f, %s" % (text, value, "met" if value <= limit else "MISSED"))
if worst is not None:
    print("- peak RSS below restic-s3's in every step (highest ratio): %.2f, %s" % (worst, "met" if worst < 1.0 else "MISSED"))
EOF
