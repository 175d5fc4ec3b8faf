"""Checks of the commands a client sends in protocol mode 3 (the task protocol).

check(doc) looks at one received command: its text (a str, as it came off the
wire) or the parsed object. check_sequence(docs) looks at all commands of one
connection. Both return a list of problem strings, empty when all is well.
Written from the protocol's description, not from the client's code.

Every command is one object with a "header" (action, task_id, streaming) and
a "payload" whose "input" names the directive. The task is opened by one
"run-task" (directive Start), driven by "continue-task" commands with one
directive each (none for a custom message) and closed by "finish-task"
(directive Stop). All commands of one task carry the same task_id; there is
no request or message id.
"""

from checks_common import UUID_RE, check_each, command_object, json_text_problems
from checks_common import non_empty_text as _non_empty_text

ACTIONS = {"run-task": "Start", "finish-task": "Stop"}
CONTINUE_DIRECTIVES = {
    "SendSpeech",
    "StopSpeech",
    "CancelSpeech",
    "RequestToSpeak",
    "RequestToRespond",
    "LocalRespondingStarted",
    "LocalRespondingEnded",
    "UpdateInfo",
    "HeartBeat",
}
START_PAYLOAD = ("task_group", "task", "function", "model")
# Identifiers of the application that only the Start input carries.
START_ONLY_INPUT = ("app_id", "workspace_id")


def _text_problems(text):
    problems = []
    if text.endswith("\n"):
        problems.append("text ends with a line feed")
    more, doc = json_text_problems(text)
    return problems + more, doc


def directive_of(doc):
    """The command's directive ('' for none), or None when it has no input."""
    payload = doc.get("payload") if isinstance(doc, dict) else None
    inp = payload.get("input") if isinstance(payload, dict) else None
    if not isinstance(inp, dict):
        return None
    directive = inp.get("directive", "")
    return directive if isinstance(directive, str) else None


def check(doc):
    problems, doc = command_object(doc, _text_problems)
    if doc is None:
        return problems
    header = doc.get("header")
    payload = doc.get("payload")
    if not isinstance(header, dict):
        problems.append("no header object")
        header = {}
    if not isinstance(payload, dict):
        problems.append("no payload object")
        payload = {}

    action = header.get("action")
    if action not in ("run-task", "continue-task", "finish-task"):
        problems.append(f"header.action {action!r} is not run-task, continue-task or finish-task")
    if header.get("streaming") != "duplex":
        problems.append(f"header.streaming {header.get('streaming')!r} is not 'duplex'")
    task_id = header.get("task_id")
    if not isinstance(task_id, str):
        problems.append("header.task_id missing or not a text")
    elif not UUID_RE.match(task_id):
        problems.append(f"header.task_id {task_id!r} is not 32 lower-case hex digits")
    for key in ("request_id", "message_id"):
        if key in header:
            problems.append(f"header.{key} is not part of this protocol")

    inp = payload.get("input")
    if not isinstance(inp, dict):
        problems.append("payload.input missing or not an object")
        inp = {}
    directive = inp.get("directive")
    if "directive" in inp and not _non_empty_text(directive):
        problems.append("payload.input.directive present but not a non-empty text")
    if "dialog_id" in inp and not _non_empty_text(inp["dialog_id"]):
        problems.append("payload.input.dialog_id present but not a non-empty text")

    if action in ACTIONS:
        if directive != ACTIONS[action]:
            problems.append(f"{action} carries directive {directive!r}, not {ACTIONS[action]!r}")
    elif action == "continue-task" and directive is not None:
        if directive not in CONTINUE_DIRECTIVES:
            problems.append(f"unknown directive {directive!r}")

    for key in START_ONLY_INPUT:
        if key in inp:
            if directive != "Start":
                problems.append(f"payload.input.{key} outside Start")
            elif not _non_empty_text(inp[key]):
                problems.append(f"payload.input.{key} present but not a non-empty text")

    for key in doc:
        # The host's extend rule may add top-level members; they are objects.
        if key not in ("header", "payload") and not isinstance(doc[key], dict):
            problems.append(f"top-level member {key!r} is not an object")

    if action == "run-task":
        for key in START_PAYLOAD:
            if key not in payload:
                problems.append(f"Start payload.{key} missing")
        if not isinstance(payload.get("parameters"), dict):
            problems.append("Start payload.parameters missing or not an object")
    elif action == "finish-task":
        if not isinstance(payload.get("model"), str):
            problems.append("Stop payload.model missing or not a text")
        for key in ("task_group", "task", "function"):
            if key in payload:
                problems.append(f"Stop carries payload.{key}")
    elif directive == "RequestToRespond":
        for key in ("type", "text"):
            if key in inp and not _non_empty_text(inp[key]):
                problems.append(f"payload.input.{key} present but not a non-empty text")
    return problems


def check_sequence(docs):
    """All commands of one connection, in the order they arrived."""
    problems, parsed = check_each(docs, check)
    headers = [d.get("header") if isinstance(d.get("header"), dict) else {} for d in parsed]
    actions = [h.get("action") for h in headers]
    if actions and actions[0] != "run-task":
        problems.append(f"first command is {actions[0]!r}, not run-task")
    if actions.count("run-task") > 1:
        problems.append("more than one run-task")
    if "finish-task" in actions:
        if actions.count("finish-task") > 1:
            problems.append("more than one finish-task")
        if actions.index("finish-task") != len(actions) - 1:
            problems.append("commands after finish-task")
    task_ids = {h.get("task_id") for h in headers if "task_id" in h}
    if len(task_ids) > 1:
        problems.append(f"task_id changes within one task: {sorted(map(str, task_ids))}")
    # Once a command carried the dialog id, every later one carries the same.
    dialog_id = None
    for i, d in enumerate(parsed):
        payload = d.get("payload") if isinstance(d.get("payload"), dict) else {}
        inp = payload.get("input") if isinstance(payload.get("input"), dict) else {}
        current = inp.get("dialog_id")
        if dialog_id is not None and current != dialog_id:
            problems.append(f"command {i} has dialog_id {current!r}, earlier {dialog_id!r}")
        if current is not None:
            dialog_id = current
    return problems
