// Declarations of corvanthium.time.time for importers: the instance layout of
// `Time`, whose size importers check when they load.
#pragma once

#include <Python.h>

namespace corvanthium::time {

inline constexpr const char* kModule = "corvanthium.time.time";

// Importers check an instance size of at least 488 bytes: the tail after the
// used fields is reserved so that the size stays what they expect.
inline constexpr Py_ssize_t kTimeInstanceSize = 488;

struct TimeObject {
    PyObject_HEAD
    PyObject* ns;        // int64 nanoseconds since 1970 (UTC, no leap seconds): 0-d or 1-d array
    PyObject* dict;
    PyObject* weakrefs;
    char reserved[kTimeInstanceSize - sizeof(PyObject) - 3 * sizeof(PyObject*)];
};
static_assert(sizeof(TimeObject) == kTimeInstanceSize);

}  // namespace corvanthium::time
