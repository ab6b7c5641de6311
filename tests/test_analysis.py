"""quillrank.Analyzer: the tokens of text, the stems against an independent
Snowball build (PyStemmer), its settings and description, and bad input."""
import pickle
import random
import re
import string

import pytest
from hypothesis import given
from hypothesis import strategies as st

import quillrank as qr
from quillrank import _core

PLAIN = dict(stem=False, stopwords=None)


def tokens(text, **settings):
    return qr.Analyzer(**settings).tokenize([text])[0]


@pytest.mark.parametrize("text, settings, expected", [
    # ASCII: letters and digits make words, anything else separates them
    ("Hello, World!", PLAIN, ["hello", "world"]),
    ("Hello WORLD", dict(PLAIN, lowercase=False), ["Hello", "WORLD"]),
    ("The dogs are running quickly", {}, ["dog", "run", "quick"]),
    # accents: kept, composed (NFC) whatever the input's form, or folded
    ("Café naïve", PLAIN, ["café", "naïve"]),
    ("Cafe\u0301", PLAIN, ["café"]),
    ("Café naïve Ångström", dict(PLAIN, fold_accents=True), ["cafe", "naive", "angstrom"]),
    # vowel signs are letters of their words, not accents: folding keeps them
    ("हिन्दी भाषा", dict(PLAIN, fold_accents=True), ["हिन्दी", "भाषा"]),
    # full case folding: the German sharp s folds to ss
    ("Straße STRASSE", PLAIN, ["strasse", "strasse"]),
    # Turkish: dotted capital I folds to i and a combining dot, which accent
    # folding drops; the dotless i stays itself (no language-specific casing)
    ("İstanbul ırmak", PLAIN, ["i\u0307stanbul", "ırmak"]),
    ("İstanbul ırmak", dict(PLAIN, fold_accents=True), ["istanbul", "ırmak"]),
    # Greek: capital and final sigma both fold to σ
    ("ΣΟΦΟΣ σοφός", PLAIN, ["σοφοσ", "σοφόσ"]),
    ("ΣΟΦΟΣ σοφός", dict(PLAIN, fold_accents=True), ["σοφοσ", "σοφοσ"]),
    # Chinese, Japanese and Korean: one word per character, also beside Latin
    ("東京タワーに行きました", PLAIN, ["東", "京", "タ", "ワ", "ー", "に", "行", "き", "ま", "し", "た"]),
    ("한국어 東京tower", PLAIN, ["한", "국", "어", "東", "京", "tower"]),
    ("ｶﾀｶﾅ", PLAIN, ["カ", "タ", "カ", "ナ"]),
    # Hangul jamo compose into the syllable they spell, also after one
    ("\u1100\u1161\u11a8 \uac00\u11a8", PLAIN, ["각", "각"]),
    # emoji and other symbols separate words
    ("I ❤️ pizza😀pasta", PLAIN, ["i", "pizza", "pasta"]),
    # digits and letters together make one word; a point or hyphen separates
    ("abc123 3.14 COVID-19 x2", PLAIN, ["abc123", "3", "14", "covid", "19", "x2"]),
    # apostrophes separate, straight or curly
    ("don't O’Brien's", PLAIN, ["don", "t", "o", "brien", "s"]),
    # hyphens separate, the non-breaking one too; a soft hyphen vanishes
    ("state-of-the-art e\u2011mail co\u00adoperate", PLAIN, ["state", "of", "the", "art", "e", "mail", "cooperate"]),
    # compatibility forms: ligatures, full width, fractions
    ("ﬁne Ｆｕｌｌ ½", PLAIN, ["fine", "full", "1", "2"]),
    # NUL and other control characters separate words
    ("a\x00b\tc\x1fd", PLAIN, ["a", "b", "c", "d"]),
    # word lengths in code points: longer words are dropped, not cut
    ("a" * 11 + " " + "b" * 10 + " é" * 3, dict(PLAIN, max_length=10), ["b" * 10, "é", "é", "é"]),
    ("é" * 11 + " ok", dict(PLAIN, max_length=10), ["ok"]),
    ("a an the cat", dict(PLAIN, min_length=3), ["the", "cat"]),
    # stopwords are matched after folding and before stemming: "theses"
    # stems to the stopword "these" and stays
    ("The THE these theses", dict(stopwords=["the", "these"]), ["these"]),
    # a stem that is empty (the Greek stemmer takes whole endings) is no token
    ("ετε ουσα σοφοσ", dict(language="greek", stopwords=None), ["σοφ"]),
    ("", {}, []),
    (" \n\t.,;", {}, []),
])
def test_tokens(text, settings, expected):
    assert tokens(text, **settings) == expected


def test_a_long_run_is_normalised_in_parts_without_splitting_a_word():
    # A run of word characters is normalised in parts of about a thousand
    # code points; the parts must join into the same words.
    long_word = "é" * 3000
    assert tokens(f"x {long_word} y", **PLAIN, max_length=4000) == ["x", long_word, "y"]
    assert tokens("東" * 3000, **PLAIN) == ["東"] * 3000
    decomposed = "e\u0301" * 3000  # each part must end between whole characters
    assert tokens(decomposed, **PLAIN, max_length=4000) == ["é" * 3000]
    # Parts that are their own normal form beside one that is not
    mixed = "ж" * 1500 + "Ж" + "ж" * 1500
    assert tokens(mixed, **PLAIN, max_length=4000) == ["ж" * 3001]


# Texts of characters of every kind the analysis treats apart: ASCII
# letters, digits and separators, Latin-1 letters and combining marks, the
# letters that fold to several (ß, İ, ﬁ), compatibility forms, Greek sigmas,
# Indic vowel signs, CJK and Hangul (syllables and the jamo that compose
# into them), emoji with their joiners and selectors, the soft hyphen, code
# points that are unassigned, private or noncharacters; and of whole words,
# so that stopwords and stems are met, and met again.
MIXED_TEXT = st.lists(st.one_of(
    st.sampled_from("aeiouAEIOUstrzTHE019 .,-'\n\t\x00"),
    st.characters(min_codepoint=0xC0, max_codepoint=0xFF),
    st.characters(min_codepoint=0x300, max_codepoint=0x36F),
    st.sampled_from("ßİıﬁ½Ｆｕｌｌｶﾀ\u00ad\u200d\ufe0f😀❤ΣσςΆέ"),
    st.sampled_from("हिन्दीभाषा東京タワーに한국\u1100\u1161\u11a8иИйёשלוםسلام"),
    st.sampled_from("\u0378\ue000\ufdd0\uffff\U0010ffff\U000e0001"),
    st.sampled_from([" the ", " The ", " THE ", " running ", " runs ", " été ", " Été ", " straße ", " STRASSE ",
                     " και ", " σοφοσ ", " σοφός ", " हिन्दी ", " cafe\u0301 ", " ss ", "\u1100\u1161\u11a8",
                     "\uac00\u11a8"]),
), max_size=30).map("".join)

SHORTCUT_ANALYZERS = [
    qr.Analyzer(),
    qr.Analyzer(**PLAIN),
    qr.Analyzer(stopwords=["the", "été", "straße"], fold_accents=True),
    qr.Analyzer(stem=False, stopwords=["the", "ss"], lowercase=False, min_length=2, max_length=4),
    qr.Analyzer("greek", stopwords=["και", "σοφοσ"]),
    qr.Analyzer("hindi", stopwords=None, max_length=3),
]


@pytest.mark.parametrize("analyzer", SHORTCUT_ANALYZERS, ids=repr)
@given(texts=st.lists(MIXED_TEXT, max_size=8))
def test_the_shortcuts_give_the_tokens_of_the_general_path(analyzer, texts):
    # Whole ASCII words skip the normalisation, and a word met before takes
    # its token from a cache; neither may change a token.
    assert analyzer.tokenize(texts, threads=1) == _core._tokenize_by_general_path(analyzer, texts)


@pytest.mark.parametrize("analyzer", SHORTCUT_ANALYZERS, ids=repr)
def test_ascii_words_of_every_length_give_the_tokens_of_the_general_path(analyzer):
    # An ASCII word is lowercased eight bytes at a time as the table's key
    # is made, up to 24 bytes; a longer one takes the path of other words.
    letters = "RunNinG0sTheZ9ingEd"
    words = [(letters * 2)[shift:shift + length] for length in range(1, 31) for shift in range(0, 12, 5)]
    texts = [" ".join(words), " ".join(word.upper() for word in words), " ".join(reversed(words))]
    assert analyzer.tokenize(texts, threads=1) == _core._tokenize_by_general_path(analyzer, texts)


def test_ascii_text_splits_into_its_runs_of_letters_and_digits():
    # Runs of word bytes and of other ASCII bytes are measured sixteen bytes
    # at a time: runs of every length up to past two such steps, at every
    # offset, and bytes past 0x7f (which end a run) beside them.
    rng = random.Random(7)
    others = [chr(code) for code in range(128) if not chr(code).isalnum()]
    pieces = []
    for _ in range(3000):
        pieces.append("".join(rng.choice(string.ascii_letters + string.digits) for _ in range(rng.randint(1, 40))))
        pieces.append("".join(rng.choice(others) for _ in range(rng.randint(1, 40))))
        if rng.random() < 0.05:
            pieces.append(rng.choice(["é", "—", "東"]) + " ")
    text = "".join(pieces)
    texts = [text[start:start + rng.randint(0, 300)] for start in range(0, len(text), 97)]
    analyzer = qr.Analyzer(**PLAIN, max_length=4000)
    expected = [re.findall(r"[a-z0-9]+", text.lower()) for text in texts]
    got = [[token for token in tokens if token.isascii()] for tokens in analyzer.tokenize(texts, threads=1)]
    assert got == expected


def test_a_word_is_cached_apart_from_words_of_the_same_hash_bucket():
    # Far more distinct words than the session's table of words first
    # holds, each met twice: the second meeting reads the table, which grows.
    words = [f"w{index}x{index * 7919 % 1000}ing" for index in range(300000)]
    analyzer = qr.Analyzer()
    texts = [" ".join(words[start:start + 1000]) * 2 for start in range(0, len(words), 1000)]
    assert analyzer.tokenize(texts, threads=1) == _core._tokenize_by_general_path(analyzer, texts)


def test_a_session_that_met_half_a_million_words_starts_over_with_the_same_tokens():
    # One session over every text forgets the words it met past about half
    # a million of them; a session per text never does. Words past the
    # longest that the table holds are never remembered.
    words = [f"w{index}x{index % 97}ing" + "s" * (20 if index % 10 == 0 else 0) for index in range(620000)]
    analyzer = qr.Analyzer()
    texts = [" ".join(words[start:start + 2000]) * 2 for start in range(0, len(words), 2000)]
    assert analyzer.tokenize(texts, threads=1) == [analyzer.tokenize([text], threads=1)[0] for text in texts]


# --------------------------------------------------------------- stemming

ENGLISH_WORDS = """
caresses ponies ties caress cats feed agreed plastered motoring sing conflated troubled sized hopping
tanned falling hissing fizzed failing filing happy sky relational conditional rational valenci hesitanci
digitizer conformabli radicalli differentli vileli analogousli vietnamization predication operator
feudalism decisiveness hopefulness callousness formaliti sensitiviti sensibiliti triplicate formative
formalize electriciti electrical hopeful goodness revival allowance inference airliner gyroscopic
adjustable defensible irritant replacement adjustment dependent adoption homologou communism activate
angulariti homologous effective bowdlerize probate rate cease controll roll generously generous news
dying lying tying skies innings outing canning herring earring proceed exceed succeed knightly
""".split()

# Debian 12's libstemmer is Snowball 2.2; PyStemmer 3.1.0 carries Snowball 3,
# whose stemmers differ for these words: Snowball 3 also strips the German
# and Swedish -et ending, reads the ue of German zuerst as an umlaut, and
# strips a Finnish -hin ending after a plural inessive. Each pair is
# (ours, PyStemmer's).
RELEASE_DIFFERENCES = {
    "german": {"hattet": ("hattet", "hatt"), "werdet": ("werdet", "werd"), "zuerst": ("zuerst", "zurst")},
    "swedish": {"litet": ("litet", "lit")},
    "finnish": {"näissähin": ("näissähin", "näissäh")},
}
# Snowball 3's Romanian writes s and t with a cedilla (ş, ţ) as the letters
# with a comma below (ș, ț); Snowball 2.2 keeps what it was given.
CEDILLA_TO_COMMA = str.maketrans("şţ", "șț")
# Snowball 3 has a new Dutch stemmer; Snowball 2.2's Dutch is its dutch_porter.
PYSTEMMER_NAMES = {"dutch": "dutch_porter"}
# Words for the languages no stopword list ships for.
OTHER_WORDS = {
    "nepali": "नेपाल नेपाली भाषा घरहरू किताबहरू",
    "serbian": "srpski jezik knjige gradovima",
    "tamil": "தமிழ் மொழி புத்தகங்கள் வீடுகள்",
    "yiddish": "ייִדיש שפּראַך ביכער הײַזער",
}


def words_of(language):
    if language in ("english", "porter"):
        return ENGLISH_WORDS
    if language in OTHER_WORDS:
        return OTHER_WORDS[language].split()
    return qr.Analyzer.default_stopwords(language)


@pytest.mark.parametrize("language", qr.Analyzer.languages())
def test_stems_agree_with_pystemmer(language):
    stemmer_module = pytest.importorskip("Stemmer")
    reference = stemmer_module.Stemmer(PYSTEMMER_NAMES.get(language, language))
    words = words_of(language)
    # The words as the analyzer normalises them: only the stemmers compared.
    normalised = [found[0] for found in qr.Analyzer(language, **PLAIN).tokenize(words)]
    # A word whose stem is empty gives no token (PyStemmer gives "").
    stemmed = ["".join(found) for found in qr.Analyzer(language, stopwords=None).tokenize(normalised)]
    known = RELEASE_DIFFERENCES.get(language, {})
    differences = {}
    for word, ours in zip(normalised, stemmed):
        theirs = reference.stemWord(word)
        if language == "romanian":
            ours = ours.translate(CEDILLA_TO_COMMA)
        if ours != theirs:
            differences[word] = (ours, theirs)
    assert differences == {word: pair for word, pair in known.items() if word in normalised}


def test_every_stemmer_language_but_four_ships_a_stopword_list():
    for language in qr.Analyzer.languages():
        if language in OTHER_WORDS:
            with pytest.raises(ValueError, match=f"no stopword list ships for {language}"):
                qr.Analyzer(language)
            assert qr.Analyzer(language, stopwords=None).tokenize([OTHER_WORDS[language]])[0]
        else:
            assert len(qr.Analyzer(language).stopwords) >= 30


# --------------------------------------------------------------- settings

def test_settings_read_back_normalised():
    analyzer = qr.Analyzer("german", stem=False, stopwords=["Über", "DER", "der"], fold_accents=True,
                           min_length=2, max_length=20)
    assert (analyzer.language, analyzer.stem, analyzer.lowercase, analyzer.fold_accents) == \
        ("german", False, True, True)
    assert (analyzer.min_length, analyzer.max_length) == (2, 20)
    assert analyzer.stopwords == ["der", "uber"]
    assert qr.Analyzer().stopwords == sorted(qr.Analyzer.default_stopwords("english"))
    assert qr.Analyzer("porter").stopwords == qr.Analyzer("english").stopwords


@pytest.mark.parametrize("analyzer", [
    qr.Analyzer(),
    qr.Analyzer("french", stem=False, stopwords=None, lowercase=False, fold_accents=True, min_length=2,
                max_length=30),
    qr.Analyzer("russian", stopwords=["и", "в"]),
], ids=repr)
def test_description_and_pickle_give_an_equal_analyzer(analyzer):
    texts = ["Élan VITAL des chats", "и в доме кошки", "The cats ran"]
    for copy in (pickle.loads(pickle.dumps(analyzer)), qr.Analyzer.from_dict(analyzer.to_dict())):
        assert copy == analyzer and repr(copy) == repr(analyzer)
        assert copy.tokenize(texts) == analyzer.tokenize(texts)
    assert analyzer != qr.Analyzer("english", stem=not analyzer.stem)


def test_description_is_plain_values():
    assert qr.Analyzer("english", stopwords=["b", "a"]).to_dict() == {
        "language": "english", "stem": True, "stopwords": ["a", "b"], "lowercase": True,
        "fold_accents": False, "min_length": 1, "max_length": 64}
    assert repr(qr.Analyzer()) == ("Analyzer(language='english', stem=True, stopwords=<33 words>, lowercase=True, "
                                   "fold_accents=False, min_length=1, max_length=64)")
    assert qr.Analyzer.from_dict({"language": "english"}) == qr.Analyzer(stopwords=None)


@pytest.mark.parametrize("make, error, message", [
    (lambda: qr.Analyzer("klingon"), ValueError, "unknown language 'klingon'; the languages are: arabic"),
    (lambda: qr.Analyzer("en"), ValueError, "unknown language 'en'"),
    (lambda: qr.Analyzer(min_length=0), ValueError, "1 <= min_length <= max_length"),
    (lambda: qr.Analyzer(min_length=5, max_length=4), ValueError, "min_length=5, max_length=4"),
    (lambda: qr.Analyzer(max_length=1 << 20), ValueError, "max_length <= 65536"),
    (lambda: qr.Analyzer(min_length=-1), TypeError, "incompatible constructor arguments"),
    (lambda: qr.Analyzer(stopwords="the"), TypeError, "stopwords must be True, None or an iterable of str"),
    (lambda: qr.Analyzer(stopwords=[b"the"]), TypeError, "a stopword is bytes, not str"),
    (lambda: qr.Analyzer(stopwords=["new york"]), ValueError, "'new york' is 2 words for this analyzer"),
    (lambda: qr.Analyzer(stopwords=["..."]), ValueError, "is 0 words"),
    (lambda: qr.Analyzer.from_dict({"language": "english", "stemming": True}), ValueError, "no key 'stemming'"),
])
def test_bad_settings(make, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace("[", r"\[")):
        make()


# ------------------------------------------------------------ the texts

def test_thread_count_changes_no_token():
    texts = [f"Doc {i}: the running dogs of Straße {i % 7} 東京 café " * (1 + i % 13) for i in range(500)]
    texts[250] = "word " * 20000  # one text far longer than the others
    analyzer = qr.Analyzer()
    one = analyzer.tokenize(texts, threads=1)
    assert one[3][:4] == ["doc", "3", "run", "dog"]
    for threads in (2, 3, 8, None):
        assert analyzer.tokenize(texts, threads=threads) == one


def test_tokenize_takes_any_sequence_or_iterable_of_str():
    analyzer = qr.Analyzer(**PLAIN)
    expected = [["a", "b"], [], ["c"]]
    assert analyzer.tokenize(("a b", "", "c")) == expected
    assert analyzer.tokenize(text for text in ["a b", "", "c"]) == expected
    assert analyzer.tokenize([]) == []


class Text(str):
    pass


@pytest.mark.parametrize("texts, error, message", [
    (["fine", 3], TypeError, r"texts\[1\] is int, not str"),
    (["fine", b"bytes"], TypeError, r"texts\[1\] is bytes, not str"),
    ([None], TypeError, r"texts\[0\] is NoneType, not str"),
    ("one text", TypeError, r"not one str: for one text, tokenize\(\[text\]\)\[0\]"),
    (5, TypeError, "tokenize takes a sequence of str"),
    (["fine", "lone \ud800 surrogate"], UnicodeEncodeError, r"texts\[1\] holds a lone surrogate"),
])
def test_bad_texts(texts, error, message):
    with pytest.raises(error, match=message):
        qr.Analyzer().tokenize(texts)


def test_a_lone_surrogate_is_located():
    with pytest.raises(UnicodeEncodeError) as raised:
        qr.Analyzer().tokenize(["ok", "ab\udc80c"])
    assert (raised.value.start, raised.value.end, raised.value.object) == (2, 3, "ab\udc80c")


def test_threads_must_be_positive():
    with pytest.raises(ValueError, match="threads must be at least 1"):
        qr.Analyzer().tokenize(["a"], threads=0)


def test_a_token_met_again_is_the_same_str():
    # One str per distinct token of a call keeps the result's memory small.
    first, second = qr.Analyzer(**PLAIN).tokenize(["cat dog CAT", "dog"])
    assert first == ["cat", "dog", "cat"] and first[0] is first[2] and first[1] is second[0]


def test_str_subclasses_are_text():
    assert qr.Analyzer(**PLAIN).tokenize([Text("A b")]) == [["a", "b"]]


def test_a_100_mb_text():
    # One word far past max_length among others, dropped in bounded memory.
    # The text that needs normalising is shorter: each of its code points
    # goes through the Unicode library's normalisation, far slower.
    for filler, size in (("a", 100 * 1024 * 1024), ("é", 8 * 1024 * 1024)):
        text = "first " + filler * (size // len(filler.encode())) + " last"
        assert qr.Analyzer(**PLAIN).tokenize([text]) == [["first", "last"]]
