#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "../core/prepared_query.h"
#include "../core/space.h"

namespace vantorel_py {

namespace py = pybind11;
using SpaceClass = py::class_<vantorel::VantorelSpace>;

// Registration of the operations, in the order Python lists them.
void add_encode_methods(SpaceClass& cls);
void add_distance_methods(SpaceClass& cls);

}  // namespace vantorel_py
