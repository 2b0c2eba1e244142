#!/bin/sh
# regina under valgrind's memcheck: any error, or memory definitely lost,
# makes the run fail (exit 99). The interpreter's own still-reachable
# memory at exit is not a leak.
exec valgrind --quiet --error-exitcode=99 --leak-check=full \
  --errors-for-leak-kinds=definite --show-leak-kinds=definite \
  --log-fd=2 regina "$@"
