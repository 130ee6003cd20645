// The module namespace: the import bindings made at load and the lookups the
// functions make at the moment of use.
#pragma once

#include "module/binding.hpp"

namespace pca_train {

// Makes the nine import bindings in their fixed order. Returns false with the
// import's error set when one fails; the later bindings are then not made.
bool bind_imports(PyObject* module);

}  // namespace pca_train
