#!/usr/bin/env python3
"""Fails when a source file includes a folder its library may not use.

The rules are the library table of the CMake tree, written at configure time
to <build>/layout_rules.txt, one library a line:
    target|folders|excluded folders|dependencies
(comma-separated; folders are paths from src/). A library with no folders is
a group of others. A file belongs to the library with the longest folder that
holds it; it may include the headers of its own library and of every library
it builds on, directly or through others, and the public headers
("redezur/..."). The table itself must be acyclic.

Usage: check_includes.py [--rules FILE] [--root DIR] [--graph]
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = ('.h', '.cc', '.c')


def read_rules(path):
    """Returns {target: (folders, excludes, deps)}; repeated lines of a target merge."""
    rules = {}
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            parts = line.split('|')
            if len(parts) != 4:
                raise SystemExit(f'{path}:{n}: expected target|folders|excludes|deps')
            target = parts[0]
            old = rules.get(target, ([], [], []))
            rules[target] = tuple(o + [x for x in new.split(',') if x]
                                  for o, new in zip(old, parts[1:]))
    return rules


def internal_deps(rules):
    return {t: [d for d in deps if d in rules] for t, (_, _, deps) in rules.items()}


def find_cycle(graph):
    """A list of targets forming a cycle, or None."""
    state = {}
    stack = []

    def visit(t):
        state[t] = 1
        stack.append(t)
        for d in graph[t]:
            if state.get(d) == 1:
                return stack[stack.index(d):] + [d]
            if d not in state:
                found = visit(d)
                if found:
                    return found
        stack.pop()
        state[t] = 2
        return None

    for t in sorted(graph):
        if t not in state:
            found = visit(t)
            if found:
                return found
    return None


def closure(graph):
    memo = {}

    def reach(t):
        if t not in memo:
            memo[t] = set()
            for d in graph[t]:
                memo[t] |= {d} | reach(d)
        return memo[t]

    return {t: reach(t) for t in graph}


def levels(graph):
    """Libraries by level: 0 builds on nothing of ours, each next level on lower ones."""
    level = {}

    def depth(t):
        if t not in level:
            level[t] = 1 + max((depth(d) for d in graph[t]), default=-1)
        return level[t]

    for t in graph:
        depth(t)
    by_level = {}
    for t, lv in level.items():
        by_level.setdefault(lv, []).append(t)
    return [sorted(by_level[lv]) for lv in sorted(by_level)]


def owner_of(rel_path, folder_owner):
    """The library of a file (path from src/): the longest folder holding it."""
    d = os.path.dirname(rel_path)
    while True:
        if d in folder_owner:  # may be None: an excluded folder
            return folder_owner[d]
        if not d:
            return None
        d = os.path.dirname(d)


def check(root, rules):
    graph = internal_deps(rules)
    cycle = find_cycle(graph)
    if cycle:
        return [f'the library table has a cycle: {" -> ".join(cycle)}']
    allowed = closure(graph)
    # An excluded folder that no library claims holds files of none.
    folder_owner = {e: None for _, excludes, _ in rules.values() for e in excludes}
    for target, (folders, _, _) in rules.items():
        for f in folders:
            folder_owner[f] = target
    src = os.path.join(root, 'src')
    problems = []
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            lib = owner_of(rel, folder_owner)
            if lib is None:
                problems.append(f'src/{rel}: in no library of the table')
                continue
            with open(path, encoding='utf-8', errors='replace') as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or m.group(1).startswith('redezur/'):
                        continue
                    inc = m.group(1)
                    if not os.path.isfile(os.path.join(src, inc)):
                        continue
                    used = owner_of(inc, folder_owner)
                    if used is None or used == lib or used in allowed[lib]:
                        continue
                    problems.append(f'src/{rel}:{n}: includes "{inc}" of {used}, '
                                    f'which {lib} does not build on')
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--rules', default='build/layout_rules.txt')
    ap.add_argument('--root', default=os.path.join(os.path.dirname(__file__), '..'))
    ap.add_argument('--graph', action='store_true', help='print the libraries by level')
    args = ap.parse_args()
    rules = read_rules(args.rules)
    problems = check(args.root, rules)
    if args.graph and not problems:
        for i, names in enumerate(levels(internal_deps(rules))):
            print(f'level {i}: {" ".join(names)}')
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f'check_includes: {len(problems)} include rule violation(s)', file=sys.stderr)
        return 1
    print(f'check_includes: {len(rules)} libraries, acyclic, every include allowed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
