# Sourced by scripts/test before its wine stage and by scripts/run (needs $build and $WINEPREFIX):
#  - a virtual X display (Xvfb) for the rest of the calling shell's life, exported as
#    DISPLAY, so that the toolkit's window tests can create windows under wine;
#  - free TrueType fonts in the prefix's Fonts folder, with the Windows UI families mapped to
#    them through wine's font replacements, so that DirectWrite lays out real glyphs (without any
#    font it fails with "Failed to create last resort font"). Done once per prefix.

# The files are the sourcing shell's own: scripts/run may start beside a test run in the same build
# folder. That shell is $BASHPID, not $$: sourced in a stage that runs as a subshell, $$ names the
# whole test run.
velmora_display_owner=$BASHPID
velmora_display_file="$build/xvfb-display.$velmora_display_owner"
velmora_display_stop="$build/xvfb-stop.$velmora_display_owner"
# The server is started here, not through xvfb-run: xvfb-run hands the server its authority file,
# made in $TMPDIR, unquoted, and in a checkout whose path holds a blank (scripts/test keeps TMPDIR
# inside the build folder) the server got two words for one path and never started; every window
# test then failed, and one waited for its dialog for good. The server admits every local client
# (-ac); its (empty) authority file lies in the temporary folder, so that a server left running is
# found there by its path (scripts/test-leftovers.py).
velmora_display_auth="${TMPDIR:-/tmp}/velmora-xvfb-auth.$velmora_display_owner"
rm -f "$velmora_display_file" "$velmora_display_stop"
: >"$velmora_display_auth"
# It picks a free display itself and writes its number once it accepts clients (-displayfd).
Xvfb -displayfd 3 -screen 0 1600x1200x24 -ac -nolisten tcp -auth "$velmora_display_auth" \
  3>"$velmora_display_file" >/dev/null 2>&1 </dev/null &
velmora_display_server=$!
# The display lives as long as the shell that sourced this file, or until velmora_display_end:
# its watcher ends within two seconds of either, and ends the server. The owner is taken above: in
# the words of a command run with "&", $BASHPID is already that command's own.
{
  while kill -0 "$velmora_display_owner" 2>/dev/null && [ ! -e "$velmora_display_stop" ] &&
        kill -0 "$velmora_display_server" 2>/dev/null; do
    sleep 2
  done
  kill "$velmora_display_server" 2>/dev/null
  rm -f "$velmora_display_auth"
} >/dev/null 2>&1 </dev/null &
velmora_display_job=$!
for _ in $(seq 1 150); do
  grep -q '^[0-9]' "$velmora_display_file" 2>/dev/null && break
  sleep 0.1
done
if grep -q '^[0-9]' "$velmora_display_file" 2>/dev/null; then
  export DISPLAY
  DISPLAY=":$(tr -dc 0-9 <"$velmora_display_file")"
  rm -f "$velmora_display_file"
else
  echo "wine-ui-env: no virtual display (Xvfb); the window tests will fail"
fi

# Ends the display and waits for its server to be gone: the test run looks for what its stages
# left running once they have ended.
velmora_display_end() {
  local _
  touch "$velmora_display_stop"
  wait "$velmora_display_job" 2>/dev/null || true
  rm -f "$velmora_display_stop" "$velmora_display_file"
  for _ in $(seq 1 100); do
    kill -0 "$velmora_display_server" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$velmora_display_server" 2>/dev/null || true
  wait "$velmora_display_server" 2>/dev/null || true
  rm -f "$velmora_display_auth"
}

[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1 </dev/null
velmora_fonts_marker="$WINEPREFIX/velmora-fonts-v5"
if [ ! -f "$velmora_fonts_marker" ]; then
  velmora_fonts="$WINEPREFIX/drive_c/windows/Fonts"
  mkdir -p "$velmora_fonts"
  cp /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf \
     /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf \
     /usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf \
     /usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf \
     /usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf \
     /usr/share/fonts/truetype/liberation2/LiberationMono-Bold.ttf \
     /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc /usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc \
     "$velmora_fonts"/
  velmora_reg="$build/velmora-font-replacements.reg"
  {
    printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
    printf '"Segoe UI"="DejaVu Sans"\r\n'
    printf '"Segoe UI Variable Text"="DejaVu Sans"\r\n'
    printf '"Yu Gothic UI"="Noto Sans CJK JP"\r\n'
    printf '"Malgun Gothic"="Noto Sans CJK KR"\r\n'
    printf '"Microsoft YaHei UI"="Noto Sans CJK SC"\r\n'
    printf '"Microsoft JhengHei UI"="Noto Sans CJK TC"\r\n'
    printf '"Consolas"="Liberation Mono"\r\n'
    # Files in the Fonts folder count only when registered, as on Windows. Wine lists the host's
    # fonts in the same key as "<face> (TrueType)" and, at its next start, deletes such a value
    # once the face counts as a copy rather than a host font: a copy registered under that name
    # vanishes, DirectWrite (which reads this key) keeps only the Oblique and Italic faces of the
    # family, and every UI text comes out slanted. So the copies get names of their own.
    printf '\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts]\r\n'
    printf '"Velmora DejaVu Sans (TrueType)"="DejaVuSans.ttf"\r\n'
    printf '"Velmora DejaVu Sans Bold (TrueType)"="DejaVuSans-Bold.ttf"\r\n'
    printf '"Velmora DejaVu Sans Mono (TrueType)"="DejaVuSansMono.ttf"\r\n'
    printf '"Velmora Liberation Sans (TrueType)"="LiberationSans-Regular.ttf"\r\n'
    printf '"Velmora Liberation Sans Bold (TrueType)"="LiberationSans-Bold.ttf"\r\n'
    printf '"Velmora Liberation Mono (TrueType)"="LiberationMono-Regular.ttf"\r\n'
    printf '"Velmora Liberation Mono Bold (TrueType)"="LiberationMono-Bold.ttf"\r\n'
    printf '"Velmora Noto Sans CJK (TrueType)"="NotoSansCJK-Regular.ttc"\r\n'
    printf '"Velmora Noto Sans CJK Bold (TrueType)"="NotoSansCJK-Bold.ttc"\r\n'
    # One virtual desktop window: without a window manager on the virtual display, wine would
    # wait seconds for every top-level window to be mapped.
    printf '\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\r\n"Desktop"="Default"\r\n'
    printf '\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\r\n"Default"="1600x1200"\r\n'
  } >"$velmora_reg"
  # On a machine loaded far beyond its cores the prefix's first start may still be settling, and
  # regedit (or winepath) then fails now and then: every window test would run without fonts. So
  # wine's server is ended and the write tried again, a few times, before the run goes on.
  velmora_reg_log="$build/velmora-font-replacements.log"
  velmora_reg_written=
  for _ in 1 2 3 4; do
    if velmora_reg_path=$(winepath -w "$velmora_reg" 2>>"$velmora_reg_log") && [ -n "$velmora_reg_path" ] &&
       wine regedit /S "$velmora_reg_path" >>"$velmora_reg_log" 2>&1 </dev/null; then
      velmora_reg_written=1
    fi
    # Wine's desktop process started with the old settings: end it, so the next start reads them.
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    [ -n "$velmora_reg_written" ] && break
  done
  if [ -n "$velmora_reg_written" ]; then
    touch "$velmora_fonts_marker"
  else
    echo "wine-ui-env: the font replacements could not be written (wine's words: $velmora_reg_log)"
  fi
fi
