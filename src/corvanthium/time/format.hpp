// Declarations of corvanthium.time.format for importers: the records its C
// entries exchange, the element types of its typed views, and the signature texts
// under which the fourteen entries are published in `__pyx_capi__`.
//
// ABI of the C entries
// --------------------
// * `DTF` (corvanthium/datamodel/structured.hpp): packed 14-byte calendar fields,
//   native byte order: year uint16 @0, month @2, day @3, hour @4, minute @5 (uint8),
//   second double @6. Proleptic Gregorian calendar.
// * `cvrt::Slice`, passed and returned by value: the typed-view record
//       ArrayViewObject* memview;   // owner of the exporter's buffer, or NULL
//       char*            data;      // first element
//       Py_ssize_t       shape[8], strides[8] /* bytes */, suboffsets[8];
//   208 bytes on LP64. A Slice argument is borrowed: the callee neither acquires
//   nor releases it. A Slice result holds one acquisition that the caller releases
//   (cvrt::release or cvrt::View); an empty result (memview NULL) with an
//   exception set signals failure.
// * Array conversions take a `PyArrayObject*` (borrowed, or None) and an int that
//   is ignored, and return a new reference, NULL with an exception set on failure.
// * `jd12`: float64 rows [jd1, jd2] with JD = jd1 + jd2; at least two columns.
// * The scaled kernels need a DTF view and a jd12 view of the same row count and
//   refuse anything else before reading. On failure (-1) the destination rows
//   before the refused one hold their results; `c_jd12_from_dtf` has ERFA fill all
//   rows in one pass, so its later rows are unspecified.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../datamodel/structured.hpp"
#include "cvrt/view.hpp"

namespace corvanthium::format {

inline constexpr const char* kModule = "corvanthium.time.format";

using DTF = datamodel::DTF;
using datamodel::kDTF;

static_assert(offsetof(DTF, month) == 2 && offsetof(DTF, minute) == 5 && offsetof(DTF, second) == 6);
static_assert(offsetof(cvrt::Slice, memview) == 0 && offsetof(cvrt::Slice, data) == sizeof(void*));
static_assert(offsetof(cvrt::Slice, shape) == 2 * sizeof(void*));
static_assert(sizeof(cvrt::Slice) == 2 * sizeof(void*) + 3 * cvrt::kMaxDims * sizeof(Py_ssize_t));

// Element types of the typed views; the names appear in layout errors.
inline constexpr cvrt::TypeDesc kJd{"jd_t", 'f', 8};       // JD, MJD and both jd12 columns
inline constexpr cvrt::TypeDesc kEpoch{"epoch_t", 'f', 8};  // Julian and Besselian epoch years
inline constexpr const cvrt::TypeDesc& kStamp = cvrt::kInt64;  // "int64_t": ns since 1970, no leap seconds

// Array conversion: (array or None, ignored flag) -> new array.
using array_conversion_t = PyObject*(PyObject*, int);
// (datetime64 array) -> view of new DTF records.
using dtf_from_datetime64_t = cvrt::Slice(PyObject*);
// (view of DTF records) -> view of new int64 stamps.
using int64_from_dtf_t = cvrt::Slice(cvrt::Slice);
// (source view, destination view with as many rows, scale str) -> 0, or -1 with
// an exception set. One of the views holds DTF records, the other jd12 rows.
using scaled_kernel_t = int(cvrt::Slice, cvrt::Slice, PyObject*);

inline constexpr const char* kArrayConversionSig = "PyArrayObject *(PyArrayObject *, int __pyx_skip_dispatch)";
inline constexpr const char* kDtfFromDatetime64Sig = "__Pyx_memviewslice (PyArrayObject *)";
inline constexpr const char* kInt64FromDtfSig = "__Pyx_memviewslice (__Pyx_memviewslice)";
inline constexpr const char* kScaledKernelSig = "int (__Pyx_memviewslice, __Pyx_memviewslice, PyObject *)";

}  // namespace corvanthium::format
