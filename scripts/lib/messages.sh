# shellcheck shell=bash
# say and die of the tree's shell scripts. The script that sources this sets SCRIPT_NAME, the prefix of its
# messages, and may set SAY_FD=2 when its standard output carries its results, so that say keeps out of them.

say() { echo "$SCRIPT_NAME: $*" >&"${SAY_FD:-1}"; }

die() {
  echo "$SCRIPT_NAME: $*" >&2
  exit 1
}
