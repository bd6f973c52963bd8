// What the shared layer needs from the extension module that links it. Each
// module defines these once; a module that leaves one out fails to import
// with the symbol named.
#pragma once

#include "compat.hpp"

#include "ref.hpp"

namespace corlune::host {

/// The module's dotted name: its methods' __module__ and the first part of
/// their traceback entries' names.
extern const char module_name[];

/// The namespace of the module's most recent body (null before the first),
/// as a new reference: the globals of the traceback entries and of the
/// method objects.
Ref module_namespace() noexcept;

}  // namespace corlune::host
