# tq_ruby_extension(TARGET OUTPUT_NAME SOURCES...)
# Builds an interpreter extension module OUTPUT_NAME.so in the build directory. It is compiled
# against the interpreter's headers and links no interpreter library: its interpreter functions
# bind to the executable that loads it. A version script exports its Init_ functions and
# nothing else, whatever visibility its sources ask for; the C++ runtime goes inside, so the
# module needs nothing but glibc.
set(TQ_MODULE_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/module.map)

function(tq_ruby_extension target output_name)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${output_name} SUFFIX ".so")
  target_link_libraries(${target} PRIVATE tq_ruby_headers)
  target_link_options(${target} PRIVATE ${TQ_STATIC_RUNTIME}
    -Wl,--version-script=${TQ_MODULE_VERSION_SCRIPT})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${TQ_MODULE_VERSION_SCRIPT})
endfunction()
