#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "files/ModelFile.h"
#include "model/Base.h"
#include "model/ModelDescription.h"

namespace quillrank {

// A model class that works by its description (Model::description()): its
// reweigh, its tf step with the stored parameters, and its model files,
// which hold the parameters in order, then the statistics.
template <class Model>
class Described : public Base {
public:
    void weigh_tf() override {
        auto& model = static_cast<Model&>(*this);
        const auto& described = Model::description();
        std::apply([&](const auto&... parameter) { (model.*described.tf_step)(model.*(parameter.field)...); },
                   described.parameters);
    }

    void save_model(const std::string& filepath) override {
        require_designed_settings();
        ModelWriter file;
        put_parameters(file);
        write_statistics(file, true);
        file.write(filepath);
    }

    // Converts every key before it changes anything, so that a failed load
    // leaves the model as it was.
    void load_model(const std::string& filepath) override {
        ModelReader file(filepath);
        const auto parameters = get_parameters(file);
        const StoredStatistics stored = read_statistics(file, true);
        set_parameters(parameters);
        adopt_statistics(stored, true);
    }

protected:
    void reweigh() override {
        set_idf_for(doc_n);
        weigh_tf();
    }

    // set_model: stores the parameters, in order, and fits.
    template <class... Values>
    void fit_with(const Corpus& corpus, const Values&... values) {
        set_parameters(std::tuple<const Values&...>(values...));
        fit(corpus);
    }

    void put_parameters(ModelWriter& file) const {
        const auto& model = static_cast<const Model&>(*this);
        for_each_parameter<Model>([&](const auto& parameter) { file.put(parameter.name, model.*(parameter.field)); });
    }

    // The parameters' values in the file, in order.
    static auto get_parameters(ModelReader& file) {
        return std::apply(
            [&](const auto&... parameter) {
                // Braces read the keys in order, so that the first missing one is reported.
                return std::tuple<typename std::decay_t<decltype(parameter)>::Value...>{
                    file.get<typename std::decay_t<decltype(parameter)>::Value>(parameter.name)...};
            },
            Model::description().parameters);
    }

    template <class Values>
    void set_parameters(const Values& values) {
        set_parameters(values, std::make_index_sequence<std::tuple_size_v<Values>>());
    }

private:
    template <class Values, std::size_t... Index>
    void set_parameters(const Values& values, std::index_sequence<Index...>) {
        auto& model = static_cast<Model&>(*this);
        const auto& parameters = Model::description().parameters;
        ((model.*(std::get<Index>(parameters).field) = std::get<Index>(values)), ...);
    }
};

}  // namespace quillrank
