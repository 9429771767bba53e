# Sourced by scripts/test before its wine stage and by scripts/run (needs $build and $WINEPREFIX):
#  - a virtual X display (xvfb-run) for the rest of the calling shell's life, exported as
#    DISPLAY, so that the toolkit's window tests can create windows under wine;
#  - free TrueType fonts in the prefix's Fonts folder, with the Windows UI families mapped to
#    them through wine's font replacements, so that DirectWrite lays out real glyphs (without any
#    font it fails with "Failed to create last resort font"). Done once per prefix.

# The file is the sourcing shell's own: scripts/run may start beside a test run in the same build
# folder. That shell is $BASHPID, not $$: sourced in a stage that runs as a subshell, $$ names the
# whole test run.
velmora_display_owner=$BASHPID
velmora_display_file="$build/xvfb-display.$velmora_display_owner"
rm -f "$velmora_display_file"
# The display lives as long as the shell that sourced this file, or until velmora_display_end:
# its watcher ends within two seconds of either, and xvfb-run then stops the server. The owner is
# taken above: in the words of a command run with "&", $BASHPID is already that command's own. The
# server admits every local client (-ac): xvfb-run's own authority file is only seen by its child.
velmora_display_stop="$build/xvfb-stop.$velmora_display_owner"
rm -f "$velmora_display_stop"
xvfb-run -a -s "-screen 0 1600x1200x24 -ac" bash -c \
  'echo "$DISPLAY" >"$1"; while kill -0 "$2" 2>/dev/null && [ ! -e "$3" ]; do sleep 2; done' \
  _ "$velmora_display_file" "$velmora_display_owner" "$velmora_display_stop" >/dev/null 2>&1 </dev/null &
velmora_display_job=$!
for _ in $(seq 1 150); do
  [ -s "$velmora_display_file" ] && break
  sleep 0.1
done
if [ -s "$velmora_display_file" ]; then
  export DISPLAY
  DISPLAY=$(cat "$velmora_display_file")
  rm -f "$velmora_display_file"
else
  echo "wine-ui-env: no virtual display (xvfb-run); the window tests will fail"
fi

# Ends the display and waits for its server to be gone: xvfb-run only signals the server as it
# ends, and the test run looks for what its stages left running once they have ended.
velmora_display_end() {
  local server="" _
  [ -n "${DISPLAY:-}" ] && server=$(tr -dc 0-9 <"/tmp/.X${DISPLAY#:}-lock" 2>/dev/null)
  touch "$velmora_display_stop"
  wait "$velmora_display_job" 2>/dev/null || true
  rm -f "$velmora_display_stop"
  [ -n "$server" ] || return 0
  for _ in $(seq 1 100); do
    kill -0 "$server" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$server" 2>/dev/null || true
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
  if wine regedit /S "$(winepath -w "$velmora_reg" 2>/dev/null)" >/dev/null 2>&1 </dev/null; then
    touch "$velmora_fonts_marker"
    # Wine's desktop process started with the old settings: end it, so the next start reads them.
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
  else
    echo "wine-ui-env: the font replacements could not be written"
  fi
fi
