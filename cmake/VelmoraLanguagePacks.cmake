# The nine language packs travel inside the program. Windows builds carry them as RCDATA
# resources 201-209 (the loader finds them with FindResourceW); other builds compile each pack
# into a byte array. The id of each pack is fixed by the program's language list.
set(VELMORA_LANGUAGE_PACKS 201 en 202 zh-CN 203 es 204 fr 205 pt-PT 206 de 207 ja 208 ko 209 zh-TW)
set(VELMORA_LANGUAGE_DIR ${PROJECT_SOURCE_DIR}/resources/lang)

if(WIN32)
  # Resource scripts are compiled by windres; the language must be enabled at the top directory.
  enable_language(RC)
endif()

# Adds the packs to `target` (the platform library, whose loader reads them).
function(velmora_embed_language_packs target)
  set(ids)
  set(files)
  list(LENGTH VELMORA_LANGUAGE_PACKS count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET VELMORA_LANGUAGE_PACKS ${i} id)
    list(GET VELMORA_LANGUAGE_PACKS ${j} code)
    list(APPEND ids ${id})
    list(APPEND files ${VELMORA_LANGUAGE_DIR}/${code}.lang)
  endforeach()
  if(WIN32)
    velmora_language_packs_rc("${ids}" "${files}")
  else()
    velmora_language_packs_arrays(${target} "${ids}" "${files}")
  endif()
endfunction()

# Windows: one generated resource script. A resource object defines no symbol, so an archive
# would never pull it in: the script is compiled into every executable that links the platform
# library instead. Editing a pack re-runs the configure step, and the digests written into the
# script make windres run again.
function(velmora_language_packs_rc ids files)
  set(lines "// Generated from resources/lang; edit the packs, not this file.\n")
  foreach(id file IN ZIP_LISTS ids files)
    file(MD5 ${file} digest)
    string(APPEND lines "// ${digest}\n${id} RCDATA \"${file}\"\n")
  endforeach()
  set(rc ${CMAKE_BINARY_DIR}/generated/language_packs.rc)
  file(CONFIGURE OUTPUT ${rc} CONTENT "${lines}" @ONLY)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files})
  add_library(velmora_language_packs INTERFACE)
  target_sources(velmora_language_packs INTERFACE
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${rc}>)
  target_link_libraries(velmora_platform PUBLIC velmora_language_packs)
endfunction()

# Elsewhere: each pack becomes a .cpp holding its bytes, named after the resource id.
function(velmora_language_packs_arrays target ids files)
  set(outputs)
  foreach(id file IN ZIP_LISTS ids files)
    set(out ${CMAKE_BINARY_DIR}/generated/language_pack_${id}.cpp)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DID=${id}
              -P ${PROJECT_SOURCE_DIR}/cmake/EmbedLanguagePack.cmake
      DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/EmbedLanguagePack.cmake
      COMMENT "Embedding language pack ${id}"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  target_sources(${target} PRIVATE ${outputs})
endfunction()
