# kestrov_embed(TARGET <lib> SYMBOL <function> BASE <dir> FILES <file>...)
# Compiles the files into a static library <lib>. The library defines
#   std::span<const kestrov::base::EmbeddedFile> <function>();
# listing each file by its path relative to BASE, with '/' separators.
set(KESTROV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedGenerate.cmake)

function(kestrov_embed)
  cmake_parse_arguments(E "" "TARGET;SYMBOL;BASE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embedded.cc)
  set(rel_files)
  foreach(f ${E_FILES})
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${E_BASE} ${abs})
    list(APPEND rel_files ${rel})
    list(APPEND abs_files ${abs})
  endforeach()
  string(REPLACE ";" "|" rel_joined "${rel_files}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSYMBOL=${E_SYMBOL} -DBASE=${E_BASE}
            "-DFILES=${rel_joined}" -P ${KESTROV_EMBED_SCRIPT}
    DEPENDS ${abs_files} ${KESTROV_EMBED_SCRIPT}
    COMMENT "Embedding ${E_TARGET}"
    VERBATIM)
  add_library(${E_TARGET} STATIC ${out})
  target_link_libraries(${E_TARGET} PUBLIC kestrov_base)
endfunction()
