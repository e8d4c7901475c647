# tq_embed_text(OUTPUT HEADER NAMESPACE [SYMBOL FILE]...): a C++ source that defines, in
# NAMESPACE, each SYMBOL as a `const char* const` holding FILE's bytes, and includes HEADER,
# which declares them. Made at configure time, and rewritten only when its content changes, so
# that a build with nothing changed compiles nothing; a change to a FILE configures again.
function(tq_embed_text output header namespace)
  set(content "// Made by CMake from the files named below: edit those, not this.\n")
  string(APPEND content "#include \"${header}\"\n\nnamespace ${namespace} {\n")
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "tq_embed_text: SYMBOL FILE pairs expected")
  endif()
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET pairs ${i} symbol)
    list(GET pairs ${j} file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} text)
    # A raw literal ends at its delimiter: a text holding it cannot be embedded as one.
    string(FIND "${text}" ")MXTEXT\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${file} holds the text )MXTEXT\" and cannot be embedded")
    endif()
    file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${file})
    # Declared extern first: a const object at namespace scope is otherwise file-local.
    string(APPEND content "\n// ${shown}\nextern const char* const ${symbol};\n")
    string(APPEND content "const char* const ${symbol} = R\"MXTEXT(${text})MXTEXT\";\n")
  endforeach()
  string(APPEND content "\n}  // namespace ${namespace}\n")
  # file(CONFIGURE) leaves an output with the same content untouched; @ and ${} in the text
  # must stay as they are, so the content goes in through a variable of its own.
  set(TQ_EMBEDDED_CONTENT "${content}")
  file(CONFIGURE OUTPUT ${output} CONTENT "@TQ_EMBEDDED_CONTENT@" @ONLY)
endfunction()
