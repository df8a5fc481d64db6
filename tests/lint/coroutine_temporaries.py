#!/usr/bin/env python3
"""Fails when a co_await/co_return expression creates a capturing lambda or a
std::function temporary. g++ 12 destroys such temporaries twice (a double free
that only shows under load), so they must be named before the co_await."""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
# A lambda introducer whose captures own something: '=' or a name not taken by reference.
OWNING_CAPTURE = re.compile(r"\[\s*(=|[^]&\s][^]]*)\]\s*(\(|\{|mutable|->)")
FUNCTION_TEMP = re.compile(r"std::(move_only_)?function<[^;]*>\s*[({]")


def owning(capture_list: str) -> bool:
    for item in capture_list.split(","):
        item = item.strip()
        if not item or item.startswith("&") or item == "this":
            continue
        return True
    return False


def expressions(text: str):
    for m in re.finditer(r"\bco_(await|return)\b", text):
        end = text.find(";", m.end())
        if end < 0:
            continue
        yield m.start(), text[m.start():end]


bad = []
for path in sorted(list(ROOT.glob("src/**/*.[ch]pp")) + list(ROOT.glob("tests/**/*.[ch]pp")) +
                   list(ROOT.glob("bench/**/*.cpp"))):
    text = path.read_text(errors="replace")
    # Drop comments so prose does not match.
    text = re.sub(r"//[^\n]*", "", text)
    for start, expr in expressions(text):
        found = False
        for lm in OWNING_CAPTURE.finditer(expr):
            caps = lm.group(1)
            if caps == "=" or owning(caps):
                found = True
                break
        if found or FUNCTION_TEMP.search(expr):
            line = text.count("\n", 0, start) + 1
            bad.append(f"{path.relative_to(ROOT)}:{line}: {expr.strip().splitlines()[0][:100]}")

if bad:
    print("Name lambdas and std::function values before awaiting them (g++ 12 destroys such temporaries twice):")
    print("\n".join(bad))
    sys.exit(1)
print("no owning temporaries in co_await/co_return expressions")
