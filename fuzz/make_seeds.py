"""Writes the seed inputs of the libFuzzer harnesses (fuzz/*.cpp) with the
installed quillrank: small models of every class, fitted and with tables
assigned by hand, as `save` writes them (fuzz/seeds/model, read by the
compact and the mapped reader harnesses), and corpus inputs of every class
for fuzz/corpus_fit.cpp (fuzz/seeds/corpus), and texts in many scripts for
fuzz/analyzer.cpp (fuzz/seeds/analyzer) and fuzz/analyzed_corpus.cpp
(fuzz/seeds/analyzed_corpus). Run it again when the compact format changes:
python fuzz/make_seeds.py"""

import math
import pathlib
import shutil
import struct
import sys

import quillrank as qr

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import fitted_models  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
CLASSES = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
# The tokens fuzz/mapped_reader.cpp queries when a file does not load whole
# are t0 to t11; the others reach a token stored outside its record (over
# 15 bytes), one that is not ASCII, and the empty token.
LONG = "t" * 20
CORPUS = [
    ["t0", "t1", "t0", "t2"], [], ["t1"], ["t3", "t0", LONG], ["t4", "t5", "t6", "t7", "t8"],
    ["t1"] * 40, ["\u65e5", "t9", "", "t10"], ["t11", "t0"],
]
FIELDS = [[["t0"], ["t1", "t2"], []], [["t0", "t3"], ["t1", "t1", "t3"], ["t3", LONG]]]
NAN_PAYLOAD = struct.unpack("<d", struct.pack("<Q", 0x7FF0000000000BAD))[0]


def fitted(name, weighting="presence", idf_formula="default"):
    return fitted_models.fitted(name, CORPUS, FIELDS, weighting=weighting, idf_formula=idf_formula)


def hand_made(name):
    """Tables no fit makes: NaN, -0.0, huge counts, a column of its own length."""
    model = getattr(qr, name)()
    model.doc_n = 3
    model.avgdl = -0.0
    model.dl = [4, 0, 2**64 - 1]
    model.tf = {"t0": [NAN_PAYLOAD, -0.0, 2.0], "t1": [1.0, 1.0, 1.0, 5.0], "t2": [-0.0] * 3}
    model.idf = {"t0": -0.0, "t1": 1.5, "t3": math.inf}
    model.df = {"t0": 1e308, "t5": 0.5}
    model.freq = [{"t0": 2**64 - 1, "t1": 255}, {}, {"t2": 1, "\u65e5": 3}]
    return model


def long_lists():
    """BM25 over lists whose gaps take one and two varint bytes."""
    corpus = []
    for i in range(300):
        document = ["t0"] * (1 + i % 3) if i % 50 < 30 else ["t1"]
        if i % 150 < 6 or i == 299:
            document.append("t2")
        corpus.append(document)
    model = qr.BM25()
    model.set_model(corpus)
    return model


def corpus_input(class_number, parameters, documents, added=(), deletes=(), queries=()):
    """An input of fuzz/corpus_fit.cpp (its comment gives the layout)."""
    lines = [" ".join(document).encode() if isinstance(document[0], str) else
             b"\t".join(" ".join(field).encode() for field in document) for document in documents]
    lines += [b"+" + line for line in added]
    lines += [b"-" + bytes(indices) for indices in deletes]
    lines += [b"?" + " ".join(query).encode() for query in queries]
    return bytes([class_number, parameters]) + b"\n".join(lines)


def main():
    models = HERE / "seeds" / "model"
    corpora = HERE / "seeds" / "corpus"
    for folder in (models, corpora):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    for name in CLASSES:
        fitted(name).save(models / f"{name}-fitted.qrm")
    for name in ["BM25", "TFIDF", "BM25T"]:
        hand_made(name).save(models / f"{name}-hand-made.qrm")
    # The settings in 'FORM', and counted columns with their count table.
    for name, idf_formula in [("BM25", "robertson"), ("BM25T", "lucene"), ("BM25F", "robertson")]:
        fitted(name, "counts", idf_formula).save(models / f"{name}-counts-{idf_formula}.qrm")
    long_lists().save(models / "BM25-long-lists.qrm")
    # Models claiming more documents than a query's answer may take under
    # the harnesses' allocation limit (32 MiB, 4 million scores), and more
    # than memory: queried all the same, their answers fail as memory errors.
    for doc_n in (2**24, 2**40):
        model = fitted("BM25")
        model.doc_n = doc_n
        model.save(models / f"BM25-doc_n-{doc_n}.qrm")

    documents = [" ".join(document) for document in CORPUS if document]
    single = [document.split(" ") for document in documents]
    # Classes as fuzz/corpus_fit.cpp numbers them: TFIDF .. BM25T, then BM25F.
    for number, name in enumerate(CLASSES[1:8]):
        (corpora / f"{name}.txt").write_bytes(corpus_input(
            number, number * 37 % 256, single, added=[b"t0 t12", b""], deletes=[[0, 3]],
            queries=[["t0", "t1"], ["t12", LONG]]))
    (corpora / "BM25F.txt").write_bytes(bytes([7, 0]) + b"\n".join(
        [b"t0\tt0 t3", b"t1 t2\tt1 t1 t3", b"\tt3", b"+t4\tt0", b"-\x01", b"?t0 t3"]))
    # The class byte's bits above the class: 8 counts weighting, 16 and 32
    # the IDF formula (1 lucene, 2 robertson).
    for number, name in [(1, "BM25"), (6, "BM25T"), (0, "TFIDF")]:
        (corpora / f"{name}-counts.txt").write_bytes(corpus_input(
            number | 8 | (2 << 4), 0, single, added=[b"t0 t0 t12", b"t1 t1 t1"], deletes=[[1]],
            queries=[["t0", "t1"], ["t1", "t0", "t0"]]))
    (corpora / "BM25F-counts.txt").write_bytes(bytes([7 | 8 | (1 << 4), 0]) + b"\n".join(
        [b"t0 t0\tt0 t3 t3", b"t1 t2\tt1 t1 t3", b"\tt3", b"+t4 t4\tt0", b"-\x01", b"?t0 t3"]))

    write_analyzer_seeds(HERE / "seeds" / "analyzer")
    write_analyzed_corpus_seeds(HERE / "seeds" / "analyzed_corpus")


# Texts for fuzz/analyzer.cpp, each behind a byte that chooses the settings
# as the harness reads it (language, stem, lowercase, fold_accents, short
# lengths, stopwords: the bits from low to high).
TEXTS = {
    "english": (0b00011000, "The dogs are running quickly; don't O'Brien's state-of-the-art 3.14 x2."),
    "german": (0b10111001, "Straße STRASSE Über die Brücke, café naïve, ﬁne Ｆｕｌｌ ½"),
    "greek": (0b00111010, "ΣΟΦΟΣ σοφός και η γλώσσα"),
    "russian": (0b10011011, "Ёлка и ёжик бегут по лесу"),
    "turkish": (0b01011100, "İstanbul ırmak IĞDIR"),
    "arabic": (0b00011101, "اللغة العربية جميلة ١٢٣"),
    "hindi": (0b00111110, "हिन्दी भाषा नमस्ते"),
    "cjk": (0b00010111, "東京タワーに行きました 한국어 東京tower ｶﾀｶﾅ"),
    "marks": (0b01010000, "cafe\u0301 e\u0301\u0302\u0303 \u0301lone co\u00adoperate a\u200db"),
    "invalid": (0b00011000, None),
}


def write_analyzer_seeds(folder):
    folder.mkdir(parents=True, exist_ok=True)
    for name, (settings, text) in TEXTS.items():
        body = (text.encode("utf-8") if text is not None
                else b"ok \xff\xfe bad \xed\xa0\x80 surrogate \xc3 cut \xe6\x97")
        (folder / f"{name}.txt").write_bytes(bytes([settings]) + body)


# Inputs of fuzz/analyzed_corpus.cpp (its comment gives the layout): the
# four bytes of settings (analyzer, class, parameters, threads and more),
# then texts, batches cut at \x1d, BM25F fields at tabs. Languages are
# numbered as the Snowball library lists them (6 english, 9 german, 10
# greek, 22 russian, 27 turkish; 29 is none).
ANALYZED_TEXTS = {
    "english-BM25": ((6 | 32, 1, 0, 1),
                     "The dogs are running\nthe dog runs quickly\x1dO'Brien's state-of-the-art\n\nx2 3.14"
                     "\x1dDOGS DOG dog"),
    "accents-BM25F": ((29 | 64, 7 | 8, 0, 2),
                      "café Straße\tnaïve cafe\nÜber\t\x1dΣΟΦΟΣ σοφός\tκαι\n\tfield only"),
    "german-TFIDF": ((9 | 128, 0 | (1 << 4), 0, 0),
                     "Straße STRASSE Über die Brücke\x1dﬁne Ｆｕｌｌ ½\nHäuser Haus häuser"),
    "cjk-BM25T": ((29, 6 | 8, 128, 3),
                  "東京タワーに行きました\n한국어 東京tower\x1dｶﾀｶﾅ 東京"),
    "greek-BM25Plus": ((10, 5 | (2 << 4), 0, 1), "ΣΟΦΟΣ σοφός και η γλώσσα\x1d\x1dγλώσσα γλώσσες"),
    "russian-BM15": ((22 | 32, 3, 9, 8), "Ёлка и ёжик бегут по лесу\nёлки\x1dЕлка"),
    "invalid-BM25L": ((27, 4, 32, 4 | (3 << 3)), None),
}


def write_analyzed_corpus_seeds(folder):
    folder.mkdir(parents=True, exist_ok=True)
    for name, (header, text) in ANALYZED_TEXTS.items():
        body = (text.encode("utf-8") if text is not None
                else b"ok \xff\xfe bad\n\xed\xa0\x80 surrogate\x1d\xc3 cut \xe6\x97\n\x00nul\r\ncr \xc0\xaf")
        (folder / f"{name}.txt").write_bytes(bytes(header) + body)


if __name__ == "__main__":
    main()
