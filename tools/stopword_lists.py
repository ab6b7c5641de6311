"""Writes the stopword lists shipped in src/quillrank/stopwords/ from the
stopwords-iso collection, given the stopwords-iso.json file of the PyPI
package stopwordsiso (0.7.1): one file per language of the stemmers that the
collection covers, English aside (its list there drops content words such as
"information" and "system"; english.txt is kept by hand).

Only entries that are one word are kept: an entry with punctuation
("celle-ci", "d.h", "ei,") cannot match a token.

    python tools/stopword_lists.py path/to/stopwords-iso.json
"""
import json
import unicodedata
import pathlib
import sys

import quillrank

# The stemmers' languages by their ISO 639-1 codes, as the collection names them.
CODES = {
    "arabic": "ar", "armenian": "hy", "basque": "eu", "catalan": "ca", "danish": "da", "dutch": "nl",
    "finnish": "fi", "french": "fr", "german": "de", "greek": "el", "hindi": "hi", "hungarian": "hu",
    "indonesian": "id", "irish": "ga", "italian": "it", "lithuanian": "lt", "nepali": "ne", "norwegian": "no",
    "portuguese": "pt", "romanian": "ro", "russian": "ru", "serbian": "sr", "spanish": "es", "swedish": "sv",
    "tamil": "ta", "turkish": "tr", "yiddish": "yi",
}
HEADER = "# From the stopwords-iso collection (MIT licence), as the PyPI package stopwordsiso 0.7.1 ships it;\n" \
         "# see README.md beside this file.\n"


def main(source):
    collection = json.loads(pathlib.Path(source).read_text(encoding="utf-8"))
    target = pathlib.Path(__file__).resolve().parent.parent / "src" / "quillrank" / "stopwords"
    for language, code in CODES.items():
        words = collection.get(code, [])
        analyzer = quillrank.Analyzer(language, stem=False, stopwords=None)
        kept = sorted({word for word, tokens in zip(words, analyzer.tokenize(words))
                       if len(tokens) == 1 and all(unicodedata.category(character)[0] in "LMN" for character in word)})
        if kept:
            (target / f"{language}.txt").write_text(HEADER + "".join(f"{word}\n" for word in kept), encoding="utf-8")
            print(f"{language}: {len(kept)} of {len(words)} entries")
        else:
            print(f"{language}: none in the collection")


if __name__ == "__main__":
    main(sys.argv[1])
