#!/bin/sh
# The strip of the Debian package (CMAKE_STRIP of scripts/package.sh, run by CPack on each
# program): as Debian's own packaging strips, also the compilers' .comment and .note.
exec strip --remove-section=.comment --remove-section=.note "$@"
