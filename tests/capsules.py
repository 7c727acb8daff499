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


def capsule_address(module, name):
    """The address in `module`'s published capsule `name`."""
    capsule = module.__pyx_capi__[name]
    return capsule_get_pointer(capsule, capsule_get_name(capsule))
