"""Prints every public text of the package's compiled functions and classes:
names, qualified names, docstrings, signatures, annotations, defaults, and the
argument-count and keyword messages a wrong call gets. A refactoring that must
leave the package's face unchanged diffs this output before and after.

    .venv/bin/python tools/api_snapshot.py > before.txt
"""

import importlib
import inspect
import pkgutil
import sys

import corvanthium


def modules():
    for info in sorted(pkgutil.walk_packages(corvanthium.__path__, "corvanthium."), key=lambda i: i.name):
        try:
            yield info.name, importlib.import_module(info.name)
        except Exception as e:  # a module that fails to load is part of its face too
            print(f"# {info.name}: {type(e).__name__}: {e}")


def call_texts(func):
    """Messages of calls that fail in argument parsing, before any work."""
    out = []
    for label, args, kwargs in [
        ("no arguments", (), {}),
        ("twelve arguments", (object(),) * 12, {}),
        ("unknown keyword", (), {"no_such_parameter": 1}),
    ]:
        try:
            func(*args, **kwargs)
            out.append(f"    {label}: returned")
        except BaseException as e:  # noqa: BLE001 - every outcome is recorded
            text = str(e)
            if " at 0x" in text:
                text = text.split(" at 0x")[0]
            out.append(f"    {label}: {type(e).__name__}: {text}")
    return out


def describe(path, obj):
    lines = [f"== {path}", f"  type: {type(obj).__name__}"]
    for attr in ("__name__", "__qualname__", "__module__", "__text_signature__"):
        if hasattr(obj, attr):
            lines.append(f"  {attr}: {getattr(obj, attr)!r}")
    lines.append(f"  __doc__: {getattr(obj, '__doc__', None)!r}")
    for attr in ("__annotations__", "__defaults__", "__kwdefaults__"):
        try:
            value = getattr(obj, attr)
        except Exception as e:  # noqa: BLE001
            value = f"<{type(e).__name__}>"
        if value is not None:
            lines.append(f"  {attr}: {value!r}")
    if callable(obj):
        try:
            lines.append(f"  signature: {inspect.signature(obj)}")
        except (TypeError, ValueError) as e:
            lines.append(f"  signature: <{type(e).__name__}: {e}>")
    return lines


def visit(namespace, where, seen, out):
    for key in sorted(vars(namespace)):
        value = vars(namespace)[key]
        raw = value
        if isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        owner = getattr(value, "__module__", None) or ""
        if isinstance(value, type):
            if not owner.startswith("corvanthium") or id(value) in seen:
                continue
            seen.add(id(value))
            out.extend(describe(f"{where}.{key}", value))
            visit(value, f"{where}.{key}", seen, out)
        elif callable(value) and (owner.startswith("corvanthium") or isinstance(namespace, type)):
            if id(raw) in seen:
                continue
            seen.add(id(raw))
            out.extend(describe(f"{where}.{key}", value))
            if isinstance(namespace, type) and not isinstance(raw, (staticmethod, classmethod)):
                continue  # an unbound method's messages depend on what self is
            if type(value).__name__ in ("function", "function_type") and not owner.startswith("corvanthium."):
                continue
            out.extend(call_texts(value))
        elif isinstance(value, property) or type(value).__name__ == "getset_descriptor":
            out.append(f"== {where}.{key}")
            out.append(f"  type: {type(value).__name__}")
            out.append(f"  __doc__: {value.__doc__!r}")


def main():
    out = []
    seen = set()
    for name, module in modules():
        out.append(f"# module {name}: {module.__doc__!r}")
        visit(module, name, seen, out)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
