#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

namespace quillrank {

// What a model class is, said once, in the class's header: the module
// registers the class, its parameters and their defaults from it, the
// compact format numbers the class and stores its parameters by it, and
// quillrank.distributed learns the parameters from it.

// A parameter of set_model after the corpus: its name (in Python and in
// model files), the field that stores it, and its default.
template <class Model, class T>
struct Parameter {
    using Value = T;
    static constexpr bool per_field = false;
    const char* name;
    T Model::*field;
    T default_value;
};

template <class T>
struct Unchanged {
    using type = T;
};

// The default is converted to the field's type.
template <class Model, class T>
Parameter<Model, T> parameter(const char* name, T Model::*field, typename Unchanged<T>::type default_value) {
    return {name, field, default_value};
}

// A parameter with one value per field. Its default lists `leading`, then
// `further` up to `default_fields` entries; a fit pads a shorter list with
// `further` (and cuts a longer one) to the number of fields.
template <class Model>
struct PerFieldParameter {
    using Value = std::vector<double>;
    static constexpr bool per_field = true;
    const char* name;
    std::vector<double> Model::*field;
    double further;
    std::vector<double> default_value;

    PerFieldParameter(const char* name, std::vector<double> Model::*field, std::size_t default_fields,
                      double further, std::vector<double> leading = {})
        : name(name), field(field), further(further), default_value(fitted(std::move(leading), default_fields)) {}

    std::vector<double> fitted(std::vector<double> values, std::size_t field_n) const {
        values.resize(field_n, further);
        return values;
    }
};

// `name`: the class in Python and in model files; `title`: the model as the
// docstrings name it; `class_number`: the class in a compact file's header,
// never given to another class. A fit counts the corpus, computes the IDF
// (Base::set_idf_for) and runs `tf_step` with the parameters in order.
template <class Model, class TfStep, class... Parameters>
struct ModelDescription {
    const char* name;
    const char* title;
    std::uint32_t class_number;
    TfStep tf_step;
    std::tuple<Parameters...> parameters;
};

template <class Model, class TfStep, class... Parameters>
ModelDescription<Model, TfStep, Parameters...> describe_model(const char* name, const char* title,
                                                         std::uint32_t class_number, TfStep tf_step,
                                                         Parameters... parameters) {
    return {name, title, class_number, tf_step, std::tuple<Parameters...>(std::move(parameters)...)};
}

// Calls `visit` with each parameter of the class, in order.
template <class Model, class Visit>
void for_each_parameter(Visit&& visit) {
    std::apply([&](const auto&... parameter) { (visit(parameter), ...); }, Model::description().parameters);
}

}  // namespace quillrank
