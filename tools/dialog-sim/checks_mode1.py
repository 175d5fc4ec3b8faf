"""Checks of the commands a client sends in protocol mode 1 ("Conversation").

check(doc) looks at one received command: its text (a str, as it came off the
wire) or the parsed object. check_sequence(docs) looks at all commands of one
connection. Both return a list of problem strings, empty when all is well.
Written from the protocol's description, not from the client's code.
"""

from checks_common import UUID_RE, check_each, command_object, json_text_problems

COMMON_HEADER = ("token", "session_id", "request_id", "namespace", "name")

# Commands whose text carries no "payload" of its own.
NO_PAYLOAD = {
    "Stop",
    "StopHumanSpeech",
    "CancelHumanSpeech",
    "HumanListeningStarted",
    "HumanListeningEnded",
}
WITH_PAYLOAD = {
    "Initialize",
    "Start",
    "SendHumanSpeech",
    "HumanRequestToSpeak",
    "AvatarStateChanged",
}
KNOWN = NO_PAYLOAD | WITH_PAYLOAD

# Members each command may carry beyond the common header (header, payload).
HEADER_EXTRA = {
    "Initialize": {"platform", "login_type", "user_agent", "client_info"},
    "Start": {"keep_context"},
}
PAYLOAD_MEMBERS = {
    "Initialize": {
        "type",
        "participants",
        "role_code",
        "format",
        "sample_rate",
        "outbound_format",
        "outbound_sample_rate",
        "voice_detection_enabled",
        "avatar",
    },
    "Start": {"mode", "sdk_version", "agent_chat"},
    "SendHumanSpeech": {"agent_chat"},
    "HumanRequestToSpeak": {"action"},
    "AvatarStateChanged": {"seq_id", "from_state", "to_state"},
}


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _text_problems(text):
    problems = []
    if not text.endswith("\n") or text.endswith("\n\n"):
        problems.append("text does not end with exactly one line feed")
    body = text[:-1] if text.endswith("\n") else text
    more, doc = json_text_problems(body)
    return problems + more, doc


def _rule_member(name, command):
    # Members the host's extend rule may add carry the command's prefix.
    return name.startswith(command + "_")


def _check_optional_text(problems, obj, key, where):
    if key in obj and (not isinstance(obj[key], str) or obj[key] == ""):
        problems.append(f"{where}.{key} present but not a non-empty text")


def _check_optional_positive(problems, obj, key, where):
    if key in obj and (not _is_int(obj[key]) or obj[key] <= 0):
        problems.append(f"{where}.{key} present but not a number above 0")


def check(doc):
    problems, doc = command_object(doc, _text_problems)
    if doc is None:
        return problems
    header = doc.get("header")
    if not isinstance(header, dict):
        return problems + ["no header object"]
    name = header.get("name")
    if not isinstance(name, str) or not name:
        return problems + ["header.name missing or not a text"]
    if name not in KNOWN:
        problems.append(f"unknown command {name!r}")
        return problems

    for key in COMMON_HEADER:
        if name == "AvatarStateChanged" and key == "token":
            if key in header:
                problems.append("AvatarStateChanged carries a token")
            continue
        if key not in header:
            problems.append(f"header.{key} missing")
        elif not isinstance(header[key], str):
            problems.append(f"header.{key} is not a text")
    if isinstance(header.get("namespace"), str) and not header["namespace"]:
        problems.append("header.namespace is empty")
    request_id = header.get("request_id")
    if isinstance(request_id, str) and not UUID_RE.match(request_id):
        problems.append(f"header.request_id {request_id!r} is not 32 lower-case hex digits")

    allowed = set(COMMON_HEADER) | HEADER_EXTRA.get(name, set())
    for key in header:
        if key not in allowed and not _rule_member(key, name):
            problems.append(f"header.{key} is not a member of {name}")

    for key in doc:
        if key not in ("header", "payload"):
            problems.append(f"top-level member {key!r} is not part of the protocol")

    payload = doc.get("payload")
    if name in NO_PAYLOAD:
        if payload is not None:
            # Only the extend rule can add one, and only with members it names.
            extra = [k for k in payload] if isinstance(payload, dict) else []
            if not extra or not all(_rule_member(k, name) for k in extra):
                problems.append(f"{name} carries a payload")
        return problems

    if not isinstance(payload, dict):
        problems.append(f"{name} has no payload object")
        payload = {}
    for key in payload:
        if key not in PAYLOAD_MEMBERS[name] and not _rule_member(key, name):
            problems.append(f"payload.{key} is not a member of {name}")

    if name == "Initialize":
        for key in ("platform", "user_agent"):
            if not isinstance(header.get(key), str):
                problems.append(f"header.{key} missing or not a text")
        _check_optional_text(problems, header, "login_type", "header")
        if not isinstance(payload.get("type"), str):
            problems.append("payload.type missing or not a text")
        if not _is_int(payload.get("participants")):
            problems.append("payload.participants missing or not a number")
        if not isinstance(payload.get("voice_detection_enabled"), bool):
            problems.append("payload.voice_detection_enabled missing or not a boolean")
        for key in ("role_code", "format", "outbound_format"):
            _check_optional_text(problems, payload, key, "payload")
        for key in ("sample_rate", "outbound_sample_rate"):
            _check_optional_positive(problems, payload, key, "payload")
    elif name == "Start":
        if not isinstance(header.get("keep_context"), bool):
            problems.append("header.keep_context missing or not a boolean")
        for key in ("mode", "sdk_version"):
            _check_optional_text(problems, payload, key, "payload")
    elif name == "HumanRequestToSpeak":
        _check_optional_text(problems, payload, "action", "payload")
    return problems


def check_sequence(docs):
    """All commands of one connection, in the order they arrived."""
    problems, parsed = check_each(docs, check)
    names = [d.get("header", {}).get("name") if isinstance(d.get("header"), dict) else None
             for d in parsed]
    if names and names[0] != "Initialize":
        problems.append(f"first command is {names[0]!r}, not Initialize")
    if "Start" in names and "Initialize" in names and names.index("Start") < names.index(
            "Initialize"):
        problems.append("Start before Initialize")
    seen = {}
    for i, d in enumerate(parsed):
        header = d.get("header") if isinstance(d.get("header"), dict) else {}
        rid = header.get("request_id")
        if isinstance(rid, str):
            if rid in seen:
                problems.append(f"command {i} repeats the request_id of command {seen[rid]}")
            else:
                seen[rid] = i
    return problems
