#!/usr/bin/env python3
"""Runs one bench as a smoke test: it must exit with 0 and, for a Google
Benchmark program, run at least one benchmark and report no error (a bench
that skips with an error still exits with 0).

usage: smoke_check.py [--plain] PROGRAM [ARGS...]
  --plain  PROGRAM is not a Google Benchmark program: its exit code decides.
"""
import json
import os
import subprocess
import sys
import tempfile


def main(argv):
    plain = len(argv) > 1 and argv[1] == "--plain"
    command = argv[2:] if plain else argv[1:]
    if not command:
        print(__doc__, file=sys.stderr)
        return 2
    env = dict(os.environ, REDEZUR_BENCH_SMOKE="1")
    if plain:
        code = subprocess.call(command, env=env)
        if code != 0:
            print(f"smoke: {command[0]} exited with {code}", file=sys.stderr)
        return 1 if code != 0 else 0
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "results.json")
        code = subprocess.call(command + [f"--benchmark_out={out}", "--benchmark_out_format=json"],
                               env=env)
        if code != 0:
            print(f"smoke: {command[0]} exited with {code}", file=sys.stderr)
            return 1
        try:
            with open(out, encoding="utf-8") as f:
                runs = json.load(f).get("benchmarks", [])
        except (OSError, ValueError) as error:
            print(f"smoke: no results from {command[0]}: {error}", file=sys.stderr)
            return 1
    failed = [r for r in runs if r.get("error_occurred")]
    for r in failed:
        print(f"smoke: {r.get('name')}: {r.get('error_message')}", file=sys.stderr)
    if not runs:
        print(f"smoke: {command[0]} ran no benchmark", file=sys.stderr)
    return 1 if failed or not runs else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
