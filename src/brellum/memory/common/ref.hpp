// Owned references. Every owned PyObject* outside an object's own struct
// lives in one of these: Ref for a scope or a hand-over, HeldRefs for a
// counted few, StaticRef for state the process keeps, Forever<T> for static
// storage that holds Refs.
#pragma once

#include "compat.hpp"

#include "atomic_word.hpp"

#include <cassert>
#include <cstddef>
#include <new>
#include <utility>

namespace corlune {

/// One strong reference, released when the Ref goes. Ref::steal takes over a
/// new reference returned by the C API, Ref::borrow adds one; release()
/// hands it on.
class Ref {
public:
    constexpr Ref() noexcept = default;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    /// Takes over a new reference (may be null).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    /// Adds a reference to a borrowed pointer (may be null).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    /// Gives up ownership without releasing.
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    /// Takes over `r` in an empty Ref: nothing held before, nothing to release
    /// (a debug build checks it).
    void fill(Ref r) noexcept {
        assert(p_ == nullptr && "Ref::fill into a Ref that holds a reference");
        p_ = r.release();
    }
    void reset() noexcept {
        PyObject* old = p_;
        p_ = nullptr;
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

/// Up to N strong references, released when the holder goes: only the
/// ones added are written or released. The caller keeps to N (a count known
/// when it is compiled; a debug build checks it).
template <std::size_t N>
class HeldRefs {
public:
    HeldRefs() noexcept = default;
    HeldRefs(const HeldRefs&) = delete;
    HeldRefs& operator=(const HeldRefs&) = delete;
    ~HeldRefs() { clear(); }
    /// Adds a new reference to `o` (not null) and returns it, borrowed.
    PyObject* add(PyObject* o) noexcept {
        assert(n_ < N && "HeldRefs::add past its size");
        return p_[n_++] = Py_NewRef(o);
    }
    void clear() noexcept {
        while (n_ > 0) Py_DECREF(p_[--n_]);
    }

private:
    PyObject* p_[N];
    std::size_t n_ = 0;
};

/// Publishes `made` in the empty `*slot` unless another thread published
/// first, and returns what the slot holds (borrowed: the slot keeps it). A
/// losing `made` is released. Readers load the slot with word::load_published.
inline PyObject* publish_once(PyObject** slot, Ref made) noexcept {
    PyObject* held = word::publish(slot, made.get());
    if (held == made.get()) (void)made.release();
    return held;
}

/// A strong reference in static storage, kept for the life of the process.
/// It has no destructor: statics are destroyed after the interpreter is
/// gone, when releasing a reference would touch freed memory. What it held
/// before a replace() comes back as a Ref, released by the caller.
class StaticRef {
public:
    constexpr StaticRef() noexcept = default;
    StaticRef(const StaticRef&) = delete;
    StaticRef& operator=(const StaticRef&) = delete;

    /// Borrowed; null when empty. Plain read: for state under a lock or set
    /// before any other thread can read it.
    PyObject* get() const noexcept { return p_; }
    /// Borrowed; for state published with publish().
    PyObject* load_published() const noexcept { return word::load_published(&p_); }
    /// Publishes `made` unless another thread published first (see
    /// publish_once); returns what is held, borrowed.
    PyObject* publish(Ref made) noexcept { return publish_once(&p_, std::move(made)); }
    /// Holds `value` and hands back what was held.
    Ref replace(Ref value) noexcept {
        Ref previous = Ref::steal(p_);
        p_ = value.release();
        return previous;
    }

private:
    PyObject* p_ = nullptr;
};

/// Static storage for a value made at run time and kept to the end of the
/// process: its destructor never runs, for the reason StaticRef has none.
/// Empty until emplace().
template <class T>
class Forever {
public:
    constexpr Forever() noexcept = default;
    Forever(const Forever&) = delete;
    Forever& operator=(const Forever&) = delete;

    bool has_value() const noexcept { return made_; }
    T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
    const T& operator*() const noexcept {
        return *std::launder(reinterpret_cast<const T*>(storage_));
    }
    T* operator->() noexcept { return &**this; }
    const T* operator->() const noexcept { return &**this; }

    /// Makes the value; only once.
    T& emplace(T&& value) noexcept {
        ::new (static_cast<void*>(storage_)) T(std::move(value));
        made_ = true;
        return **this;
    }

private:
    alignas(T) unsigned char storage_[sizeof(T)] = {};
    bool made_ = false;
};

}  // namespace corlune
