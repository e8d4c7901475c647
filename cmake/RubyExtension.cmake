# tq_ruby_extension(TARGET OUTPUT_NAME SOURCES...)
# Builds an interpreter extension module OUTPUT_NAME.so in the build directory. It is compiled
# against the interpreter's headers and links no interpreter library: its interpreter functions
# bind to the executable that loads it. A version script exports its Init_ functions and
# nothing else, whatever visibility its sources ask for; the C++ runtime goes inside, so the
# module needs nothing but glibc.
set(TQ_MODULE_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/module.map)

#
# On Windows the module is a DLL, OUTPUT_NAME.dll, linked against the interpreter's import
# library: it imports the interpreter's functions from the interpreter's DLL name, which the
# launcher rewrites to its own file name when it loads the module. It exports what its sources
# mark TQ_INIT_EXPORT (or, for the interpreter's own extensions, which mark nothing, every global
# function, Init_ among them).
function(tq_ruby_extension target output_name)
  add_library(${target} MODULE ${ARGN})
  target_link_libraries(${target} PRIVATE tq_ruby_headers)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${output_name} SUFFIX ".dll")
    target_compile_definitions(${target} PRIVATE "TQ_INIT_EXPORT=__declspec(dllexport)")
    target_link_libraries(${target} PRIVATE tq_ruby_import)
    target_link_options(${target} PRIVATE ${TQ_STATIC_RUNTIME})
  else()
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${output_name} SUFFIX ".so")
    target_compile_definitions(${target} PRIVATE
      "TQ_INIT_EXPORT=__attribute__((visibility(\"default\")))")
    target_link_options(${target} PRIVATE ${TQ_STATIC_RUNTIME}
      -Wl,--version-script=${TQ_MODULE_VERSION_SCRIPT})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${TQ_MODULE_VERSION_SCRIPT})
  endif()
endfunction()
