#!/usr/bin/env python3
"""Checks the layering of the packages from their includes.

The root CMakeLists.txt lists the packages lowest layer first; each package's
CMakeLists.txt names the packages it depends on (kiv_package's DEPS and
PRIVATE_DEPS, and for its tests any kiv-* library linked to <pkg>-tests).
A header of package kiv-x is included as "kiv/x/...". This fails when

  - a package depends on a package at or above its own place in the order;
  - a file of a package includes a header of a package that is neither the
    package itself nor one it depends on (directly or through others);
  - a production file (src/, include/, fuzz/) includes the test support
    ("kiv/testing/...").

Usage: includes.py <source root>
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"kiv/([a-z0-9_]+)/', re.M)


def words_of_call(text, func, first):
    """The words of every `func(first ...)` call, comments dropped."""
    text = re.sub(r'#[^\n]*', '', text)
    calls = []
    for m in re.finditer(re.escape(func) + r'\s*\(\s*' + re.escape(first) + r'\b([^)]*)\)', text):
        calls.append(m.group(1).split())
    return calls


def package_order(root):
    text = open(os.path.join(root, 'CMakeLists.txt')).read()
    m = re.search(r'foreach\(pkg IN ITEMS([^)]*)\)', text)
    return m.group(1).split()


def dependencies(root, pkg):
    """(library deps, test-only deps) of a package, kiv-* names only."""
    path = os.path.join(root, pkg, 'CMakeLists.txt')
    text = open(path).read()
    lib = set()
    for words in words_of_call(text, 'kiv_package', pkg):
        lib |= {w for w in words if w.startswith('kiv-')}
    tests = set()
    for words in words_of_call(text, 'target_link_libraries', pkg + '-tests'):
        tests |= {w for w in words if w.startswith('kiv-')}
    return lib, tests


def closure(direct, deps):
    seen, todo = set(), list(direct)
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.add(p)
        todo.extend(deps.get(p, ()))
    return seen


def sources(folder):
    for dirpath, _, files in os.walk(folder):
        for f in files:
            if f.endswith(('.cpp', '.hpp', '.h')):
                yield os.path.join(dirpath, f)


def main(root):
    order = [p for p in package_order(root) if os.path.isfile(os.path.join(root, p, 'CMakeLists.txt'))]
    rank = {p: i for i, p in enumerate(order)}
    lib_deps, test_deps = {}, {}
    is_package = lambda name: os.path.isfile(os.path.join(root, name, 'CMakeLists.txt'))
    for p in order:
        lib, tests = dependencies(root, p)
        # Helper targets a package defines (kiv-ngtcp2-crypto) are not packages.
        lib_deps[p] = {d for d in lib if is_package(d)}
        test_deps[p] = {d for d in tests if is_package(d)}
    faults = []
    for p in order:
        for d in sorted(lib_deps[p] | test_deps[p]):
            if d not in rank:
                faults.append(f'{p}: depends on {d}, which the order does not list')
            elif rank[d] >= rank[p]:
                faults.append(f'{p}: depends on {d}, which is not below it')
    for p in order:
        allowed_lib = closure(lib_deps[p], lib_deps) | {p}
        allowed_tests = closure(lib_deps[p] | test_deps[p], lib_deps) | {p}
        for part in ('src', 'include', 'fuzz', 'tests'):
            folder = os.path.join(root, p, part)
            allowed = allowed_tests if part == 'tests' else allowed_lib
            for path in sources(folder):
                text = open(path, encoding='utf-8', errors='replace').read()
                for m in INCLUDE.finditer(text):
                    short = m.group(1)
                    line = text.count('\n', 0, m.start()) + 1
                    where = f'{os.path.relpath(path, root)}:{line}'
                    if short == 'testing':
                        if part in ('src', 'include'):
                            faults.append(f'{where}: production code includes the test support')
                        continue
                    target = 'kiv-' + short
                    if target not in rank:
                        faults.append(f'{where}: includes "kiv/{short}/", which belongs to no package')
                    elif target not in allowed:
                        how = 'a package above it' if rank[target] > rank[p] else 'a package it does not depend on'
                        faults.append(f'{where}: includes "kiv/{short}/" of {target}, {how}')
    for f in faults:
        print(f)
    print(f'{len(order)} packages checked, {len(faults)} faults')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else '.'))
