#!/usr/bin/env python3
"""Every translation unit of the build through GCC's front end, warnings as errors.

CI's builds compile with clang and precompiled headers; this pass proves that every file
(product, tests, tools, benchmarks, and the fuzz targets, which only clang links) also
compiles with GCC without them: that it includes what it uses and that GCC's front end
finds nothing to warn about. It runs each compile command of a GCC build folder's
compile_commands.json with -fsyntax-only (no code is made, so it costs a fraction of a
build); the headers the build generates are made first.

Usage: check_gcc_syntax.py <GCC build folder> [-j N]
The folder is configured by the caller, e.g.
  CC=gcc CXX=g++ cmake -S . -B build-gcc -G Ninja -DKD_WERROR=ON -DKD_BUILD_BENCH=ON -DKD_PCH=OFF
"""

import argparse
import concurrent.futures
import glob
import json
import os
import shlex
import subprocess
import sys
import time


def generated_headers(build):
    """The headers a custom command of the build makes (ninja's targets)."""
    out = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], check=True, capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        name, _, rule = line.rpartition(": ")
        if rule == "CUSTOM_COMMAND" and name.endswith((".h", ".hpp", ".inc")) and not os.path.isabs(name):
            found.append(name)
    return found


def syntax_command(entry):
    """The compile command of an entry with -fsyntax-only in place of its object file."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    for i, arg in enumerate(args):
        if arg != "-o" and (i == 0 or args[i - 1] != "-o"):
            out.append(arg)
    return out + ["-fsyntax-only"]


def fuzz_entries(root, entries):
    """The fuzz targets' sources with the flags of a program built on the same libraries
    (tools/): fuzz/ is configured only for clang's libFuzzer."""
    model = next((e for e in entries if "/tools/" in e["file"]), None)
    if model is None:
        return []
    out = []
    for src in sorted(glob.glob(os.path.join(root, "fuzz", "*_fuzz.cpp"))):
        args = syntax_command(model)
        args[args.index(model["file"])] = src
        out.append({"directory": model["directory"], "file": src, "arguments": args, "fuzz": True})
    return out


def run(entry):
    args = entry["arguments"] if entry.get("fuzz") else syntax_command(entry)
    proc = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], proc.returncode, proc.stdout + proc.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()
    root = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    with open(os.path.join(args.build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    compilers = {os.path.basename(shlex.split(e["command"])[0] if "command" in e else e["arguments"][0])
                 for e in entries}
    if not all(c.startswith(("g++", "gcc", "c++", "cc")) for c in compilers):
        print(f"{args.build}: compiled by {', '.join(sorted(compilers))}, not GCC")
        return 2
    for header in generated_headers(args.build):
        # Only the step that writes it: ninja would first build the libraries its target
        # links (CMake orders a target's custom commands after its dependencies).
        command = subprocess.run(["ninja", "-C", args.build, "-t", "commands", "-s", header], check=True,
                                 capture_output=True, text=True).stdout
        subprocess.run(command, shell=True, check=True, cwd=args.build, stdout=subprocess.DEVNULL)
    entries = entries + fuzz_entries(root, entries)
    failed = 0
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.j) as pool:
        for done in concurrent.futures.as_completed([pool.submit(run, e) for e in entries]):
            file, code, output = done.result()
            if code != 0:
                failed += 1
                print(f"--- {os.path.relpath(file, root)}\n{output}", end="", flush=True)
    print(f"GCC front end: {len(entries)} files, {failed} failed, {time.monotonic() - start:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
