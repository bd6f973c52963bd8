// Shared object slots: AtomicPointer and LockFreeStack.
#include "frame.hpp"

namespace corlune {
namespace {
constexpr const char kSource[] = "slots.cpp";
// The first argument must stay in step with the pointer_ and stack_ prefixes of the reduce and
// setstate functions that the specs at the end take.
CORLUNE_PICKLING_REFUSALS(pointer, "brellum.memory.corlune.AtomicPointer")
CORLUNE_PICKLING_REFUSALS(stack, "brellum.memory.corlune.LockFreeStack")
PyMethodDef pointer_method_table[3];
PyMethodDef stack_method_table[3];
// Instances are a bare object header with no state of their own. PyType_GenericNew only allocates,
// ignoring constructor arguments.
PyTypeObject AtomicPointerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brellum.memory.corlune.AtomicPointer",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_new = PyType_GenericNew,
};
PyTypeObject LockFreeStackType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brellum.memory.corlune.LockFreeStack",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_new = PyType_GenericNew,
};
}  // namespace
// The types have internal linkage, so other sources reach them through these specs. Initialisers
// are positional and must follow TypeSpec's field order.
TypeSpec atomic_pointer_spec = {&AtomicPointerType, kSource, nullptr, 0, nullptr, pointer_method_table, pointer_reduce_cython, pointer_setstate_cython};
TypeSpec lockfree_stack_spec = {&LockFreeStackType, kSource, nullptr, 0, nullptr, stack_method_table, stack_reduce_cython, stack_setstate_cython};
}  // namespace corlune
