#pragma once

#include <pybind11/pybind11.h>

// Registers quillrank.Analyzer on the module.
void register_analysis(pybind11::module_& module);
// Registers the corpus of the text front door (quillrank.Index) under
// construction: internal, so registered on the compiled module under its
// own name, as the steps of the Dask layer are.
void register_analyzed_corpus(pybind11::module_& module);
