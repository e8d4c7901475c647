# A build step whose output is kept in the machine's cache (the one the interpreter builds live
# in), under the hash of its inputs, so that every build tree of every clone makes it once:
#
#   cmake -DNAME=... -DCACHE_DIR=... -DOUTPUT=... -DSOURCE_DIR=... -DKEY_FILES=a|b|...
#         [-DKEY_GLOBS=pattern|...] [-DKEY_TEXT=...] -P CachedStep.cmake -- COMMAND [ARG...]
#
# The key hashes the files KEY_FILES names and those KEY_GLOBS match at build time (a file
# added to a source folder changes it too), each with its path below SOURCE_DIR, and KEY_TEXT
# (the step's options). COMMAND runs only when the cache has no entry for the key, with the
# argument @OUTPUT@ standing for the file it is to write; it then becomes the entry
# NAME-<key>.out in CACHE_DIR, by a rename, so an entry is there whole or not at all: a
# failed or killed run leaves none, and the next build runs COMMAND again. A lock per key makes
# trees built at once wait for the one that runs it. OUTPUT gets a copy of the entry; where the
# cache cannot be written, COMMAND writes OUTPUT itself.
cmake_minimum_required(VERSION 3.20)

foreach(var NAME CACHE_DIR OUTPUT SOURCE_DIR KEY_FILES)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "CachedStep.cmake: -D${var}= is missing")
  endif()
endforeach()

# The command after "--", each argument whole (a ";" in one stays in it), @OUTPUT@ as `output`.
function(step_command output result)
  set(command)
  set(after_separator FALSE)
  math(EXPR last "${CMAKE_ARGC} - 1")
  foreach(i RANGE ${last})
    if(after_separator)
      set(arg "${CMAKE_ARGV${i}}")
      if(arg STREQUAL "@OUTPUT@")
        set(arg "${output}")
      endif()
      string(REPLACE ";" "\\;" arg "${arg}")
      list(APPEND command "${arg}")
    elseif(CMAKE_ARGV${i} STREQUAL "--")
      set(after_separator TRUE)
    endif()
  endforeach()
  set(${result} "${command}" PARENT_SCOPE)
endfunction()
step_command("" command)
if(NOT command)
  message(FATAL_ERROR "CachedStep.cmake: no command after --")
endif()

string(REPLACE "|" ";" key_files "${KEY_FILES}")
if(DEFINED KEY_GLOBS AND NOT KEY_GLOBS STREQUAL "")
  string(REPLACE "|" ";" key_globs "${KEY_GLOBS}")
  file(GLOB globbed LIST_DIRECTORIES false ${key_globs})
  list(APPEND key_files ${globbed})
endif()
list(REMOVE_DUPLICATES key_files)
list(SORT key_files)
# Paths below the source folder, so that clones in other places share the entry.
set(key_text "cached step 1\n${NAME}\n${KEY_TEXT}\n")
foreach(file IN LISTS key_files)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "CachedStep.cmake: no input ${file}")
  endif()
  file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
  file(SHA256 "${file}" digest)
  string(APPEND key_text "${name} ${digest}\n")
endforeach()
string(SHA256 key "${key_text}")
string(SUBSTRING "${key}" 0 16 key)

# Runs the command into a file beside `target` and renames it to `target`: it is there whole or
# not at all.
function(run_step target)
  string(RANDOM LENGTH 8 suffix)
  set(partial "${target}.partial-${suffix}")
  step_command("${partial}" command)
  execute_process(COMMAND ${command} RESULT_VARIABLE status)
  if(NOT status STREQUAL "0" OR NOT EXISTS "${partial}")
    file(REMOVE "${partial}")
    message(FATAL_ERROR "${NAME}: the step failed (${status}); nothing was kept")
  endif()
  file(RENAME "${partial}" "${target}")
endfunction()

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
set(entry "${CACHE_DIR}/${NAME}-${key}.out")
set(lock "${CACHE_DIR}/${NAME}-${key}.lock")
if(NOT EXISTS "${entry}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory "${CACHE_DIR}" RESULT_VARIABLE made
                  OUTPUT_QUIET ERROR_QUIET)
  set(locked 1)
  if(made STREQUAL "0")
    file(LOCK "${lock}" GUARD PROCESS TIMEOUT 3600 RESULT_VARIABLE locked)
  endif()
  if(NOT locked STREQUAL "0")
    # A cache that cannot be written (a read-only home) only costs the time.
    message(STATUS "${NAME}: no cache in ${CACHE_DIR} (${locked}); made for this tree alone")
    run_step("${OUTPUT}")
    return()
  endif()
  # Another tree may have made it while this one waited.
  if(NOT EXISTS "${entry}")
    # What a killed run left: no one else writes under this key while the lock is held.
    file(GLOB stale "${entry}.partial-*")
    if(stale)
      file(REMOVE ${stale})
    endif()
    run_step("${entry}")
  endif()
  file(LOCK "${lock}" RELEASE)
endif()

# The build tree's copy, also whole or not at all.
string(RANDOM LENGTH 8 suffix)
file(COPY_FILE "${entry}" "${OUTPUT}.partial-${suffix}" RESULT copied)
if(NOT copied STREQUAL "0")
  file(REMOVE "${OUTPUT}.partial-${suffix}")
  message(FATAL_ERROR "${NAME}: cannot copy ${entry} to ${OUTPUT}: ${copied}")
endif()
file(RENAME "${OUTPUT}.partial-${suffix}" "${OUTPUT}")
