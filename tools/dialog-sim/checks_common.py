"""Helpers the per-mode command checks (checks_mode1..3) share.

Written from the protocols' description, not from the client's code.
"""

import json
import re

# Request, message and task identifiers: a UUID without dashes.
UUID_RE = re.compile(r"^[0-9a-f]{32}$")


def non_empty_text(value):
    return isinstance(value, str) and value != ""


def is_compact_sorted(body, doc):
    """True when body is doc written compact with members in ascending order;
    non-ASCII may be escaped or not."""
    forms = {
        json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=ascii_only)
        for ascii_only in (True, False)
    }
    return body in forms


def json_text_problems(body):
    """(problems, doc) of a command's JSON text without its line ending; doc is
    None when the text is not JSON."""
    try:
        doc = json.loads(body)
    except ValueError as e:
        return [f"text is not JSON: {e}"], None
    if not is_compact_sorted(body, doc):
        return ["text is not compact JSON with members in ascending order"], doc
    return [], doc


def command_object(doc, text_problems):
    """(problems, command): the command as an object, None when it is not one.
    A text goes through text_problems(text) -> (problems, doc) first."""
    problems = []
    if isinstance(doc, str):
        problems, doc = text_problems(doc)
        if doc is None:
            return problems, None
    if not isinstance(doc, dict):
        return problems + ["command is not a JSON object"], None
    return problems, doc


def check_each(docs, check):
    """check(doc) over the commands of one connection: (problems, each prefixed
    with "command N: ", and the parsed commands, {} for one that is not an
    object)."""
    problems = []
    parsed = []
    for i, doc in enumerate(docs):
        for p in check(doc):
            problems.append(f"command {i}: {p}")
        if isinstance(doc, str):
            try:
                doc = json.loads(doc)
            except ValueError:
                doc = None
        parsed.append(doc if isinstance(doc, dict) else {})
    return problems, parsed
