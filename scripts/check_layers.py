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
  - one of its files includes a header of a folder later in the list, in any form:
    "x/y/Z.h" or <x/y/Z.h> from the top of the tree, "Z.h" or "../../x/y/Z.h" from the
    including file's folder;
  - one of its sources includes a header of a library it does not link, directly or
    through the PUBLIC links of what it links; or one of its headers includes a header
    of a library it does not link PUBLIC (its users compile that header too);
  - it links a library none of its files includes a header of, or links PUBLIC one that
    only its sources include (that link is PRIVATE);
  - its links make a cycle with other libraries' (also PRIVATE links between libraries of
    one folder, which the order of the list does not catch);
  - it links a whole layer (an INTERFACE library of a folder of folders, kd_net) of whose
    members its files include the headers of only some: it links those members.
A library linked as a whole stands for its members elsewhere; an ALIAS stands for the
target it names. A header belongs to the library that compiles the .cpp of the same name,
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
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"]+)"|<([^>]+)>)', re.M)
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
    """The targets of the manifest, every linked ALIAS replaced by the target it names."""
    targets = {}
    aliases = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            kind, name, *rest = line.split()
            if kind == "target":
                targets[name] = {"type": rest[0], "dir": rest[1], "sources": [], "link": [], "ilink": []}
            elif kind == "alias":
                aliases[name] = rest[0]
            else:
                targets[name]["sources" if kind == "source" else kind].append(rest[0])

    def real(item):
        m = LINK_ONLY.match(item)
        if m:
            return f"$<LINK_ONLY:{aliases.get(m.group(1), m.group(1))}>"
        return aliases.get(item, item)

    for t in targets.values():
        for kind in ("link", "ilink"):
            t[kind] = [real(item) for item in t[kind]]
    return targets


def included_paths(root, path, text):
    """What a file of the tree includes, as paths from the top of the tree: a quoted name
    is looked for beside the file first, then (as an angle-bracketed one) from the top.
    Names found in neither place (system and generated headers) are left out."""
    folder = os.path.dirname(path)
    out = []
    for quoted, angled in INCLUDE.findall(text):
        tries = [os.path.join(folder, quoted), quoted] if quoted else [angled]
        for inc in tries:
            inc = os.path.normpath(inc)
            if not inc.startswith(".." + os.sep) and inc != ".." and os.path.isfile(os.path.join(root, inc)):
                out.append(inc)
                break
    return out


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

    def check_cycles(self):
        """Every cycle of links (PUBLIC or PRIVATE): one fault for each set of libraries
        that reach each other, named by the shortest cycle through the first of them."""
        edges = {name: sorted(self.direct(name)) for name in self.libs}
        reach = {}
        for start in self.libs:
            seen = set()
            todo = list(edges[start])
            while todo:
                lib = todo.pop()
                if lib not in seen:
                    seen.add(lib)
                    todo.extend(edges[lib])
            reach[start] = seen
        reported = set()
        for start in sorted(self.libs):
            if start in reported or start not in reach[start]:
                continue
            members = {lib for lib in reach[start] if start in reach[lib]}
            reported |= members
            came_from = {}  # breadth first from start: the shortest way back to it
            todo = [start]
            while start not in came_from:
                nxt = []
                for lib in todo:
                    for dep in edges[lib]:
                        if dep not in came_from:
                            came_from[dep] = lib
                            nxt.append(dep)
                todo = nxt
            path = [start]
            while came_from[path[-1]] != start:
                path.append(came_from[path[-1]])
            path = [start] + path[::-1]
            others = sorted(members - set(path))
            also = f" (and through {', '.join(others)})" if others else ""
            self.errors.append(f"the links {' -> '.join(path)} make a cycle{also}")

    def named_links(self, name):
        """What a library links itself (aggregates not opened), and whether each is PUBLIC."""
        t = self.libs[name]
        links = {}
        for item in t["ilink"] if t["type"] == "INTERFACE_LIBRARY" else t["link"]:
            links.setdefault(item, True)
        for item in t["ilink"]:
            m = LINK_ONLY.match(item)
            if m:
                links[m.group(1)] = False
        return links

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
                for inc in included_paths(self.root, path, text):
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
            links = self.named_links(name)
            for agg, public in sorted((a, p) for a, p in links.items() if a in self.aggregates):
                members = self.resolve([agg], True)
                mine = sorted(members & used[name])
                if not mine:
                    self.errors.append(f"{name} links {agg}, but none of its files includes a header of it")
                elif len(mine) < len(members):
                    self.errors.append(f"{name} links the whole {agg}, but its files include headers of "
                                       f"{', '.join(mine)} only: it links {'those' if len(mine) > 1 else 'that'}")
                elif public and not members & used_by_headers[name]:
                    self.errors.append(f"{name} links {agg} PUBLIC, but only its sources include it: PRIVATE")
            for lib, public in sorted((l, p) for l, p in links.items() if l in self.libs):
                if lib not in used[name]:
                    self.errors.append(f"{name} links {lib}, but none of its files includes a header of it")
                elif public and lib not in used_by_headers[name]:
                    self.errors.append(f"{name} links {lib} PUBLIC, but only its sources include it: PRIVATE")



def check(root, manifest):
    build = Build(root, read_manifest(manifest), read_layers(os.path.join(root, "docs/architecture.md")))
    build.check_links()
    build.check_cycles()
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
    later_c = ["a/A.cpp: includes c/C.h of the later layer c/"]
    # A second library in b/: each links the other PRIVATE, which the order cannot see.
    b2 = {"b/B2.h": "", "b/B2.cpp": '#include "b/B2.h"\n#include "b/B.h"\n', "b/B.cpp": '#include "b/B.h"\n#include "b/B2.h"\n'}
    b2_links = ("target kb2 STATIC_LIBRARY b\nsource kb2 b/B2.cpp\nlink kb2 kb\nilink kb2 $<LINK_ONLY:kb>\n"
                "link kb kb2\nilink kb $<LINK_ONLY:kb2>\n")
    # A whole layer d/ of two concerns between b/ and c/, linked as one by c/.
    d_files = {"docs/architecture.md": "```layers\na\nb\nd/x\nd/y\nc\n```\n", "d/x/X.h": "", "d/x/X.cpp": "",
               "d/y/Y.h": "", "d/y/Y.cpp": ""}
    d_links = ("target kx STATIC_LIBRARY d/x\nsource kx d/x/X.cpp\ntarget ky STATIC_LIBRARY d/y\nsource ky d/y/Y.cpp\n"
               "target kd INTERFACE_LIBRARY d\nilink kd kx\nilink kd ky\nlink kc kd\nilink kc $<LINK_ONLY:kd>\n")
    cases = [
        ({}, "", []),
        ({"a/A.cpp": '#include "c/C.h"\n', "c/C.h": ""}, "", ["a/A.cpp: includes c/C.h of the later layer c/"]),
        ({"a/A.cpp": '#include "c/C.h"\n', "c/C.h": ""}, "link ka kc\nilink ka $<LINK_ONLY:kc>\n",
         ["ka (a/) links kc of the later layer c/", "the links ka -> kc -> kb -> ka make a cycle"] + later_c),
        ({"c/C.cpp": both}, "", []),
        ({"c/C.cpp": both, "b/B.h": "", "b/B.cpp": '#include "a/A.h"\n'}, private_a,
         ["c/C.cpp: includes a/A.h, but kc does not link ka"]),
        ({}, private_a, ["b/B.h: includes a/A.h, but kb does not link PUBLIC ka"]),
        ({}, "link kc ka\nilink kc $<LINK_ONLY:ka>\n", ["kc links ka, but none of its files includes a header of it"]),
        ({}, "drop ilink kc $<LINK_ONLY:kb>\nilink kc kb\n", ["kc links kb PUBLIC, but only its sources include it: PRIVATE"]),
        # Every form of an include: angle brackets from the top, a path from the file's folder.
        ({"a/A.cpp": "#include <c/C.h>\n", "c/C.h": ""}, "", later_c),
        ({"a/A.cpp": '#include "../c/C.h"\n', "c/C.h": ""}, "", later_c),
        ({"a/A.cpp": '#include "../a/../c/C.h"\n', "c/C.h": ""}, "", later_c),
        ({"c/C.cpp": '#include "../b/B.h"\n'}, "", []),
        ({"c/C.cpp": "#include <b/B.h>\n#include <a/A.h>\n", "b/B.h": "", "b/B.cpp": '#include "../a/A.h"\n'}, private_a,
         ["c/C.cpp: includes a/A.h, but kc does not link ka"]),
        # A header beside the file that another library of its folder compiles.
        ({"b/B2.h": "", "b/B2.cpp": '#include "B.h"\n'}, "target kb2 STATIC_LIBRARY b\nsource kb2 b/B2.cpp\n",
         ["b/B2.cpp: includes b/B.h, but kb2 does not link kb"]),
        # An ALIAS is the library it names: here a link back from a/ to c/.
        ({"a/A.cpp": '#include "c/C.h"\n', "c/C.h": ""}, "link ka k::c\nilink ka $<LINK_ONLY:k::c>\nalias k::c kc\n",
         ["ka (a/) links kc of the later layer c/", "the links ka -> kc -> kb -> ka make a cycle"] + later_c),
        ({}, "drop link kc kb\nlink kc k::b\nalias k::b kb\n", []),
        # PRIVATE links between two libraries of one folder that make a cycle.
        (b2, b2_links, ["the links kb -> kb2 -> kb make a cycle"]),
        (b2, b2_links.replace("link kb2 kb\nilink kb2 $<LINK_ONLY:kb>\n", ""), ["b/B2.cpp: includes b/B.h, but kb2 does not link kb"]),
        # A whole layer linked where one of its concerns is used; all of them; none.
        ({**d_files, "c/C.cpp": '#include "b/B.h"\n#include "d/x/X.h"\n'}, d_links,
         ["kc links the whole kd, but its files include headers of kx only: it links that"]),
        ({**d_files, "c/C.cpp": '#include "b/B.h"\n#include <d/x/X.h>\n#include "../d/y/Y.h"\n'}, d_links, []),
        ({**d_files}, d_links, ["kc links kd, but none of its files includes a header of it"]),
        ({**d_files, "c/C.cpp": '#include "b/B.h"\n#include "d/x/X.h"\n'}, d_links.replace("kd\nilink kc $<LINK_ONLY:kd>", "k::d\nalias k::d kd"),
         ["kc links the whole kd, but its files include headers of kx only: it links that"]),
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
