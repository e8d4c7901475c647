# The interpreter and libgdbm that scripts/build-static-deps.sh builds from Debian's sources:
#   TQ_RUBY_DIR - its interpreter build (link/ and install/ inside)
#   TQ_GDBM_DIR - its position-independent libgdbm (install/ inside)
# Defines:
#   tq_ruby_headers - the interpreter's headers, for extension modules, which bind to the
#                     executable's exports and link no interpreter library;
#   tq_ruby         - the whole interpreter, linked statically, with its encodings and compiled
#                     extensions;
#   tq_gdbm_static  - libgdbm for linking into a shared object;
#   TQ_RUBY_EXPORTS - the interpreter's C API, one symbol a line;
#   TQ_RUBY_LIBDIR  - the interpreter's library scripts (getoptlong.rb, cgi/util.rb...).
set(TQ_RUBY_DIR "" CACHE PATH "Interpreter build made by scripts/build-static-deps.sh")
set(TQ_GDBM_DIR "" CACHE PATH "libgdbm build made by scripts/build-static-deps.sh")

# Left empty, they are asked of the script at every configure, as the build scripts do, so that
# plain cmake (an IDE, a packager) gets the same cached builds, and a changed recipe its new
# ones; the script builds them the first time (minutes) and answers at once after that.
if(NOT TQ_RUBY_DIR OR NOT TQ_GDBM_DIR)
  set(deps_command ${CMAKE_SOURCE_DIR}/scripts/build-static-deps.sh)
  if(WIN32)
    list(APPEND deps_command --mingw)
  endif()
  execute_process(COMMAND ${deps_command} OUTPUT_VARIABLE deps RESULT_VARIABLE deps_status)
  if(NOT deps_status EQUAL 0)
    message(FATAL_ERROR "scripts/build-static-deps.sh failed (${deps_status}); its messages are above")
  endif()
  string(REGEX MATCH "(^|\n)ruby=([^\n]*)" found "${deps}")
  set(TQ_RUBY_DIR ${CMAKE_MATCH_2})
  string(REGEX MATCH "(^|\n)gdbm=([^\n]*)" found "${deps}")
  set(TQ_GDBM_DIR ${CMAKE_MATCH_2})
endif()
if(NOT EXISTS "${TQ_RUBY_DIR}/link/link.txt" OR NOT EXISTS "${TQ_GDBM_DIR}/install/lib/libgdbm.a")
  message(FATAL_ERROR "No static interpreter build in \"${TQ_RUBY_DIR}\" and \"${TQ_GDBM_DIR}\": "
                      "leave -DTQ_RUBY_DIR and -DTQ_GDBM_DIR empty, or give them as "
                      "scripts/build-static-deps.sh prints them")
endif()

set(TQ_RUBY_INCLUDE_DIR ${TQ_RUBY_DIR}/install/include/ruby-3.1.0)
file(GLOB TQ_RUBY_ARCH_INCLUDE_DIR LIST_DIRECTORIES true ${TQ_RUBY_INCLUDE_DIR}/x86_64-* ${TQ_RUBY_INCLUDE_DIR}/x64-*)
set(TQ_RUBY_LIBDIR ${TQ_RUBY_DIR}/install/lib/ruby/3.1.0)
set(TQ_RUBY_EXPORTS ${TQ_RUBY_DIR}/link/exports.txt)

add_library(tq_ruby_headers INTERFACE)
target_include_directories(tq_ruby_headers SYSTEM INTERFACE ${TQ_RUBY_INCLUDE_DIR}
  ${TQ_RUBY_ARCH_INCLUDE_DIR})

# The interpreter library goes in whole (every function of the C API, for the modules), the
# extension and encoding archives as their init objects need them.
file(STRINGS ${TQ_RUBY_DIR}/link/link.txt TQ_RUBY_LINK)
# On Linux the interpreter's rb_file_load_ok, which opens a file to see that require may load
# it, is called from its own file.c, where no link wrap reaches: the library goes in with that
# symbol weak, so the launcher's definition (which answers for the archive tree without opening
# a kernel file) takes its place everywhere. On Windows the interpreter defines it in its own
# system layer, which the link wraps.
if(NOT WIN32)
  set(ruby_library ${TQ_RUBY_LINK})
  list(FILTER ruby_library INCLUDE REGEX "/libruby-static\\.a$")
  set(TQ_RUBY_WEAKENED ${CMAKE_BINARY_DIR}/ruby/libruby-static.a)
  # Made again whenever the library it comes from is another or has changed.
  file(TIMESTAMP ${ruby_library} ruby_library_time "%s" UTC)
  set(ruby_library_source "${ruby_library} ${ruby_library_time}")
  set(weakened_source "")
  if(EXISTS ${TQ_RUBY_WEAKENED}.source AND EXISTS ${TQ_RUBY_WEAKENED})
    file(READ ${TQ_RUBY_WEAKENED}.source weakened_source)
  endif()
  if(NOT weakened_source STREQUAL ruby_library_source)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/ruby)
    execute_process(COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=rb_file_load_ok ${ruby_library}
                            ${TQ_RUBY_WEAKENED}.part
                    RESULT_VARIABLE weaken_status)
    if(NOT weaken_status EQUAL 0)
      file(REMOVE ${TQ_RUBY_WEAKENED}.part)
      message(FATAL_ERROR "objcopy could not copy ${ruby_library} (${weaken_status})")
    endif()
    file(RENAME ${TQ_RUBY_WEAKENED}.part ${TQ_RUBY_WEAKENED})
    file(WRITE ${TQ_RUBY_WEAKENED}.source "${ruby_library_source}")
  endif()
  list(TRANSFORM TQ_RUBY_LINK REPLACE "^.*/libruby-static\\.a$" ${TQ_RUBY_WEAKENED})
endif()
list(TRANSFORM TQ_RUBY_LINK REPLACE "^(.*/libruby-static\\.a)$"
     "-Wl,--whole-archive;\\1;-Wl,--no-whole-archive")
add_library(tq_ruby INTERFACE)
target_link_libraries(tq_ruby INTERFACE tq_ruby_headers ${TQ_RUBY_LINK})

add_library(tq_gdbm_static INTERFACE)
target_include_directories(tq_gdbm_static SYSTEM INTERFACE ${TQ_GDBM_DIR}/install/include)
target_link_libraries(tq_gdbm_static INTERFACE ${TQ_GDBM_DIR}/install/lib/libgdbm.a)

# tq_linked_in_names(OUTPUT): the extension libraries linked into the launcher, as C string
# literals one per line, for the launcher (which takes them up itself) and the packer (which
# never packs them) to compile in.
function(tq_linked_in_names output)
  file(STRINGS ${TQ_RUBY_DIR}/link/extensions.txt names)
  set(content "")
  foreach(name ${names})
    string(APPEND content "\"${name}\",\n")
  endforeach()
  file(CONFIGURE OUTPUT ${output} CONTENT "${content}")
endfunction()

# tq_linked_in_ruby_parts(OUTPUT): those of the linked-in extension libraries that have a Ruby
# part of the same name among the interpreter's library scripts (digest.rb, which loads
# digest.so), each with the files of that part as the interpreter installs them (its source's
# ext/NAME/lib, below NAME's directory), as C++ initializers one per line: {"digest",
# {"digest.rb", "digest/loader.rb", ...}}. A require by that name means the Ruby part.
function(tq_linked_in_ruby_parts output)
  file(STRINGS ${TQ_RUBY_DIR}/link/extensions.txt names)
  set(content "")
  foreach(name ${names})
    if(NOT EXISTS ${TQ_RUBY_LIBDIR}/${name}.rb)
      continue()
    endif()
    get_filename_component(prefix ${name} DIRECTORY)
    if(prefix)
      string(APPEND prefix "/")
    endif()
    set(lib ${TQ_RUBY_DIR}/src/ext/${name}/lib)
    file(GLOB_RECURSE files RELATIVE ${lib} ${lib}/*.rb)
    list(TRANSFORM files PREPEND "${prefix}")
    list(APPEND files ${name}.rb)
    list(REMOVE_DUPLICATES files)
    list(SORT files)
    set(row "")
    foreach(file ${files})
      if(EXISTS ${TQ_RUBY_LIBDIR}/${file})
        string(APPEND row "\"${file}\", ")
      endif()
    endforeach()
    string(APPEND content "{\"${name}\", {${row}}},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${output} CONTENT "${content}")
endfunction()

# tq_export_list(OUTPUT SYMBOLS...): a linker dynamic list exporting the interpreter's C API
# and SYMBOLS, nothing else. On Windows, a module-definition file (the interpreter's data
# marked DATA, as its exports list gives them), which the executable is linked with.
function(tq_export_list output)
  cmake_parse_arguments(PARSE_ARGV 1 export "" "" "WRAPPED")
  file(STRINGS ${TQ_RUBY_EXPORTS} symbols)
  list(APPEND symbols ${export_UNPARSED_ARGUMENTS})
  # A wrapped function is exported under its own name (and its aliases) from its wrapper.
  foreach(name ${export_WRAPPED})
    list(TRANSFORM symbols REPLACE "^${name}$" "${name}=__wrap_${name}")
    list(TRANSFORM symbols REPLACE "=${name}$" "=__wrap_${name}")
  endforeach()
  if(WIN32)
    list(JOIN symbols "\n  " body)
    file(CONFIGURE OUTPUT ${output} CONTENT "EXPORTS\n  ${body}\n")
  else()
    list(JOIN symbols ";\n  " body)
    file(CONFIGURE OUTPUT ${output} CONTENT "{\n  ${body};\n};\n")
  endif()
endfunction()

# On Windows, modules link against an import library of the interpreter, as if it were the
# interpreter's DLL (link/libruby-import.a, made by the build of the interpreter).
if(WIN32)
  add_library(tq_ruby_import INTERFACE)
  target_link_libraries(tq_ruby_import INTERFACE ${TQ_RUBY_DIR}/link/libruby-import.a)
endif()
