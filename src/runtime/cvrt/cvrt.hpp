// The shared module runtime: include this one header.
//
//   core.hpp      owned references, error propagation, tracebacks, type tests
//   module.hpp    multi-phase start-up (create and exec steps), from-imports
//   capi.hpp      C entries (__pyx_capi__), class imports, C method tables
//   numpy.hpp     NumPy's C interface and NumPy's classes at load
//   function.hpp  the shared function type and argument parsing
//   view.hpp      typed array views and the array view object
//   classes.hpp   heap classes, methods, pickling helpers
//   objects.hpp   compiled layouts with behaviour in Python (member GC, set-up hook)
//   view_pickle.hpp  `__pyx_unpickle_Enum` for modules that carry typed views
//                    (included by those modules only)
#pragma once

#include "core.hpp"
#include "module.hpp"
#include "capi.hpp"
#include "function.hpp"
#include "view.hpp"
#include "classes.hpp"
#include "objects.hpp"
