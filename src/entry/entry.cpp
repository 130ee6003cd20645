#include "module/functions.hpp"

namespace pca_train {

py::object main_entry(py::handle) {
    raise(PyExc_NotImplementedError, "not built yet");
}

}  // namespace pca_train

namespace pca_train {

py::object isnumber(py::handle) {
    raise(PyExc_NotImplementedError, "not built yet");
}

py::object clearmain(py::handle) {
    raise(PyExc_NotImplementedError, "not built yet");
}

}  // namespace pca_train
