#!/usr/bin/env python3
"""The layering of the libraries as a rule the build checks.

The order of the library folders is the list in the fenced "layers" block of
docs/architecture.md, lowest first. Which library a folder holds, its sources and its links
come from the build (the manifest cmake/KDLayers.cmake writes at configure time), so a
folder split into libraries of its own needs only its lines in that list. A library
(every target below a listed folder; tests/, bench/, fuzz/, tools/ and packaging/ are not
policed) fails the check when
  - its folder is not in the list;
  - it links a library of a folder later in the list;
  - one of its files includes ("x/y/Z.h") a header of a folder later in the list;
  - one of its sources includes a header of a library it does not link, directly or
    through the PUBLIC links of what it links; or one of its headers includes a header
    of a library it does not link PUBLIC (its users compile that header too);
  - it links a library none of its files includes a header of, or links PUBLIC one that
    only its sources include (that link is PRIVATE).
A library linked as a whole (an INTERFACE library of a folder of folders, kd_disk) stands
for its members. A header belongs to the library that compiles the .cpp of the same name,
else to every library of its folder.

Usage: check_layers.py <manifest> [--root <source tree>]; check_layers.py --self-test.
"""

import argparse
import os
import re
import sys
import tempfile

NOT_POLICED = ("tests", "bench", "fuzz", "tools", "packaging")
LIBRARY_TYPES = ("STATIC_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY")
FILE_TYPES = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.M)
LINK_ONLY = re.compile(r"^\$<LINK_ONLY:([^>]+)>$")


def read_layers(doc):
    """The folders of the "layers" block, lowest first."""
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    block = re.search(r"^```layers\n(.*?)^```", text, re.M | re.S)
    if not block:
        raise SystemExit(f"{doc}: no ```layers block")
    layers = []
    for line in block.group(1).splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            layers.append(line.rstrip("/"))
    return layers


def read_manifest(path):
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            kind, name, *rest = line.split()
            if kind == "target":
                targets[name] = {"type": rest[0], "dir": rest[1], "sources": [], "link": [], "ilink": []}
            else:
                targets[name]["sources" if kind == "source" else kind].append(rest[0])
    return targets


def policed(folder):
    return folder != "." and folder.split("/")[0] not in NOT_POLICED


class Build:
    def __init__(self, root, targets, layers):
        self.root = root
        self.targets = targets
        self.rank = {folder: i for i, folder in enumerate(layers)}
        self.errors = []
        # The libraries of the policed folders; an INTERFACE library without sources whose
        # folder is not a layer of its own stands for what it links.
        self.libs = {}
        self.aggregates = set()
        for name, t in targets.items():
            if t["type"] not in LIBRARY_TYPES or not policed(t["dir"]):
                continue
            if t["dir"] in self.rank:
                self.libs[name] = t
            elif t["type"] == "INTERFACE_LIBRARY" and not t["sources"]:
                self.aggregates.add(name)
            else:
                self.errors.append(f"{name}: its folder {t['dir']}/ is not in the layers of docs/architecture.md")
        for folder in layers:
            if not any(t["dir"] == folder for t in self.libs.values()):
                self.errors.append(f"docs/architecture.md: the layer {folder}/ holds no library of the build")
        self.folder_libs = {}
        self.file_owner = {}
        for name, t in self.libs.items():
            self.folder_libs.setdefault(t["dir"], []).append(name)
            for src in t["sources"]:
                self.file_owner[src] = name

    def resolve(self, names, public_only):
        """The project libraries a list of link items names (aggregates opened)."""
        out = set()
        for item in names:
            m = LINK_ONLY.match(item)
            if m:
                if public_only:
                    continue
                item = m.group(1)
            if item in self.libs:
                out.add(item)
            elif item in self.aggregates:
                out |= self.resolve(self.targets[item]["ilink"], True)
        return out

    def direct(self, name):
        t = self.libs[name]
        own = t["ilink"] if t["type"] == "INTERFACE_LIBRARY" else t["link"]
        return self.resolve(own, False)

    def public(self, name):
        return self.resolve(self.libs[name]["ilink"], True)

    def closure(self, start):
        seen = set()
        todo = list(start)
        while todo:
            lib = todo.pop()
            if lib not in seen:
                seen.add(lib)
                todo.extend(self.public(lib))
        return seen

    def owners(self, path):
        """The libraries a file of the tree belongs to (none outside the policed folders)."""
        if path in self.file_owner:
            return [self.file_owner[path]]
        folder = os.path.dirname(path)
        stem, ext = os.path.splitext(path)
        if ext in (".cpp", ".cc"):
            return []  # compiled by no library (a program's main.cpp, another platform's file)
        for cpp in (stem + ".cpp", stem + ".cc"):
            if cpp in self.file_owner:
                return [self.file_owner[cpp]]
        return self.folder_libs.get(folder, [])

    def check_links(self):
        for name in sorted(self.libs):
            folder = self.libs[name]["dir"]
            for dep in sorted(self.direct(name)):
                dep_folder = self.libs[dep]["dir"]
                if self.rank[dep_folder] > self.rank[folder]:
                    self.errors.append(f"{name} ({folder}/) links {dep} of the later layer {dep_folder}/")

    def own_links(self, name):
        """The project libraries a library names itself (not opened aggregates), and
        whether each is PUBLIC."""
        t = self.libs[name]
        links = {}
        for item in t["ilink"] if t["type"] == "INTERFACE_LIBRARY" else t["link"]:
            links.setdefault(item, True)
        for item in t["ilink"]:
            m = LINK_ONLY.match(item)
            if m:
                links[m.group(1)] = False
        return {lib: public for lib, public in links.items() if lib in self.libs}

    def check_includes(self):
        used = {n: set() for n in self.libs}
        used_by_headers = {n: set() for n in self.libs}
        allowed_cpp = {n: self.closure(self.direct(n)) | {n} for n in self.libs}
        allowed_h = {n: self.closure(self.public(n)) | {n} for n in self.libs}
        for folder in sorted(self.folder_libs):
            names = sorted(os.listdir(os.path.join(self.root, folder)))
            for file in names:
                path = f"{folder}/{file}"
                if not file.endswith(FILE_TYPES) or not os.path.isfile(os.path.join(self.root, path)):
                    continue
                owners = self.owners(path)
                if not owners:
                    continue
                header = not file.endswith((".cpp", ".cc"))
                allowed = allowed_h if header else allowed_cpp
                with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    if "/" not in inc or not os.path.isfile(os.path.join(self.root, inc)):
                        continue  # beside the file, or generated into the build
                    inc_folder = os.path.dirname(inc)
                    if not policed(inc_folder):
                        self.errors.append(f"{path}: includes {inc}, which no library holds")
                        continue
                    libs = self.owners(inc)
                    if not libs:
                        self.errors.append(f"{path}: includes {inc}, whose folder is no layer")
                        continue
                    for o in owners:
                        used[o].update(libs)
                        if header:
                            used_by_headers[o].update(libs)
                    inc_folder = self.libs[libs[0]]["dir"]
                    if self.rank[inc_folder] > self.rank[folder]:
                        self.errors.append(f"{path}: includes {inc} of the later layer {inc_folder}/")
                    elif not any(lib in allowed[o] for o in owners for lib in libs):
                        how = "link PUBLIC" if header else "link"
                        self.errors.append(f"{path}: includes {inc}, but {'/'.join(owners)} does not "
                                           f"{how} {' or '.join(libs)}")
        for name in sorted(self.libs):
            for lib, public in sorted(self.own_links(name).items()):
                if lib not in used[name]:
                    self.errors.append(f"{name} links {lib}, but none of its files includes a header of it")
                elif public and lib not in used_by_headers[name]:
                    self.errors.append(f"{name} links {lib} PUBLIC, but only its sources include it: PRIVATE")



def check(root, manifest):
    build = Build(root, read_manifest(manifest), read_layers(os.path.join(root, "docs/architecture.md")))
    build.check_links()
    build.check_includes()
    return build.errors


def self_test():
    """A tree of three layers, once as it should be and once with each fault planted."""
    files = {
        "docs/architecture.md": "```layers\na\nb\nc\n```\n",
        "a/A.h": "", "a/A.cpp": '#include "a/A.h"\n',
        "b/B.h": '#include "a/A.h"\n', "b/B.cpp": '#include "b/B.h"\n',
        "c/C.cpp": '#include "b/B.h"\n',
    }
    manifest = ("target ka STATIC_LIBRARY a\nsource ka a/A.cpp\n"
                "target kb STATIC_LIBRARY b\nsource kb b/B.cpp\nlink kb ka\nilink kb ka\n"
                "target kc STATIC_LIBRARY c\nsource kc c/C.cpp\nlink kc kb\nilink kc $<LINK_ONLY:kb>\n")
    # Planted faults: an include and a link of a later layer, an include of a library
    # not linked, a header that needs a PRIVATE link, a link not used, a PUBLIC link only
    # the sources use; and a library reached through PUBLIC links is enough.
    both = '#include "b/B.h"\n#include "a/A.h"\n'
    private_a = "drop ilink kb ka\nilink kb $<LINK_ONLY:ka>\n"
    cases = [
        ({}, "", []),
        ({"a/A.cpp": '#include "c/C.h"\n', "c/C.h": ""}, "", ["a/A.cpp: includes c/C.h of the later layer c/"]),
        ({"a/A.cpp": '#include "c/C.h"\n', "c/C.h": ""}, "link ka kc\nilink ka $<LINK_ONLY:kc>\n",
         ["ka (a/) links kc of the later layer c/", "a/A.cpp: includes c/C.h of the later layer c/"]),
        ({"c/C.cpp": both}, "", []),
        ({"c/C.cpp": both, "b/B.h": "", "b/B.cpp": '#include "a/A.h"\n'}, private_a,
         ["c/C.cpp: includes a/A.h, but kc does not link ka"]),
        ({}, private_a, ["b/B.h: includes a/A.h, but kb does not link PUBLIC ka"]),
        ({}, "link kc ka\nilink kc $<LINK_ONLY:ka>\n", ["kc links ka, but none of its files includes a header of it"]),
        ({}, "drop ilink kc $<LINK_ONLY:kb>\nilink kc kb\n", ["kc links kb PUBLIC, but only its sources include it: PRIVATE"]),
    ]
    failed = 0
    for planted, extra, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**files, **planted}.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            lines = manifest.splitlines()
            for line in extra.splitlines():
                if line.startswith("drop "):
                    lines.remove(line[5:])
                else:
                    lines.append(line)
            with open(os.path.join(root, "manifest"), "w") as f:
                f.write("\n".join(lines) + "\n")
            errors = check(root, os.path.join(root, "manifest"))
            if errors != expected:
                failed += 1
                print(f"self-test: planted {planted} {extra!r}: expected {expected!r}, got {errors}")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("manifest", nargs="?")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if not args.manifest:
        parser.error("the manifest is needed (<build>/kd_layers.txt)")
    errors = check(os.path.abspath(args.root), args.manifest)
    for error in errors:
        print(error)
    if errors:
        print(f"{len(errors)} faults of the layering (docs/architecture.md, \"Layout\")")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
