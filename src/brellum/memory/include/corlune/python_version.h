/* Python.h, and a stop with a message that says why when it is older than
 * CPython 3.12, whose C API every corlune header is written for
 * (PyType_GetDict, the object layouts): an older Python.h would otherwise
 * fail deep inside them. Included by vtable.h and sharded_counter.h.
 */
#ifndef CORLUNE_PYTHON_VERSION_H
#define CORLUNE_PYTHON_VERSION_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>
#if !defined(PY_VERSION_HEX) || PY_VERSION_HEX < 0x030C0000
#error "corlune's headers need the headers of CPython 3.12 or newer, and this Python.h is older: compile with the include directory of the interpreter that has brellum-memory-corlune installed (its sysconfig.get_paths()['include'], or its python-3.X.pc); the system's python3 may be an older one"
#endif

#endif /* CORLUNE_PYTHON_VERSION_H */
