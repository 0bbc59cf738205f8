# Shell helper for the tests that run Windows programs under Wine in a prefix of their own. Source it.

# make_wine_prefix: sets up the prefix $WINEPREFIX names. wineboot can end without having written the
# prefix whole (Wine then says "could not load kernel32.dll" at every later start, and every check after
# it fails for that alone), so a prefix without its system libraries is made again, three tries at most.
make_wine_prefix() {
  local i
  for i in 1 2 3; do
    wineboot -i >/dev/null 2>&1
    wineserver -w >/dev/null 2>&1
    [[ -f $WINEPREFIX/drive_c/windows/system32/kernel32.dll ]] && return 0
    echo "-- the Wine prefix $WINEPREFIX came out incomplete; making it again" >&2
    wineserver -k >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
  done
  echo "-- the Wine prefix $WINEPREFIX could not be made" >&2
  return 1
}
