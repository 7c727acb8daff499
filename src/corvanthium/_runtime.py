"""The Python half of the shared module runtime: behaviour written in Python
for compiled classes, installed on them while their module loads."""


def install_methods(cls, source, names):
    """Sets the attributes ``names`` of the helper class ``source`` on the compiled
    class ``cls`` (through setattr, so special methods fill their slots).

    Qualified names follow the class they serve, so that argument errors and
    tracebacks say "Time.range", not the helper class.
    """
    for name in names:
        value = source.__dict__[name]
        for fn in (value, getattr(value, "__func__", None), getattr(value, "fget", None)):
            if hasattr(fn, "__code__"):
                fn.__qualname__ = f"{cls.__name__}.{name}"
                fn.__code__ = fn.__code__.replace(co_qualname=fn.__qualname__)
        setattr(cls, name, value)


def pairwise_generator(qualname):
    """The generator function behind the `pairwise()` of a time series (the
    ephemerides, `ELSET`), named "pairwise" with the qualified name ``qualname``.

    Its generator fetches previous = seq[0], then reads N from ``seq.size`` once
    and, for i = 1 .. N - 1, yields (previous, seq[i]) and moves previous on.
    It is a real generator: send, throw and close work, and a step that resumes
    or closes its own generator gets "generator already executing".
    """

    def pairwise(seq):
        previous = seq[0]
        n = _index_sized(seq.size)
        for i in range(1, n):
            current = seq[i]
            yield (previous, current)
            previous = current

    pairwise.__qualname__ = qualname
    pairwise.__code__ = pairwise.__code__.replace(co_qualname=qualname)
    return pairwise


def _index_sized(value):
    """``value`` as an index-sized integer, with the C conversion's OverflowError."""
    import operator
    import sys

    n = operator.index(value)
    if not -sys.maxsize - 1 <= n <= sys.maxsize:
        raise OverflowError(f"cannot fit '{type(value).__name__}' into an index-sized integer")
    return n


# --- Signatures of compiled functions ------------------------------------------------

_OPEN, _CLOSE = "([{", ")]}"


def _split_top(text, sep):
    """`text` split at the `sep` characters outside brackets."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in _OPEN:
            depth += 1
        elif ch in _CLOSE:
            depth -= 1
        elif ch == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


def _parameter_list(line):
    """The parameter texts between the first parenthesis of a signature line and
    its match, or None when the line is not a signature."""
    start = line.find("(")
    if start < 0:
        return None
    depth = 0
    for i in range(start, len(line)):
        if line[i] in _OPEN:
            depth += 1
        elif line[i] in _CLOSE:
            depth -= 1
            if depth == 0:
                inner = line[start + 1 : i].strip()
                return [p.strip() for p in _split_top(inner, ",")] if inner else []
    return None


class _DefaultText:
    """A default known only by its text (a name such as EARTH_GM): shown as written."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def _default_from_text(text):
    import ast

    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return _DefaultText(text)


def function_signature(func):
    """The `inspect.Signature` of a compiled function: parameter names and kinds
    from the first line of its docstring (the signature line, where a leading C
    type such as ``str text`` and a trailing ``not None`` are dropped), defaults
    from ``__defaults__``/``__kwdefaults__`` (else the line's own default texts),
    annotations from ``__annotations__``. A function without a signature line
    takes any arguments."""
    import inspect
    import re

    P = inspect.Parameter
    doc = func.__doc__ if isinstance(func.__doc__, str) else ""
    texts = _parameter_list(doc.split("\n", 1)[0])
    annotations = func.__annotations__ or {}
    if texts is None:
        return inspect.Signature(
            [P("args", P.VAR_POSITIONAL), P("kwargs", P.VAR_KEYWORD)],
            return_annotation=annotations.get("return", inspect.Signature.empty),
        )
    params = []  # [name, kind, default text or None]
    kind = P.POSITIONAL_OR_KEYWORD
    for text in texts:
        if text == "/":
            for p in params:
                p[1] = P.POSITIONAL_ONLY
            continue
        if text == "*":
            kind = P.KEYWORD_ONLY
            continue
        if text.startswith("**"):
            params.append([text[2:].split(":")[0].strip(), P.VAR_KEYWORD, None])
            continue
        if text.startswith("*"):
            params.append([text[1:].split(":")[0].strip(), P.VAR_POSITIONAL, None])
            kind = P.KEYWORD_ONLY
            continue
        head, _, default = text.partition("=")
        head = head.split(":")[0]
        head = re.sub(r"\s+(not|or)\s+None\s*$", "", head).split()
        params.append([head[-1], kind, default.strip() or None])
    positional = [p for p in params if p[1] in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    defaults = func.__defaults__ or ()
    kwdefaults = func.__kwdefaults__ or {}
    given = dict(zip([p[0] for p in positional[len(positional) - len(defaults) :]], defaults)) if defaults else {}
    given.update(kwdefaults)
    result = []
    for name, kind, text in params:
        default = P.empty
        if name in given and kind not in (P.VAR_POSITIONAL, P.VAR_KEYWORD):
            default = given[name]
        elif text is not None:
            default = _default_from_text(text)
        result.append(P(name, kind, default=default, annotation=annotations.get(name, P.empty)))
    return inspect.Signature(result, return_annotation=annotations.get("return", inspect.Signature.empty))
