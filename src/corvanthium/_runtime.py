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
