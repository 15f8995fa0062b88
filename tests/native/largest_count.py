#!/usr/bin/env python3
"""A count of 2147483647 must end, after exactly that many runs: the loop
counter never passes the largest int. 10 + 2147483647 runs wraps to
-2147483639 in Arr_2_Glob[8][7]."""
import subprocess
import sys

EXPECTED = [
    "Execution starts, 2147483647 runs through Kestralon\nExecution ends\n",
    "Arr_2_Glob[8][7]:    -2147483639\n",
    "Int_Glob:            5\n",
]

proc = subprocess.run([sys.argv[1]], input=b"2147483647\n", capture_output=True,
                      timeout=1100, check=False)
out = proc.stdout.decode("latin-1")
problems = [f"output lacks {line!r}" for line in EXPECTED if line not in out]
if proc.returncode != 0:
    problems.append(f"exit status {proc.returncode}")
for problem in problems:
    print(f"FAIL: {problem}")
if problems:
    print(out)
sys.exit(1 if problems else 0)
