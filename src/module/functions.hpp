// The five module functions, called with their arguments already checked.
#pragma once

#include "module/binding.hpp"

namespace pca_train {

py::object get_history_value(py::handle points, py::handle time, py::handle interval);  // services
py::object pca(py::handle XMat, py::handle p);                                          // model
py::object main_entry(py::handle info);                                                 // entry
py::object isnumber(py::handle limits);                                                 // entry
py::object clearmain(py::handle info);                                                  // entry

}  // namespace pca_train
