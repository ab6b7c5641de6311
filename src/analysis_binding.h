#pragma once

#include <pybind11/pybind11.h>

// Registers quillrank.Analyzer on the module.
void register_analysis(pybind11::module_& module);
