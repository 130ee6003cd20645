#include "module/functions.hpp"

namespace pca_train {

py::object get_history_value(py::handle, py::handle, py::handle) {
    raise(PyExc_NotImplementedError, "not built yet");
}

}  // namespace pca_train
