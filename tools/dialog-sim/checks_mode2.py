"""Checks of one received mode-2 ("VoiceChat") command.

check(doc) takes the command as parsed JSON (a dict), or as the text received
(then the text form is checked too: one compact line, members in ascending
order, no final line feed). It returns a list of problems, empty when the
command is well formed. Written from the protocol's description, not from the
library's code. check_all(docs) checks the commands of one connection in
order, with the identifier rules across commands.
"""

import json

from checks_common import UUID_RE, is_compact_sorted
from checks_common import non_empty_text as _non_empty_string

NAMESPACE = "VoiceChat"

# Commands whose payload is an object that may carry dialog_id.
DIALOG_PAYLOAD = {
    "Start",
    "SendSpeech",
    "StopSpeech",
    "RequestToSpeak",
    "LocalRespondingStarted",
    "LocalRespondingEnded",
    "UpdateInfo",
}
KNOWN = DIALOG_PAYLOAD | {"Stop", "RequestToRespond"}
START_TEXT_MEMBERS = ("dialog_id", "user_agent", "device_id", "sdk_version", "type", "mode")


def _check_text(text, problems):
    if text.endswith("\n"):
        problems.append("text ends with a line feed")
    try:
        doc = json.loads(text)
    except ValueError as e:
        problems.append(f"text is not JSON: {e}")
        return None
    if not is_compact_sorted(text.rstrip("\n"), doc):
        problems.append("text is not compact with members in ascending order")
    return doc


def _check_header(header, name, problems):
    if not isinstance(header.get("namespace"), str):
        problems.append("header.namespace missing or not a string")
    mid = header.get("message_id")
    if not isinstance(mid, str) or not UUID_RE.match(mid):
        problems.append(f"header.message_id is not 32 lower-case hex digits: {mid!r}")
    if "task_id" in header:
        tid = header["task_id"]
        if not isinstance(tid, str) or not UUID_RE.match(tid):
            problems.append(f"header.task_id is not 32 lower-case hex digits: {tid!r}")
    elif name == "Start":
        problems.append("Start without header.task_id")
    if "appkey" in header and not _non_empty_string(header["appkey"]):
        problems.append("header.appkey present but empty or not a string")
    if name in KNOWN:
        if "request_id" in header:
            problems.append("header.request_id: this chain uses message_id")
        if "dialog_id" in header:
            problems.append("header.dialog_id: this chain puts the dialog id in the payload")


def _check_payload(doc, name, problems):
    payload = doc.get("payload")
    if name == "Stop":
        if "payload" in doc and not isinstance(payload, dict):
            problems.append("Stop payload present but not an object")
        return
    if "payload" not in doc:
        problems.append(f"{name or 'custom message'} without payload")
        return
    if name == "RequestToRespond":
        # Either the parameters as given, or type and text (both always).
        if isinstance(payload, dict) and "extra_info" in payload:
            if not isinstance(payload["extra_info"], str):
                problems.append("RequestToRespond payload.extra_info is not a string")
            for member in ("type", "text"):
                if not isinstance(payload.get(member), str):
                    problems.append(f"RequestToRespond payload.{member} missing beside extra_info")
        return
    if name in DIALOG_PAYLOAD and not isinstance(payload, dict):
        problems.append(f"{name} payload is not an object")
        return
    if isinstance(payload, dict) and "dialog_id" in payload:
        if not _non_empty_string(payload["dialog_id"]):
            problems.append("payload.dialog_id present but empty or not a string")
    if name == "Start":
        for member in START_TEXT_MEMBERS:
            if member in payload and not _non_empty_string(payload[member]):
                problems.append(f"Start payload.{member} present but empty or not a string")


def check(doc):
    problems = []
    if isinstance(doc, (str, bytes)):
        if isinstance(doc, bytes):
            doc = doc.decode("utf-8", "replace")
        doc = _check_text(doc, problems)
        if doc is None:
            return problems
    if not isinstance(doc, dict):
        return problems + ["command is not a JSON object"]
    header = doc.get("header")
    if not isinstance(header, dict):
        return problems + ["header missing or not an object"]
    name = header.get("name")
    if name is not None and not isinstance(name, str):
        problems.append("header.name is not a string")
        name = None
    if name in KNOWN:
        if header.get("namespace") != NAMESPACE:
            # An empty namespace is allowed: it is configurable.
            if header.get("namespace") != "":
                problems.append(f"header.namespace is {header.get('namespace')!r}")
    else:
        # A custom message: exactly a header and a payload.
        extra = sorted(set(doc) - {"header", "payload"})
        if extra:
            problems.append(f"custom message has members besides header and payload: {extra}")
    if name == "UpdateInfo" and "attributes" not in header:
        problems.append("UpdateInfo without header.attributes")
    _check_header(header, name, problems)
    _check_payload(doc, name if name in KNOWN else None, problems)
    return problems


def check_all(docs):
    """Checks the commands of one connection in the order received: each one
    as check() does, every message_id new, every Start with a task id of its
    own, and the commands after a Start carrying that Start's task id."""
    problems = []
    seen_ids = set()
    starts = set()
    current_task = None
    for index, doc in enumerate(docs):
        problems += [f"#{index}: {p}" for p in check(doc)]
        if isinstance(doc, (str, bytes)):
            try:
                doc = json.loads(doc)
            except ValueError:
                continue
        header = doc.get("header") if isinstance(doc, dict) else None
        if not isinstance(header, dict):
            continue
        mid = header.get("message_id")
        if isinstance(mid, str):
            if mid in seen_ids:
                problems.append(f"#{index}: message_id {mid} used before")
            seen_ids.add(mid)
        task = header.get("task_id")
        if header.get("name") == "Start":
            if task in starts:
                problems.append(f"#{index}: Start repeats an earlier task_id {task}")
            starts.add(task)
            current_task = task
        elif current_task is not None and task != current_task:
            problems.append(f"#{index}: task_id {task!r} differs from Start's {current_task!r}")
    return problems


if __name__ == "__main__":
    import sys

    failed = False
    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        found = check(line)
        print(json.dumps(found))
        failed = failed or bool(found)
    sys.exit(1 if failed else 0)
