# Shell helpers for the tests that look for windows on an X display. Source it; needs xdotool.

# search_windows <title> [xdotool search options...]: the ids of the windows whose name is exactly the
# title, one a line. xdotool ends on the X error of a window that goes away under its search (a browser's
# or Wine's helper windows come and go while a program starts), so such a search is made again; one that
# cannot finish cleanly in ten tries fails. Its locals are named apart from the callers' read-only ones.
search_windows() {
  local want=$1 out errors i rc=1
  shift
  errors=$(mktemp)
  for i in 1 2 3 4 5 6 7 8 9 10; do
    out=$(xdotool search "$@" --name "^$want\$" 2>"$errors")
    if ! grep -q "X Error" "$errors"; then
      [[ -n $out ]] && printf '%s\n' "$out"
      rc=0
      break
    fi
  done
  rm -f "$errors"
  return $rc
}
