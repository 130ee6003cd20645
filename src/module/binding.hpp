// Shared header of every binding translation unit: the pybind11 setup and the
// module's own helpers (namespace lookups, the exception guard).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <utility>

namespace py = pybind11;

namespace pca_train {

// The binding named `name` in the module namespace, read at the moment of use,
// so a binding the host replaces after load is the one the next call sees.
// A missing name raises NameError, as a global lookup in the host does.
py::object lookup(const char* name);

// Raises the host exception `type` with `message` from native code.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

// Runs `body` and turns every C++ exception into the pending host exception,
// so nothing but a result or a set error ever leaves a module function.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return std::forward<Body>(body)().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown native failure in PCA_Train");
    }
    return nullptr;
}

}  // namespace pca_train
