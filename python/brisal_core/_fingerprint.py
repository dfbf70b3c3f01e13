"""Fingerprints of the functions a Python source file defines: a short hash of each definition's own text
(its decorators and body as written), so that two releases' definitions of a function compare equal exactly
when their code is the same, wherever they stand in the file and whichever CPython reads them.

Used both ways: scripts/lib/known_code.py reads every supported DRF and Django release's files with it (the
table in _known_code), and the package reads the installed files with it to tell the code it knows from code
it does not (see _installed.known). Imports nothing but the standard library."""

from __future__ import annotations

import ast
import hashlib


def module_fingerprints(source: str) -> dict[tuple[str, int], str]:
    """{(qualified name, first line): fingerprint} of every function and method `source` defines (nested
    ones too, named as CPython names them), the first line being the function's code object's
    co_firstlineno (its first decorator's, if any)."""
    lines = source.splitlines(keepends=True)
    found: dict[tuple[str, int], str] = {}

    def text(node) -> str:
        start = min([d.lineno for d in node.decorator_list] + [node.lineno])
        body = lines[start - 1:node.end_lineno]
        if body:
            body[-1] = body[-1][:_byte_col(body[-1], node.end_col_offset)]
        indent = min((len(line) - len(line.lstrip()) for line in body if line.strip()), default=0)
        return "".join(line[indent:] if line.strip() else "\n" for line in body)

    def visit(nodes, prefix: str) -> None:
        for node in nodes:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                qualname = prefix + node.name
                first = min([d.lineno for d in node.decorator_list] + [node.lineno])
                digest = hashlib.sha256(text(node).encode("utf-8")).hexdigest()[:16]
                found[(qualname, first)] = digest
                visit(node.body, qualname + ".<locals>.")
            elif isinstance(node, ast.ClassDef):
                visit(node.body, prefix + node.name + ".")
            else:
                # definitions under if / try / with / for at any level keep the enclosing name
                for field in ("body", "orelse", "finalbody", "handlers"):
                    inner = getattr(node, field, None)
                    if isinstance(inner, list):
                        visit(inner, prefix)

    visit(ast.parse(source).body, "")
    return found


def _byte_col(line: str, col: int) -> int:
    """The str index of the UTF-8 byte offset `col` in `line` (the parser counts end columns in bytes)."""
    return len(line.encode("utf-8")[:col].decode("utf-8", errors="ignore"))


def by_name(fingerprints: dict[tuple[str, int], str]) -> dict[str, set[str]]:
    """The fingerprints grouped by qualified name (a name defined twice, under an if, has both)."""
    grouped: dict[str, set[str]] = {}
    for (qualname, _), digest in fingerprints.items():
        grouped.setdefault(qualname, set()).add(digest)
    return grouped
