// Construction helpers every type shares: the constructor's binding and
// traceback entry, and the lock a new object is given.
#include "type_registry.hpp"

namespace corlune {

bool bind_constructor(TypeSpec& spec, PyObject* args, PyObject* kwds, PyObject** out) noexcept {
    if (bind(spec.entries->constructor, args, kwds, out)) return true;
    constructor_failed(spec);
    return false;
}

void constructor_failed(TypeSpec& spec) noexcept { add_traceback(spec.constructor_trace); }

bool give_lock(Ref& self, PyObject** field, TypeSpec& spec) noexcept {
    Ref lock = new_lock();
    if (!lock) {
        self.reset();
        constructor_failed(spec);
        return false;
    }
    Py_SETREF(*field, lock.release());
    return true;
}

}  // namespace corlune
