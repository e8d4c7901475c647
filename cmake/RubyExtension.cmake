# tq_ruby_extension(TARGET OUTPUT_NAME SOURCES...)
# Builds an interpreter extension module OUTPUT_NAME.so in the build directory. It links the
# interpreter library like any installed extension does, so its imports are what the launcher's
# module loader rewrites.
function(tq_ruby_extension target output_name)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${output_name} SUFFIX ".so")
  target_link_libraries(${target} PRIVATE PkgConfig::RUBY)
  target_compile_options(${target} PRIVATE -Wall -Wextra -fvisibility=hidden)
endfunction()
