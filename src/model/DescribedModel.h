#pragma once

#include <tuple>

#include "model/Base.h"
#include "model/ModelDescription.h"

namespace quillrank {

// A model class whose reweigh and tf step follow its description.
template <class Model>
class Described : public Base {
public:
    void weigh_tf() override {
        auto& model = static_cast<Model&>(*this);
        const auto& described = Model::description();
        std::apply([&](const auto&... parameter) { (model.*described.tf_step)(model.*(parameter.field)...); },
                   described.parameters);
    }

protected:
    void reweigh() override {
        set_idf_for(doc_n);
        weigh_tf();
    }
};

}  // namespace quillrank
