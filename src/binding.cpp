// The module's entry point: converts values and registers the classes. All
// arithmetic lives in the model classes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25F.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/BM25T.h"
#include "model/Base.h"
#include "model/TfIdf.h"

namespace py = pybind11;
using namespace quillrank;

namespace pybind11::detail {

// A corpus arrives as any sequence (not str or bytes) of such sequences of
// tokens, each a str (taken as UTF-8) or a bytes-like object, exactly as a
// list[list[str]] argument would; it is copied straight into one buffer
// instead of one string object per token.
template <>
struct type_caster<Corpus> {
    PYBIND11_TYPE_CASTER(Corpus, const_name("list[list[str]]"));

    bool load(handle source, bool) {
        if (!is_token_list(source)) {
            return false;
        }
        // Reading a document that is not a plain list or tuple runs its own
        // Python code (__len__, __iter__), which may change or free the
        // caller's corpus; a tuple of our own keeps every document alive and
        // in place until the corpus has been read.
        object documents = reinterpret_steal<object>(PySequence_Tuple(source.ptr()));
        if (!documents) {
            PyErr_Clear();
            return false;
        }
        value.clear();
        std::size_t tokens = 0;
        const bool counted = for_each_item(documents, [&](PyObject* document) {
            // Only plain lists and tuples are measured up front: asking any
            // other sequence for its length would run its code.
            if (PyList_CheckExact(document) || PyTuple_CheckExact(document)) {
                tokens += static_cast<std::size_t>(Py_SIZE(document));
            }
            return is_token_list(document);
        });
        if (!counted) {
            return false;
        }
        value.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(documents.ptr())), tokens, tokens * 8);
        return for_each_item(documents, [&](PyObject* document) { return load_document(document); });
    }

private:
    bool load_document(PyObject* document) {
        const bool loaded = for_each_item(document, [&](PyObject* token) {
            std::string_view bytes;
            if (!token_bytes(token, bytes)) {
                return false;
            }
            value.add_token(bytes);
            return true;
        });
        value.end_document();
        return loaded;
    }

    static bool is_token_list(handle candidate) {
        return isinstance<sequence>(candidate) && !isinstance<str>(candidate) && !isinstance<bytes>(candidate);
    }

    // Calls `visit` on every item while it returns true; false if any call
    // or the iteration itself failed.
    template <class Visit>
    static bool for_each_item(handle items, Visit&& visit) {
        object fast = reinterpret_steal<object>(PySequence_Fast(items.ptr(), ""));
        if (!fast) {
            PyErr_Clear();
            return false;
        }
        PyObject** item = PySequence_Fast_ITEMS(fast.ptr());
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.ptr());
        for (Py_ssize_t index = 0; index < count; ++index) {
            if (!visit(item[index])) {
                return false;
            }
        }
        return true;
    }

    static bool token_bytes(PyObject* token, std::string_view& bytes) {
        Py_ssize_t size = 0;
        const char* data = nullptr;
        if (PyUnicode_Check(token)) {
            data = PyUnicode_AsUTF8AndSize(token, &size);
        } else if (PyBytes_Check(token)) {
            data = PyBytes_AsString(token);
            size = PyBytes_Size(token);
        } else if (PyByteArray_Check(token)) {
            data = PyByteArray_AsString(token);
            size = PyByteArray_Size(token);
        }
        if (data == nullptr) {
            PyErr_Clear();  // a str that does not encode (lone surrogates) is refused like any other type
            return false;
        }
        bytes = std::string_view(data, static_cast<std::size_t>(size));
        return true;
    }
};

// A field model's document is a dict of str to str that comes back in the
// key order the caller gave it.
template <>
struct type_caster<FieldDocument> {
    PYBIND11_TYPE_CASTER(FieldDocument, const_name("dict[str, str]"));

    bool load(handle source, bool convert) {
        if (!isinstance<dict>(source)) {
            return false;
        }
        value.entries.clear();
        for (auto item : reinterpret_borrow<dict>(source)) {
            make_caster<std::string> key;
            make_caster<std::string> text;
            if (!key.load(item.first, convert) || !text.load(item.second, convert)) {
                return false;
            }
            value.entries.emplace_back(cast_op<std::string&&>(std::move(key)), cast_op<std::string&&>(std::move(text)));
        }
        return true;
    }

    static handle cast(const FieldDocument& document, return_value_policy policy, handle parent) {
        dict converted;
        for (const auto& [key, text] : document.entries) {
            converted[reinterpret_steal<object>(make_caster<std::string>::cast(key, policy, parent))] =
                reinterpret_steal<object>(make_caster<std::string>::cast(text, policy, parent));
        }
        return converted.release();
    }
};

}  // namespace pybind11::detail

namespace {

using Parameters = std::vector<std::pair<const char*, py::object>>;

// "BM25(k=1.5, b=0.75, doc_n=3, tokens=3)": the class a Python subclass gives
// itself, the parameters as Python spells them, and the fitted size.
std::string describe(py::handle self, const Parameters& parameters) {
    const Base& model = self.cast<const Base&>();
    std::string text = py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>() + "(";
    for (const auto& [name, value] : parameters) {
        text += std::string(name) + "=" + py::repr(value).cast<std::string>() + ", ";
    }
    return text + "doc_n=" + std::to_string(model.doc_n) + ", tokens=" + std::to_string(model.token_count()) + ")";
}

// The __repr__ of a class whose parameters are the given fields.
template <class Model, class... Fields>
auto repr_with(std::pair<const char*, Fields Model::*>... fields) {
    return [fields...](py::handle self) {
        const Model& model = self.cast<const Model&>();
        return describe(self, {{fields.first, py::cast(model.*(fields.second))}...});
    };
}

void register_base(py::module_& module) {
    py::class_<Base>(module, "Base")
        .def(py::init<>())
        .def("init", &Base::init, py::arg("corpus"), "Initialize the corpus")
        .def("set_idf", &Base::set_idf, "Calculate the IDF values")
        .def("get_scores", &Base::get_scores, py::arg("queries"), "Get scores for queries")
        .def("get_topk", &Base::get_topk, py::arg("queries"), py::arg("n") = 5, "Get top-k scores and indices")
        .def("get_topk_docs", &Base::get_topk_docs, py::arg("queries"), py::arg("docs"), py::arg("n") = 5,
             "Get top-k documents")
        .def("save_corpus", &Base::save_corpus, py::arg("filepath"), py::arg("corpus"), "Save a corpus")
        .def("load_corpus", &Base::load_corpus, py::arg("filepath"), "Save a corpus")
        .def("set_tf", &Base::set_tf, py::arg("k"), py::arg("b"), "Set term frequency values")
        .def("set_model", &Base::set_model, py::arg("corpus"), py::arg("k"), py::arg("b"), "Set a model")
        .def("save_model", &Base::save_model, py::arg("filepath"), "Save a model")
        .def("load_model", &Base::load_model, py::arg("filepath"), "Load a model")
        .def("__repr__", [](py::handle self) { return describe(self, {}); })
        .def_readwrite("doc_n", &Base::doc_n)
        .def_readwrite("avgdl", &Base::avgdl)
        .def_readwrite("dl", &Base::dl)
        .def_property("df", &Base::df_table, &Base::set_df_table)
        .def_property("idf", &Base::idf_table, &Base::set_idf_table)
        .def_property("tf", &Base::tf_table, &Base::set_tf_table)
        .def_property("freq", &Base::freq_table, &Base::set_freq_table);
}

void register_tfidf(py::module_& module) {
    py::class_<TFIDF, Base>(module, "TFIDF")
        .def(py::init<>())
        .def("set_tf", &TFIDF::set_tf, "Set term frequency values")
        .def("set_idf", &TFIDF::set_idf, "Calculate the IDF values")
        .def("set_model", &TFIDF::set_model, py::arg("corpus"), "Set a TF-IDF model")
        .def("save_model", &TFIDF::save_model, py::arg("filepath"), "Save a TF-IDF model")
        .def("load_model", &TFIDF::load_model, py::arg("filepath"), "Load a TF-IDF model")
        .def("__repr__", repr_with<TFIDF>());
}

void register_bm25(py::module_& module) {
    py::class_<BM25, Base>(module, "BM25")
        .def(py::init<>())
        .def("set_tf", &BM25::set_tf, py::arg("k"), py::arg("b"), "Set term frequency values")
        .def("set_model", &BM25::set_model, py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75,
             "Set a BM25 model")
        .def("save_model", &BM25::save_model, py::arg("filepath"), "Save a BM25 model")
        .def("load_model", &BM25::load_model, py::arg("filepath"), "Load a BM25 model")
        .def("__repr__", repr_with(std::pair("k", &BM25::k), std::pair("b", &BM25::b)))
        .def_readwrite("k", &BM25::k)
        .def_readwrite("b", &BM25::b);
}

// BM11 and BM15 share one surface; only the weight formula differs.
template <class Model>
void register_fixed_b(py::module_& module, const char* name, const char* set_model_doc, const char* save_doc,
                      const char* load_doc) {
    py::class_<Model, Base>(module, name)
        .def(py::init<>())
        .def("set_tf", &Model::set_tf, py::arg("k"), "Set term frequency values")
        .def("set_model", &Model::set_model, py::arg("corpus"), py::arg("k") = 1.5, set_model_doc)
        .def("save_model", &Model::save_model, py::arg("filepath"), save_doc)
        .def("load_model", &Model::load_model, py::arg("filepath"), load_doc)
        .def("__repr__", repr_with(std::pair("k", &Model::k)))
        .def_readwrite("k", &Model::k);
}

// BM25L and BM25Plus share one surface; only the weight formula differs.
template <class Model>
void register_lower_bounded(py::module_& module, const char* name, const char* set_model_doc, const char* save_doc,
                            const char* load_doc) {
    py::class_<Model, Base>(module, name)
        .def(py::init<>())
        .def("set_tf", &Model::set_tf, py::arg("k"), py::arg("b"), py::arg("delta"), "Set term frequency values")
        .def("set_model", &Model::set_model, py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75,
             py::arg("delta") = 1.0, set_model_doc)
        .def("save_model", &Model::save_model, py::arg("filepath"), save_doc)
        .def("load_model", &Model::load_model, py::arg("filepath"), load_doc)
        .def("__repr__", repr_with(std::pair("k", &Model::k), std::pair("b", &Model::b),
                                   std::pair("delta", &Model::delta)))
        .def_readwrite("k", &Model::k)
        .def_readwrite("b", &Model::b)
        .def_readwrite("delta", &Model::delta);
}

void register_bm25t(py::module_& module) {
    py::class_<BM25T, Base>(module, "BM25T")
        .def(py::init<>())
        .def("set_tf", &BM25T::set_tf, py::arg("k"), py::arg("b"), py::arg("eps"), py::arg("max_iter"),
             "Set term frequency values")
        .def("compute_optimal_k", &BM25T::compute_optimal_k, py::arg("word"), py::arg("k"), py::arg("sum_log_c"),
             py::arg("eps"), py::arg("max_iter"), "Compute the optimal k")
        // For quillrank.distributed: a shard's part of the corpus-wide sum_log_c.
        .def("_continue_sum_log_c", &BM25T::continue_sum_log_c, py::arg("b"), py::arg("running"))
        .def("_set_tf_with_sum_log_c", &BM25T::set_tf_with_sum_log_c, py::arg("k"), py::arg("b"), py::arg("eps"),
             py::arg("max_iter"), py::arg("sum_log_c"))
        .def("set_model", &BM25T::set_model, py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75,
             py::arg("eps") = 0.05, py::arg("max_iter") = 100, "Set a BM25T model")
        .def("save_model", &BM25T::save_model, py::arg("filepath"), "Save a BM25T model")
        .def("load_model", &BM25T::load_model, py::arg("filepath"), "Load a BM25T model")
        .def("__repr__", repr_with(std::pair("k", &BM25T::k), std::pair("b", &BM25T::b), std::pair("eps", &BM25T::eps),
                                   std::pair("max_iter", &BM25T::max_iter)))
        .def_readwrite("k", &BM25T::k)
        .def_readwrite("b", &BM25T::b)
        .def_readwrite("eps", &BM25T::eps)
        .def_readwrite("max_iter", &BM25T::max_iter)
        .def_property("optk_set", &BM25T::optk_set_table, &BM25T::set_optk_set_table);
}

void register_bm25f(py::module_& module) {
    py::class_<BM25F, Base>(module, "BM25F")
        .def(py::init<>())
        .def("set_tf", &BM25F::set_tf, py::arg("field_n"), py::arg("k"), py::arg("b"), py::arg("w"),
             "Set term frequency values")
        .def("set_idf", &BM25F::set_idf, "Calculate the IDF values")
        .def("set_model", &BM25F::set_model, py::arg("corpus"), py::arg("k") = 1.5,
             py::arg("b") = std::vector<double>{0.75, 0.75}, py::arg("w") = std::vector<double>{3.0, 1.0},
             "Set a BM25F model")
        .def("save_model", &BM25F::save_model, py::arg("filepath"), "Save a BM25F model")
        .def("load_model", &BM25F::load_model, py::arg("filepath"), "Load a BM25F model")
        .def("get_topk_docs", &BM25F::get_topk_docs, py::arg("queries"), py::arg("docs"), py::arg("n") = 5,
             "Get top-k documents")
        // For quillrank.distributed: a shard counts its fields, then takes the corpus-wide field_df.
        .def("_count_fields", &BM25F::count_fields, py::arg("corpus"))
        .def_property("_field_df", &BM25F::field_df_table, &BM25F::set_field_df_table)
        .def("__repr__", repr_with(std::pair("k", &BM25F::k), std::pair("b", &BM25F::b), std::pair("w", &BM25F::w)))
        .def_readwrite("k", &BM25F::k)
        .def_readwrite("b", &BM25F::b)
        .def_readwrite("w", &BM25F::w)
        .def_readwrite("field_avgdl", &BM25F::field_avgdl)
        .def_readwrite("field_dl", &BM25F::field_dl)
        .def_property("total_df", &BM25F::total_df_table, &BM25F::set_total_df_table)
        .def_property("field_freq", &BM25F::field_freq_table, &BM25F::set_field_freq_table);
}

}  // namespace

// The classes belong to the package, not to its compiled core: registered
// while the module answers to "quillrank", they carry that __module__ (so
// pickle and the signatures in docstrings name quillrank.BM25, not
// quillrank._core.BM25).
PYBIND11_MODULE(_core, module) {
    py::object core_name = module.attr("__name__");
    module.attr("__name__") = "quillrank";
    register_base(module);
    register_tfidf(module);
    register_bm25(module);
    register_fixed_b<BM11>(module, "BM11", "Set a BM11 model", "Save a BM11 model", "Load a BM11 model");
    register_fixed_b<BM15>(module, "BM15", "Set a BM15 model", "Save a BM15 model", "Load a BM15 model");
    register_lower_bounded<BM25L>(module, "BM25L", "Set a BM25L model", "Save a BM25L model", "Load a BM25L model");
    register_lower_bounded<BM25Plus>(module, "BM25Plus", "Set a BM25Plus model", "Save a BM25Plus model",
                                     "Load a BM25Plus model");
    register_bm25t(module);
    register_bm25f(module);
    module.attr("__name__") = core_name;
}
