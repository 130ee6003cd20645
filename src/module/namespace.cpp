#include "module/namespace.hpp"

namespace pca_train {
namespace {

// The namespace of the loaded module. The module is created once per process
// and lives as long as the host keeps it, so one strong reference suffices.
PyObject* module_dict = nullptr;

bool bind(PyObject* dict, const char* as, PyObject* value) {
    if (value == nullptr) {
        return false;
    }
    const int rc = PyDict_SetItemString(dict, as, value);
    Py_DECREF(value);
    return rc == 0;
}

// `from module_name import name`: the attribute of the imported module, or its
// already imported submodule, else ImportError "cannot import name NAME".
PyObject* import_from(const char* module_name, const char* name) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (module == nullptr) {
        return nullptr;
    }
    PyObject* value = PyObject_GetAttrString(module, name);
    Py_DECREF(module);
    if (value != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    PyObject* name_text = PyUnicode_FromString(name);
    if (name_text != nullptr) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name_text);
        Py_DECREF(name_text);
    }
    return nullptr;
}

// Keeps the namespace of a module whose imports all succeeded.
bool remember(PyObject* dict) {
    Py_INCREF(dict);
    Py_XDECREF(module_dict);
    module_dict = dict;
    return true;
}

}  // namespace

bool bind_imports(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    return bind(dict, "np", PyImport_ImportModule("numpy")) &&
           bind(dict, "traceback", PyImport_ImportModule("traceback")) &&
           bind(dict, "norm", import_from("scipy.stats", "norm")) &&
           bind(dict, "f", import_from("scipy.stats", "f")) &&
           bind(dict, "chi2", import_from("scipy.stats.distributions", "chi2")) &&
           bind(dict, "json", PyImport_ImportModule("json")) &&
           bind(dict, "requests", PyImport_ImportModule("requests")) &&
           bind(dict, "smote", import_from("smote", "smote")) &&
           bind(dict, "config", PyImport_ImportModule("config")) && remember(dict);
}

py::object lookup(const char* name) {
    PyObject* value = module_dict ? PyDict_GetItemString(module_dict, name) : nullptr;
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace pca_train
