#!/bin/sh
# Fails unless the library's dynamic symbol table defines exactly the eight trelk_ functions.
set -eu
want="trelk_check trelk_free trelk_set_log_sink trelk_start trelk_start_queues trelk_stats trelk_stop trelk_version"
got=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$got" != "$want" ]; then
  echo "exported: $got"
  echo "expected: $want"
  exit 1
fi
