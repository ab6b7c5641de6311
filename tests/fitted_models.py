"""A model of a class fitted the way that class fits: BM25F from documents
of fields, a plain Base (which has no weighting step) by its statistics
and the default IDF, every other class by set_model."""

import quillrank as qr


def fitted(name, corpus, fields, weighting="presence", idf_formula="default"):
    model = getattr(qr, name)()
    model.weighting = weighting
    model.idf_formula = idf_formula
    if name == "BM25F":
        model.set_model(fields)
    elif name == "Base":
        model.init(corpus)
        model.set_idf()
    else:
        model.set_model(corpus)
    return model
