// Allocation statistics: LockFreeStatistics.
#include "frame.hpp"

namespace corlune {
namespace {
constexpr const char kSource[] = "statistics.cpp";
CORLUNE_PICKLING_REFUSALS(stats, "brellum.memory.corlune.LockFreeStatistics")
PyMethodDef stats_method_table[3];
PyTypeObject LockFreeStatisticsType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brellum.memory.corlune.LockFreeStatistics",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_new = PyType_GenericNew,
};
}  // namespace
TypeSpec lockfree_statistics_spec = {&LockFreeStatisticsType, kSource, nullptr, 0, nullptr, stats_method_table, stats_reduce_cython, stats_setstate_cython};
}  // namespace corlune
