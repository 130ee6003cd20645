// Module creation and function registration. Only wiring lives here.
#include "module/arguments.hpp"
#include "module/functions.hpp"
#include "module/namespace.hpp"

namespace pca_train {
namespace {

PyObject* call_get_history_value(PyObject*, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, 3> a{};
    if (!parse_arguments("get_history_value", args, kwargs, {"points", "time", "interval"}, a)) {
        return nullptr;
    }
    return guarded([&] { return get_history_value(a[0], a[1], a[2]); });
}

PyObject* call_pca(PyObject*, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, 2> a{};
    if (!parse_arguments("pca", args, kwargs, {"XMat", "p"}, a)) {
        return nullptr;
    }
    return guarded([&] { return pca(a[0], a[1]); });
}

template <py::object (*Function)(py::handle)>
PyObject* call_single(const char* name, PyObject* args, PyObject* kwargs) {
    PyObject* argument = single_argument(name, args, kwargs);
    if (argument == nullptr) {
        return nullptr;
    }
    return guarded([&] { return Function(argument); });
}

PyObject* call_main(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_single<main_entry>("main", args, kwargs);
}

PyObject* call_isnumber(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_single<isnumber>("isnumber", args, kwargs);
}

PyObject* call_clearmain(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_single<clearmain>("clearmain", args, kwargs);
}

template <class Function>
constexpr PyCFunction as_c_function(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int kFlags = METH_VARARGS | METH_KEYWORDS;

// Registered in this order, after the imports; none carries a docstring.
PyMethodDef functions[] = {
    {"get_history_value", as_c_function(call_get_history_value), kFlags, nullptr},
    {"pca", as_c_function(call_pca), kFlags, nullptr},
    {"main", as_c_function(call_main), kFlags, nullptr},
    {"isnumber", as_c_function(call_isnumber), kFlags, nullptr},
    {"clearmain", as_c_function(call_clearmain), kFlags, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "PCA_Train",
    "Trains PCA monitoring models for multivariate statistical process monitoring.\n\n"
    "Fetches point history from the plant historian or the cleaning service, fits a PCA\n"
    "model on the standardized samples and returns the model record, with its Q, T2 and\n"
    "combined-index control limits, as JSON text.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace pca_train

// Single-phase initialisation: create the module, bind the imports in their
// fixed order, then register the five functions. Nothing else happens at load.
extern "C" PYBIND11_EXPORT PyObject* PyInit_PCA_Train() {
    PyObject* module = PyModule_Create(&pca_train::definition);
    if (module == nullptr) {
        return nullptr;
    }
    if (!pca_train::bind_imports(module) ||
        PyModule_AddFunctions(module, pca_train::functions) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
