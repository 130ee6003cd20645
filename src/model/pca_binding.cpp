#include "module/functions.hpp"

namespace pca_train {

py::object pca(py::handle, py::handle) {
    raise(PyExc_NotImplementedError, "not built yet");
}

}  // namespace pca_train
