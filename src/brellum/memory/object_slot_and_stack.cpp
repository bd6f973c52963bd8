// Shared object slots: AtomicPointer (one versioned object reference) and
// LockFreeStack (a LIFO chain of object references with an atomic count).
// Both guard their pointer moves with a threading.Lock of their own; every
// reference is taken before the lock is entered and released after it is
// left, so no finaliser runs under the lock.
//
// Inside the lock the moves also run in the object's own critical section.
// With the GIL that costs nothing; on a free-threaded build, where the GIL
// no longer serialises the moves, it keeps the fields whole even when
// `threading.Lock` was replaced by something that does not exclude.
#include "common/atomic_word.hpp"
#include "common/binding.hpp"
#include "common/lock_section.hpp"
#include "type_registry.hpp"
#include "common/critical_section.hpp"

namespace corlune {
namespace {

constexpr const char* kSource = CORLUNE_SOURCE_NAME;

// ===========================================================================
// AtomicPointer

struct Pointer {
    PyObject_HEAD
    PyObject* _ptr;          // empty, or one strong reference; never None
    std::uint64_t _version;  // changes of the slot, wraps modulo 2**64
    PyObject* _lock;
};

inline Pointer* as_pointer(PyObject* o) noexcept { return reinterpret_cast<Pointer*>(o); }

/// A strong reference for an incoming object; None means the empty slot.
inline Ref slot_value(PyObject* o) noexcept { return o == Py_None ? Ref() : Ref::borrow(o); }



PyObject* pointer_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Pointer* p = as_pointer(self.get());
    p->_lock = Py_NewRef(Py_None);
    PyObject* argv[1];
    if (!bind_constructor(atomic_pointer_spec, args, kwds, argv)) return nullptr;
    p->_ptr = slot_value(argv[0]).release();
    p->_version = 0;
    if (!give_lock(self, &p->_lock, atomic_pointer_spec)) return nullptr;
    return self.release();
}

// Slots may hold slots, stacks and records nested a million deep.
void pointer_release(PyObject* self) noexcept {
    Pointer* p = as_pointer(self);
    Py_CLEAR(p->_ptr);
    Py_CLEAR(p->_lock);
}

int pointer_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Pointer* p = as_pointer(self);
    Py_VISIT(p->_ptr);
    Py_VISIT(p->_lock);
    return 0;
}

// Releasing the held object lets a cycle through the slot be collected.
int pointer_clear(PyObject* self) noexcept {
    Pointer* p = as_pointer(self);
    Py_SETREF(p->_lock, Py_NewRef(Py_None));
    Py_CLEAR(p->_ptr);
    return 0;
}

PyObject* pointer_load(PyObject* self, const Call& call) {
    Pointer* p = as_pointer(self);
    Ref lock = Ref::borrow(p->_lock);
    // The reference is taken under the lock: a lock whose __exit__ runs
    // Python code could otherwise let another thread free the object first.
    Ref held;
    const int done = lock_section(lock.get(), call, [&]() noexcept {
        held = load_field(self, &p->_ptr);
        return true;
    });
    if (done < 0) return nullptr;
    return held ? held.release() : Py_NewRef(Py_None);
}

PyObject* pointer_store(PyObject* self, const Call& call) {
    Pointer* p = as_pointer(self);
    Ref incoming = slot_value(call.args[0]);
    Ref lock = Ref::borrow(p->_lock);
    Ref displaced;  // released after the lock was left
    const int done = lock_section(lock.get(), call, [&]() noexcept {
        {
            CriticalSection section(self);
            displaced = Ref::steal(p->_ptr);
            p->_ptr = incoming.release();
            ++p->_version;
        }
        return true;
    });
    displaced.reset();
    if (done < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* pointer_compare_and_swap(PyObject* self, const Call& call) {
    Pointer* p = as_pointer(self);
    PyObject* const expected = call.args[0] == Py_None ? nullptr : call.args[0];
    Ref incoming = slot_value(call.args[1]);
    Ref lock = Ref::borrow(p->_lock);
    bool swapped = false;
    Ref displaced;
    const int done = lock_section(lock.get(), call, [&]() noexcept {
        {
            CriticalSection section(self);
            if (p->_ptr == expected) {  // identity, never equality
                displaced = Ref::steal(p->_ptr);
                p->_ptr = incoming.release();
                ++p->_version;
                swapped = true;
            }
        }
        return true;
    });
    displaced.reset();
    incoming.reset();  // a failed swap gives its reference back
    if (done < 0) return nullptr;
    return PyBool_FromLong(swapped);
}

PyObject* pointer_get_version(PyObject* self, const Call& call) {
    Pointer* p = as_pointer(self);
    Ref lock = Ref::borrow(p->_lock);
    Ref version;
    const int done = lock_section(lock.get(), call, [&]() noexcept {
        std::uint64_t seen;
        {
            CriticalSection section(self);
            seen = p->_version;
        }
        version = Ref::steal(PyLong_FromUnsignedLongLong(seen));
        return static_cast<bool>(version);
    });
    if (done < 0) return nullptr;
    if (done == 0) Py_RETURN_NONE;  // the lock suppressed the failure
    return version.release();
}

// `AtomicPointer[Config]` and `LockFreeStack[Job]`: the class's generic
// alias, so that annotations evaluated at run time can name the item type.
PyObject* class_getitem(PyObject* cls, const Call& call) {
    return Py_GenericAlias(cls, call.args[0]);
}

constexpr const char kGenericDoc[] = "See PEP 585";

constexpr const char kPointerDoc[] =
    "AtomicPointer(initial_value=None)\n--\n\n"  // text signature; not part of __doc__
    "\n"
    "    Thread-safe atomic pointer with version tracking.\n"
    "\n"
    "    Provides atomic pointer operations with ABA problem mitigation\n"
    "    through version counting. Uses threading.Lock for thread safety\n"
    "    (true lock-free would require hazard pointers for Python object refcounting).\n"
    "\n"
    "    Performance:\n"
    "    - load(): ~50-100ns (includes GIL + lock overhead)\n"
    "    - store(): ~50-100ns\n"
    "    - compare_and_swap(): ~100-150ns\n"
    "    ";

const MethodRow kPointerRows[] = {
    {"load", pointer_load, {}, "Optional[object]",
     "\n        Atomically load pointer value.\n\n        Returns:\n"
     "            Current pointer value (Python object or None)\n        "},
    {"store", pointer_store, {{"value"}}, nullptr,
     "\n        Atomically store new pointer value.\n\n        Args:\n"
     "            value: New value to store\n        "},
    {"compare_and_swap", pointer_compare_and_swap, {{"expected"}, {"new_value"}}, "bool",
     "\n        Atomically compare and swap pointer.\n\n        Args:\n"
     "            expected: Expected current value\n"
     "            new_value: New value if current equals expected\n\n        Returns:\n"
     "            True if swap occurred\n        "},
    {"get_version", pointer_get_version, {}, "int", "Get current version for ABA detection."},
    {"__class_getitem__", class_getitem, {{"item"}}, nullptr, kGenericDoc, nullptr, nullptr, true},
};

PyTypeObject AtomicPointerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = CORLUNE_TYPE_NAME("AtomicPointer"),
    .tp_basicsize = sizeof(Pointer),
    .tp_dealloc = nested_dealloc<pointer_release>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = kPointerDoc,
    .tp_traverse = pointer_traverse,
    .tp_clear = pointer_clear,
    .tp_new = pointer_new,
};

// ===========================================================================
// LockFreeStack

struct LockFreeNode {
    PyObject* data;          // one strong reference; None is a real item
    LockFreeNode* next;      // the node below; null at the bottom
    std::uint64_t version;   // 0; kept for the record layout
};

struct Stack {
    PyObject_HEAD
    LockFreeNode* _head;
    std::int64_t _size_counter;  // nodes on the chain; atomic
    PyObject* _lock;
};

inline Stack* as_stack(PyObject* o) noexcept { return reinterpret_cast<Stack*>(o); }



/// Releases every node of a detached chain, top first, in a loop.
void free_chain(LockFreeNode* node) noexcept {
    while (node) {
        LockFreeNode* next = node->next;
        Py_DECREF(node->data);
        PyMem_Free(node);
        node = next;
    }
}

/// Owns one detached node and the reference in it.
class NodeRef {
public:
    explicit NodeRef(LockFreeNode* node) noexcept : node_(node) {}
    NodeRef(const NodeRef&) = delete;
    NodeRef& operator=(const NodeRef&) = delete;
    ~NodeRef() { reset(); }
    LockFreeNode* release() noexcept {
        LockFreeNode* n = node_;
        node_ = nullptr;
        return n;
    }
    void reset() noexcept {
        LockFreeNode* n = release();
        if (n) {
            n->next = nullptr;
            free_chain(n);
        }
    }

private:
    LockFreeNode* node_;
};

PyObject* stack_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Stack* s = as_stack(self.get());
    s->_lock = Py_NewRef(Py_None);
    s->_head = nullptr;
    s->_size_counter = 0;
    if (!give_lock(self, &s->_lock, lockfree_stack_spec)) return nullptr;
    return self.release();
}

// The chain itself is freed in a loop; the trashcan bounds the nesting of
// stacks whose items are stacks (or slots, or records).
void stack_release(PyObject* self) noexcept {
    Stack* s = as_stack(self);
    LockFreeNode* chain = s->_head;
    s->_head = nullptr;
    free_chain(chain);
    Py_CLEAR(s->_lock);
}

int stack_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Stack* s = as_stack(self);
    for (LockFreeNode* n = s->_head; n; n = n->next) Py_VISIT(n->data);
    Py_VISIT(s->_lock);
    return 0;
}

// Emptying the chain lets a cycle through a stacked item be collected.
int stack_clear(PyObject* self) noexcept {
    Stack* s = as_stack(self);
    LockFreeNode* chain = s->_head;
    s->_head = nullptr;
    word::store(&s->_size_counter, std::int64_t{0});
    Py_SETREF(s->_lock, Py_NewRef(Py_None));
    free_chain(chain);
    return 0;
}

PyObject* stack_push(PyObject* self, const Call& call) {
    auto* node = static_cast<LockFreeNode*>(PyMem_Malloc(sizeof(LockFreeNode)));
    if (node == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate stack node");
        return nullptr;
    }
    node->data = Py_NewRef(call.args[0]);
    node->version = 0;
    node->next = nullptr;
    Stack* s = as_stack(self);
    Ref lock = Ref::borrow(s->_lock);
    // Until it is linked the node is ours: freed, with its item's reference,
    // when the lock could not be entered.
    NodeRef owned(node);
    const int done = lock_section(lock.get(), call, [&]() noexcept {
        LockFreeNode* linked = owned.release();
        {
            CriticalSection section(self);
            linked->next = s->_head;
            s->_head = linked;
            word::add(&s->_size_counter, std::int64_t{1});
        }
        return true;
    });
    owned.reset();
    if (done < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* stack_pop(PyObject* self, const Call& call) {
    Stack* s = as_stack(self);
    Ref lock = Ref::borrow(s->_lock);
    LockFreeNode* top = nullptr;
    const int done = lock_section(lock.get(), call, [&]() noexcept {
        {
            CriticalSection section(self);
            top = s->_head;
            if (top) {
                s->_head = top->next;
                word::add(&s->_size_counter, std::int64_t{-1});
            }
        }
        return true;
    });
    Ref item;
    if (top) {
        item = Ref::steal(top->data);  // the node's reference passes to the caller
        PyMem_Free(top);
    }
    if (done < 0) return nullptr;
    return item ? item.release() : Py_NewRef(Py_None);
}

PyObject* stack_is_empty(PyObject* self, const Call& call) {
    Stack* s = as_stack(self);
    Ref lock = Ref::borrow(s->_lock);
    bool empty = true;
    const int done = lock_section(lock.get(), call, [&]() noexcept {
        {
            CriticalSection section(self);
            empty = s->_head == nullptr;
        }
        return true;
    });
    if (done < 0) return nullptr;
    return PyBool_FromLong(empty);
}

PyObject* stack_size(PyObject* self, const Call&) {
    return PyLong_FromLongLong(word::load(&as_stack(self)->_size_counter));
}

constexpr const char kStackDoc[] =
    "LockFreeStack(*args, **kwargs)\n--\n\n"  // text signature; not part of __doc__
    "\n"
    "    Thread-safe stack with atomic size counter.\n"
    "\n"
    "    Provides thread-safe push/pop operations using threading.Lock\n"
    "    for head pointer updates and C11 atomics for size tracking.\n"
    "\n"
    "    Note: Not truly lock-free (uses Python lock for head updates),\n"
    "    but provides good performance for low-contention scenarios.\n"
    "\n"
    "    Performance:\n"
    "    - push(): ~100-200ns\n"
    "    - pop(): ~150-250ns\n"
    "    - size(): <20ns (atomic read)\n"
    "    ";

const MethodRow kStackRows[] = {
    {"push", stack_push, {{"item"}}, nullptr,
     "\n        Push item onto stack.\n\n        Args:\n            item: Item to push\n        "},
    {"pop", stack_pop, {}, "Optional[object]",
     "\n        Pop item from stack.\n\n        Returns:\n"
     "            Popped item or None if empty\n        "},
    {"is_empty", stack_is_empty, {}, "bool", "Check if stack is empty."},
    {"size", stack_size, {}, "int", "Get approximate stack size."},
    {"__class_getitem__", class_getitem, {{"item"}}, nullptr, kGenericDoc, nullptr, nullptr, true},
};

PyTypeObject LockFreeStackType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = CORLUNE_TYPE_NAME("LockFreeStack"),
    .tp_basicsize = sizeof(Stack),
    .tp_dealloc = nested_dealloc<stack_release>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = kStackDoc,
    .tp_traverse = stack_traverse,
    .tp_clear = stack_clear,
    .tp_new = stack_new,
};

}  // namespace

TypeSpec atomic_pointer_spec = {
    .type = &AtomicPointerType,
    .source = kSource,
    .rows = kPointerRows,
    .constructor = {"initial_value", nullptr, Default::none},
};

TypeSpec lockfree_stack_spec = {
    .type = &LockFreeStackType,
    .source = kSource,
    .rows = kStackRows,
};

}  // namespace corlune
