# velmora_windows_manifest(target): embeds the application manifest (common controls 6,
# per-monitor DPI awareness, Windows 8 and later) into a Windows executable. Resources in a
# static library are never pulled into a program, so every executable that shows toolkit
# windows calls this itself. Does nothing outside Windows builds.
function(velmora_windows_manifest target)
  if(WIN32)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/resources/windows/manifest.rc)
  endif()
endfunction()
