#!/bin/sh
# Every symbol that libredezur.so puts in its dynamic table belongs to one of
# the exported classes; nothing of the standard library's templates or of the
# internal namespaces leaks out.
set -eu
lib="$1"
allowed='^(typeinfo for |typeinfo name for |vtable for )?redezur::(Conversation|ConversationUtils|ConvEvent|OrvToken|logsdk::Log)(::|$)'
symbols=$(nm -D --defined-only -C "$lib" | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //')
if ! printf '%s\n' "$symbols" | grep -q '^redezur::logsdk::Log::d('; then
  echo "the public logging entry point is missing from $lib" >&2
  exit 1
fi
leaked=$(printf '%s\n' "$symbols" | grep -Ev "$allowed" || true)
if [ -n "$leaked" ]; then
  echo "symbols outside the public API in $lib:" >&2
  printf '%s\n' "$leaked" >&2
  exit 1
fi
echo "$(printf '%s\n' "$symbols" | wc -l) symbols, all of the public API"
