// Declarations of corvanthium.time.time for importers: the instance layout of
// `Time`, whose size importers check when they load.
#pragma once

#include <Python.h>

namespace corvanthium::time {

inline constexpr const char* kModule = "corvanthium.time.time";

struct TimeObject {
    PyObject_HEAD
    PyObject* ns;        // int64 nanoseconds since 1970 (UTC, no leap seconds): 0-d or 1-d array
    PyObject* dict;
    PyObject* weakrefs;
};

}  // namespace corvanthium::time
