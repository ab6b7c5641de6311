"""The Python examples of the README and the user guide, as the tests run them.

A fence opened with ```python is an example and runs; one opened with
```python no-run is shown only (keep those rare: an example that does not run
can drift). Any other word after ```python is refused, so a misspelt marker
cannot silently turn an example off.

A result an example states is checked. A line that is an expression ending in
a comment states its result:

    model.get_topk([["fox"]], n=1)  # ([[0.47000362924573547]], [[0]])
    print(error)  # Parameter 'n' exceeds the document length.

The comment after `print(...)` is the line it prints; after any other
expression it is the value, written as a Python literal and compared with ==
(the types alike). An expression whose value is None is a call made for its
effect, and its comment says what it does. Every stated result must be reached
when the page runs, so one in a branch not taken fails too.
"""
import ast
import contextlib
import io
import pathlib
import re
import tokenize

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))

FENCE = re.compile(r"^```(\S*)[ \t]*(.*)$")


def python_blocks(page):
    """(first line number, source) of each runnable Python block of the page."""
    blocks, lines, start, run = [], None, 0, False
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), start=1):
        fence = FENCE.match(line)
        if lines is None and fence:
            language, marker = fence.groups()
            if language == "python" and marker not in ("", "no-run"):
                raise ValueError(f"{page.name}:{number}: unknown marker {marker!r} on a python block")
            lines, start, run = [], number + 1, language == "python" and marker == ""
        elif lines is not None and line.startswith("```"):
            if run:
                blocks.append((start, "\n".join(lines) + "\n"))
            lines = None
        elif lines is not None:
            lines.append(line)
    if lines is not None:
        raise ValueError(f"{page.name}: a code block is not closed")
    return blocks


def as_script(page):
    """The page's runnable blocks as one script, each block after a line
    comment naming where it starts, so errors point back into the page."""
    return "".join(f"# {page.name}:{start}\n{source}" for start, source in python_blocks(page))


def trailing_comments(source):
    """{line number: text} of the comments that end a line of code."""
    comments, code_lines = {}, set()
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.COMMENT:
            if token.start[0] in code_lines:
                comments[token.start[0]] = token.string[1:].strip()
        elif token.type not in (tokenize.NL, tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT,
                                tokenize.ENDMARKER):
            code_lines.add(token.end[0])
    return comments


class StatedResults(ast.NodeTransformer):
    """Runs a page's blocks with every result they state checked (see above).
    The blocks see this object as `__stated__`."""

    NAME = "__stated__"

    def __init__(self, page):
        self.page = page
        self.stated, self.reached = set(), set()
        self._comments, self._start = {}, 0

    def compile(self, start, source):
        """The block starting at line `start` of the page, with a check
        around each line that states a result."""
        self._comments, self._start = trailing_comments(source), start
        tree = ast.fix_missing_locations(self.visit(ast.parse(source)))
        return compile(tree, f"{self.page.name}:{start}", "exec")

    def visit_Expr(self, node):
        comment = self._comments.get(node.end_lineno)
        if comment is None:
            return node
        where = f"{self.page.name}:{self._start + node.end_lineno - 1}"
        self.stated.add(where)
        prints = (isinstance(node.value, ast.Call) and isinstance(node.value.func, ast.Name)
                  and node.value.func.id == "print")
        check = ast.Attribute(ast.Name(self.NAME, ast.Load()), "output" if prints else "value", ast.Load())
        compute = ast.Lambda(ast.arguments(posonlyargs=[], args=[], kwonlyargs=[], kw_defaults=[], defaults=[]),
                             node.value)
        call = ast.Call(check, [compute, ast.Constant(comment), ast.Constant(where)], [])
        return ast.copy_location(ast.Expr(call), node)

    def value(self, compute, comment, where):
        self.reached.add(where)
        value = compute()
        if value is None:
            return
        try:
            expected = ast.literal_eval(comment)
        except (ValueError, SyntaxError):
            raise AssertionError(f"{where}: the comment after an expression is its value as a Python literal "
                                 f"(or the line names what it computes): # {comment}") from None
        assert type(value) is type(expected) and value == expected, \
            f"{where}: the page states {comment}, the example gives {value!r}"

    def output(self, compute, comment, where):
        self.reached.add(where)
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            compute()
        assert printed.getvalue() == comment + "\n", \
            f"{where}: the page states that it prints {comment!r}, the example prints {printed.getvalue()!r}"
