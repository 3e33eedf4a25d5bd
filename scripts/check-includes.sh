#!/usr/bin/env bash
# Checks the layering of src/: every folder is one library, kavrik_<folder>, whose CMakeLists.txt
# lists each of its .cpp files and declares in target_link_libraries(kavrik_<folder> ...) the
# folders it uses. Fails on an include of a folder the including folder does not declare (an
# upward include, the usual case, since the declared folders are those below), on an include
# that climbs out with "../", on a source file missing from its folder's list, on a folder
# src/CMakeLists.txt does not build and on a cycle among the declared folders. src/main.cpp may
# include what the kavrik executable links (in the top CMakeLists.txt), src/check_main.cpp what
# kavrik-check links.
# Usage: scripts/check-includes.sh [SOURCE_ROOT]   (default: this checkout)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

status=0
fail() {
  echo "check-includes: $*" >&2
  status=1
}

# A CMakeLists.txt as one line, comments removed.
flat() { sed 's/#.*//' "$1" | tr '\n' ' '; }

# The folders among the kavrik_* names in the target_link_libraries calls of a target.
declared() {
  local text=$1 target=$2 tok name out=""
  # shellcheck disable=SC2013 # the names are words
  for tok in $(grep -oE "target_link_libraries\( *$target [^)]*\)" <<<"$text" |
    grep -oE 'kavrik_[a-z0-9_]+' | sort -u); do
    name=${tok#kavrik_}
    if [[ -d src/$name && $target != kavrik_$name ]]; then
      out+=" $name"
    fi
  done
  echo "$out"
}

folders=()
for dir in src/*/; do
  folders+=("$(basename "$dir")")
done

built=" $(grep -oE 'set\( *KAVRIK_FOLDERS [^)]*\)' <<<"$(flat src/CMakeLists.txt)" |
  sed -E 's/^set\( *KAVRIK_FOLDERS//; s/\)$//') "
declare -A deps
for f in "${folders[@]}"; do
  if [[ $built != *" $f "* ]]; then
    fail "src/$f is missing from KAVRIK_FOLDERS in src/CMakeLists.txt"
  fi
  cmake=src/$f/CMakeLists.txt
  deps[$f]=""
  if [[ ! -f $cmake ]]; then
    fail "src/$f has no CMakeLists.txt"
    continue
  fi
  text=$(flat "$cmake")
  deps[$f]=$(declared "$text" "kavrik_$f")
  sources=$(grep -oE "kavrik_library\( *$f [^)]*\)" <<<"$text" || true)
  if [[ -z $sources ]]; then
    fail "$cmake does not define kavrik_library($f ...)"
  fi
  for file in src/"$f"/*.cpp; do
    [[ -e $file ]] || continue
    if ! grep -qE "[ (]$(basename "$file")[ )]" <<<"$sources"; then
      fail "$file is missing from the source list in $cmake"
    fi
  done
done

# $1 includes, $2 is its folder ("" for an executable's main file), $3 the folders it may
# include, $4 the executable a main file belongs to (kavrik by default).
check_file() {
  local file=$1 own=$2 allowed=" $3 " line inc top target=${4:-kavrik}
  [[ -z $own ]] || target=kavrik_$own
  while IFS=: read -r line inc; do
    top=${inc%%/*}
    if [[ $inc != */* ]]; then
      continue
    elif [[ $top == . || $top == .. ]]; then
      fail "$file:$line: #include \"$inc\" leaves its folder; include \"folder/name.h\""
    elif [[ $top != "$own" && -d src/$top && $allowed != *" $top "* ]]; then
      fail "$file:$line: #include \"$inc\", but $target does not link kavrik_$top;" \
        "folders depend downward only (move the declaration down)"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
    sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/')
}

for f in "${folders[@]}"; do
  for file in src/"$f"/*.h src/"$f"/*.cpp; do
    [[ -e $file ]] && check_file "$file" "$f" "${deps[$f]}"
  done
done
if [[ -f src/main.cpp ]]; then
  check_file src/main.cpp "" "$(declared "$(flat CMakeLists.txt)" kavrik)"
fi
if [[ -f src/check_main.cpp ]]; then
  check_file src/check_main.cpp "" "$(declared "$(flat CMakeLists.txt)" kavrik-check)" kavrik-check
fi

# The declared folders form no cycle: peel off, round by round, the folders whose declared
# folders are all peeled off already.
declare -A done_
left=("${folders[@]}")
while ((${#left[@]})); do
  next=()
  for f in "${left[@]}"; do
    ready=1
    for d in ${deps[$f]}; do
      [[ -n ${done_[$d]:-} ]] || ready=0
    done
    ((ready)) || next+=("$f")
  done
  if ((${#next[@]} == ${#left[@]})); then
    fail "the declared folders form a cycle; in or above it: ${left[*]}"
    break
  fi
  for f in "${left[@]}"; do
    [[ " ${next[*]} " == *" $f "* ]] || done_[$f]=1
  done
  left=("${next[@]}")
done

if ((status == 0)); then
  for f in "${folders[@]}"; do
    echo "kavrik_$f:${deps[$f]:- (none)}"
  done
fi
exit $status
