"""Capsules through ctypes: the raw calls, a capsule's name and address. It
imports nothing of the package, so code run in a fresh interpreter can use it
before (or instead of) loading any module (run_python puts this directory on
the child's path)."""

import ctypes

# The raw capsule calls: the name as bytes (None for an unnamed capsule), and the
# pointer for a given name.
capsule_get_name = ctypes.pythonapi.PyCapsule_GetName
capsule_get_name.restype = ctypes.c_char_p
capsule_get_name.argtypes = [ctypes.py_object]
capsule_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_get_pointer.restype = ctypes.c_void_p
capsule_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


def capsule_name(capsule):
    """The capsule's name (the C signature text) as str."""
    return capsule_get_name(capsule).decode()


REGISTRY = "_corvanthium_runtime_v1"


def private_capi():
    """The runtime registry's dict of private C entries, keyed "<module path>.<entry>"."""
    import sys

    return sys.modules[REGISTRY].private_capi


def published_capsule(module, name):
    """`module`'s capsule `name`: from its __pyx_capi__, else the entry it
    published privately in the runtime registry."""
    capi = getattr(module, "__pyx_capi__", {})
    if name in capi:
        return capi[name]
    return private_capi()[f"{module.__name__}.{name}"]


def capsule_address(module, name):
    """The address in `module`'s published capsule `name`."""
    capsule = published_capsule(module, name)
    return capsule_get_pointer(capsule, capsule_get_name(capsule))
