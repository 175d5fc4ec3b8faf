#!/usr/bin/env python3
"""Checks that every tracked header's include guard is the one its path gives.

The guard is REDEZUR_ followed by the header's path, upper case, with every
character that is not a letter or digit turned into '_'; a leading src/ or
include/redezur/ is left out (src/runtime/looper/easy_looper.h gives
REDEZUR_RUNTIME_LOOPER_EASY_LOOPER_H). A guard that still names an old path
lets two headers shadow each other in silence once a new file takes that
path, so the check fails on it.

  scripts/check_guards.py           check the headers git tracks
  scripts/check_guards.py --fix     rewrite the wrong guards in place
  scripts/check_guards.py [--root DIR] FILE...
                                    check these headers (paths from DIR,
                                    the checkout by default)
"""

import argparse
import re
import subprocess
import sys
from pathlib import Path

STRIPPED_PREFIXES = ("src/", "include/redezur/")


def expected_guard(path):
    rel = path
    for prefix in STRIPPED_PREFIXES:
        if rel.startswith(prefix):
            rel = rel[len(prefix):]
            break
    return "REDEZUR_" + re.sub(r"[^A-Za-z0-9]", "_", rel).upper()


def guard_lines(lines):
    """Returns the indices of the #ifndef, #define and closing #endif lines,
    or None where the header does not have that shape."""
    code = [i for i, line in enumerate(lines)
            if line.strip() and not line.strip().startswith("//")]
    if len(code) < 3:
        return None
    first, second, last = code[0], code[1], code[-1]
    if not (lines[first].startswith("#ifndef ") and
            lines[second].startswith("#define ") and
            lines[last].startswith("#endif")):
        return None
    return first, second, last


def check(path, text, fix):
    """Returns (problem or None, fixed text or None)."""
    lines = text.split("\n")
    found = guard_lines(lines)
    if found is None:
        return "no #ifndef/#define/#endif guard around the header", None
    first, second, last = found
    want = expected_guard(path)
    have = lines[first].split()[1] if len(lines[first].split()) > 1 else ""
    define = lines[second].split()[1] if len(lines[second].split()) > 1 else ""
    endif = lines[last]
    ok = (have == want and define == want and
          lines[first] == "#ifndef " + want and
          lines[second] == "#define " + want and
          endif == "#endif  // " + want)
    if ok:
        return None, None
    problem = "guard %s, its path gives %s" % (have or "(none)", want)
    if have == want:
        problem = "#define or #endif comment does not repeat " + want
    if not fix:
        return problem, None
    lines[first] = "#ifndef " + want
    lines[second] = "#define " + want
    lines[last] = "#endif  // " + want
    return problem, "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fix", action="store_true")
    parser.add_argument("--root", help="tree the paths are relative to")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    root = (Path(args.root) if args.root else
            Path(__file__).resolve().parent.parent)
    files = args.files or subprocess.check_output(
        ["git", "ls-files", "*.h"], cwd=root, text=True).split()

    bad = 0
    owners = {}
    for path in files:
        full = root / path
        text = full.read_text(encoding="utf-8")
        problem, fixed = check(path, text, args.fix)
        if problem:
            bad += 1
            print("%s: %s" % (path, problem), file=sys.stderr)
            if fixed is not None:
                full.write_text(fixed, encoding="utf-8")
        owners.setdefault(expected_guard(path), []).append(path)

    # Two paths can give one guard (a_b/c.h and a/b_c.h): the second header
    # would then vanish from every file that includes both.
    shared = 0
    for guard, paths in sorted(owners.items()):
        if len(paths) > 1:
            shared += 1
            print("%s: one guard for %s" % (guard, ", ".join(paths)),
                  file=sys.stderr)

    if shared:
        print("check-guards: %d guard(s) shared by two paths (rename a header)"
              % shared, file=sys.stderr)
        return 1
    if bad and not args.fix:
        print("check-guards: %d header(s) with a wrong guard "
              "(scripts/check_guards.py --fix rewrites them)" % bad,
              file=sys.stderr)
        return 1
    print("check-guards: %d headers, %s" %
          (len(files), "%d fixed" % bad if bad else "guards match paths"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
