// The method-object type: a function object made from one method row, with
// vectorcall, descriptor binding and the metadata introspection expects.
#pragma once

#include "compat.hpp"

#include "method_rows.hpp"

namespace corlune {

/// Readies the method-object type; false with an exception set.
bool ready_method_type() noexcept;

/// Creates a method object for `row`; `owner` is the class for class-bound
/// methods and null for plain functions; `source` is the file name its
/// traceback entry shows. New reference.
PyObject* new_method(const MethodRow& row, PyTypeObject* owner, const char* class_name,
                     const char* source) noexcept;

}  // namespace corlune
