#!/usr/bin/env python3
"""Finds the sources whose file-local names clash in a unity batch.

Builds the given build folder (configured with -DREDEZUR_UNITY_BUILD=ON) with
`ninja -k 0`, reads the compiler's errors, and names each file that redefines
a neighbour's name. With --write it adds them to REDEZUR_UNITY_ALONE in
cmake/RedezurBuildSpeed.cmake and builds again, until the build is clean.

  scripts/unity-clashes.py build [--write] [--jobs N] [ninja targets...]
"""
import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SPEED_CMAKE = os.path.join(ROOT, "cmake", "RedezurBuildSpeed.cmake")
SOURCE = re.compile(r"/(src|tests)/(.*\.cc)$")
INCLUDED = re.compile(r"^(?:In file included from|\s+from) (\S+?):\d+[,:]")
ERROR = re.compile(r"^(/\S+?):(\d+):\d+: error:")


def project_path(path):
    """The path below src/ or tests/ of a project source, else None."""
    m = SOURCE.search(os.path.normpath(path))
    return m.group(2) if m and "/Unity/" not in path else None


def clashing_files(output):
    """The sources named by the errors of one build's output."""
    found = set()
    chain = []
    for line in output.splitlines():
        m = INCLUDED.match(line)
        if m:
            chain.append(m.group(1))
            continue
        m = ERROR.match(line)
        if not m:
            if line and not line.startswith(" ") and ": note:" not in line and ": In " not in line:
                chain = []
            continue
        where, lineno = m.group(1), int(m.group(2))
        # The error's own file, else the source that included the header.
        cand = project_path(where)
        for inc in chain:
            cand = cand or project_path(inc)
        if cand is None and "/Unity/" in where:
            # A renamed name reported at its macro in the batch file: the
            # source included next is the one that uses it.
            with open(where) as f:
                for text in f.read().splitlines()[lineno:]:
                    inc = re.match(r'#include "(.*)"', text)
                    if inc:
                        cand = project_path(inc.group(1))
                        break
        if cand:
            found.add(cand)
        chain = []
    return found


def add_to_alone_list(paths):
    with open(SPEED_CMAKE) as f:
        text = f.read()
    start = text.index("set(REDEZUR_UNITY_ALONE")
    end = text.index(")", start)
    names = sorted(set(text[start:end].split()[1:]) | set(paths))
    text = text[:start] + "set(REDEZUR_UNITY_ALONE\n  " + "\n  ".join(names) + text[end:]
    with open(SPEED_CMAKE, "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build_dir")
    ap.add_argument("targets", nargs="*")
    ap.add_argument("--write", action="store_true", help="add the files to REDEZUR_UNITY_ALONE")
    ap.add_argument("--jobs", default=str(os.cpu_count() or 2))
    args = ap.parse_intermixed_args()
    seen = set()
    for _ in range(20):
        run = subprocess.run(["ninja", "-C", args.build_dir, "-k", "0", "-j", args.jobs] + args.targets,
                             capture_output=True, text=True)
        if run.returncode == 0:
            print("unity-clashes: the build is clean" +
                  (f"; added {len(seen)} file(s)" if seen else ""))
            return 0
        new = clashing_files(run.stdout + run.stderr) - seen
        if not new:
            sys.stdout.write(run.stdout[-4000:])
            print("unity-clashes: the build fails, but not on a clash between files", file=sys.stderr)
            return 1
        for path in sorted(new):
            print(f"unity-clashes: {path}")
        if not args.write:
            return 1
        seen |= new
        add_to_alone_list(new)
        subprocess.run(["cmake", args.build_dir], capture_output=True, check=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
