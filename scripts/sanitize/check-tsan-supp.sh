#!/usr/bin/env bash
# Refuses ThreadSanitizer suppressions that could hide a race of our own; sanitize.sh runs it before
# the tests, and it can be run alone:
#   scripts/sanitize/check-tsan-supp.sh [suppressions] [build folder]
# A report is suppressed when any frame of any of its stacks (the accesses', the threads' creations,
# the heap block's allocation) matches by function, file or module name. A thread of a library runs
# our callbacks, and every stack of the window's thread has Qt's event loop below our code, so a line
# that names a library, or anything of ours, hides our races with it. Allowed are:
#   called_from_lib:<library>  the library's own calls into the C library only, never a module of
#                              ours nor the runtime our code itself is made of (libc, libstdc++)
#   race:/race_top:/mutex:/deadlock:/signal:/thread:<function>  a function of a library, named by
#                              itself: no library, path or source file, nothing of ours, no bare
#                              wildcard
# What the patterns cannot show (a library function that calls our code) hidden_race.cpp shows: it
# must still be reported under each library that calls our code.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SUPP=${1:-$ROOT/scripts/sanitize/tsan.supp}
BUILD_DIR=${2:-$ROOT/build-tsan}
[[ "$BUILD_DIR" == /* ]] || BUILD_DIR=$ROOT/$BUILD_DIR

# ThreadSanitizer's templates: `*` is any text, `^` and `$` anchor, anything else is a substring.
pattern_regex() {
  local body=$1 head="" tail=""
  if [[ "$body" == ^* ]]; then head="^" body=${body#^}; fi
  if [[ "$body" == *$ ]]; then tail="\$" body=${body%$}; fi
  body=$(printf '%s' "$body" | sed -e 's/[][\.|+?(){}^$]/\\&/g' -e 's/\*/.*/g')
  printf '%s%s%s' "$head" "$body" "$tail"
}

# Everything a frame of ours can be named by: our modules, our source files, and every function
# defined in our programs (template instances of Qt's and the C++ library's headers included: they
# run inlined in our code).
OURS=$(mktemp -d)
trap 'rm -rf "$OURS"' EXIT
find "$BUILD_DIR" -type f -perm -u+x \( -name '*.so*' -o ! -name '*.*' \) >"$OURS/modules" 2>/dev/null || true
# A copy of the sources without Git (a release archive) is listed from its folders.
{ git -C "$ROOT" ls-files 2>/dev/null || (cd "$ROOT" && find . -path './build*' -prune -o -type f -print | sed 's|^\./||'); } |
  sed "s|^|$ROOT/|" >"$OURS/files"
if [[ -s "$OURS/modules" ]]; then
  xargs -P 4 -n 8 nm -C --defined-only <"$OURS/modules" 2>/dev/null | awk '$2 ~ /^[TtWw]$/ { $1 = $2 = ""; print }' |
    sort -u >"$OURS/functions"
else
  echo "check-tsan-supp: no programs in $BUILD_DIR; build it first" >&2
  exit 1
fi

refused=0
refuse() {
  echo "check-tsan-supp: $SUPP:$1: '$2' could hide a race of ours: $3" >&2
  refused=1
}

number=0
while IFS= read -r line || [[ -n "$line" ]]; do
  number=$((number + 1))
  line=${line%%#*}
  line=$(printf '%s' "$line" | tr -d '[:space:]')
  [[ -z "$line" ]] && continue
  kind=${line%%:*}
  pattern=${line#*:}
  literal=${pattern//\*/}
  literal=${literal#^}
  literal=${literal%$}
  regex=$(pattern_regex "$pattern")
  if [[ "$line" != *:* || -z "$literal" ]]; then
    refuse "$number" "$line" "no pattern"
    continue
  fi
  if printf '%s' "$pattern" | grep -qi 'tarvel'; then
    refuse "$number" "$line" "it names our program"
    continue
  fi
  case "$kind" in
  called_from_lib)
    if [[ "$literal" != *lib* && "$literal" != *.so* ]]; then
      refuse "$number" "$line" "called_from_lib names a library"
    elif grep -qE -e "$regex" "$OURS/modules"; then
      refuse "$number" "$line" "it matches a module of ours: $(grep -m1 -E -e "$regex" "$OURS/modules")"
    elif printf '%s' "$literal" | grep -qE '(^|/)(libc[.-]|libc$|libstdc\+\+|libgcc|libm[.-]|libpthread|ld-linux|libtsan)'; then
      refuse "$number" "$line" "our own code runs in the C and C++ runtime"
    fi
    ;;
  race | race_top | mutex | deadlock | signal | thread)
    if printf '%s' "$literal" | grep -qE '\.so|/|^lib|\.(c|cc|cpp|cxx|h|hh|hpp|inc|inl)$'; then
      refuse "$number" "$line" "it names a library or a file, and so every frame of it, our callbacks' callers too"
    elif [[ ${#literal} -lt 4 || "$pattern" == *\** ]]; then
      refuse "$number" "$line" "a wildcard or a short pattern matches more than one function"
    elif grep -qE -e "$regex" "$OURS/files"; then
      refuse "$number" "$line" "it matches a file of ours: $(grep -m1 -E -e "$regex" "$OURS/files")"
    elif grep -qE -e "$regex" "$OURS/functions"; then
      refuse "$number" "$line" "it matches a function in our programs: $(grep -m1 -E -e "$regex" "$OURS/functions")"
    fi
    ;;
  *)
    refuse "$number" "$line" "unknown kind of suppression"
    ;;
  esac
done <"$SUPP"
exit $refused
