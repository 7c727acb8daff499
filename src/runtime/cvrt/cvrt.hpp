// The shared module runtime: include this one header.
//
//   core.hpp      owned references, error propagation, tracebacks, type tests
//   module.hpp    the module spec, multi-phase start-up, imports at load
//   capi.hpp      C entries (__pyx_capi__, private ones in the registry), class
//                 imports, C method tables
//   numpy.hpp     NumPy's C interface and NumPy's classes at load
//   function.hpp  the shared function type, argument parsing, declared functions
//   view.hpp      typed array views and the array view object
//   arrays.hpp    new result arrays through the module's numpy, checked
//   classes.hpp   heap classes, methods, pickling helpers
//   objects.hpp   compiled layouts with behaviour in Python (member GC, set-up hook)
//   scalar_array.hpp  functions of a number or an array (included by those
//                     modules only; needs CVRT_NUMPY_C_API)
//   view_pickle.hpp   `__pyx_unpickle_Enum` for modules that carry typed views
//                     (included by those modules only)
//   series.hpp        epoch-indexed collections: subscript by key kind, the
//                     shared cursor, pairs (included where used)
#pragma once

#include "core.hpp"
#include "module.hpp"
#include "capi.hpp"
#include "function.hpp"
#include "view.hpp"
#include "arrays.hpp"
#include "classes.hpp"
#include "objects.hpp"
