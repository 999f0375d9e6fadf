# Programs built for a release of one's own: a release settings file (the key=value form of
# /etc/brenmarlow/release.conf) compiled in, in place of the shipped release values.
#
# brenmarlow_release_values(<target> <settings file> [DEPENDS <files or targets>...])
#   An object library whose one source defines compiled_release_values() with the file's values,
#   generated and checked at build time by brenmarlow_release_values_source: a missing, unsafe or
#   invalid file, or a CA file that cannot be read, stops the build with the file's name.
# brenmarlow_link_release_values(<values target> <program>...)
#   Links those values into each program ahead of the shipped ones (an archive member that is
#   never pulled in once its one symbol is defined).
# brenmarlow_release_program(<target> FROM <program> VALUES <values target> DIRECTORY <dir>)
#   A second build of <program>, from its objects' sources and link line, with those values,
#   written as <dir>/<program's file name>: one tree serves two releases without a second build
#   of its libraries.

function(brenmarlow_release_values target settings)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(
    OUTPUT ${source}
    COMMAND brenmarlow_release_values_source ${settings} ${source}
    DEPENDS brenmarlow_release_values_source ${settings} ${ARG_DEPENDS}
    COMMENT "Compiling the release settings ${settings} in"
    VERBATIM)
  add_library(${target} OBJECT ${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

function(brenmarlow_link_release_values values)
  foreach(program IN LISTS ARGN)
    target_sources(${program} PRIVATE $<TARGET_OBJECTS:${values}>)
    add_dependencies(${program} ${values})
  endforeach()
endfunction()

function(brenmarlow_release_program target)
  cmake_parse_arguments(ARG "" "FROM;VALUES;DIRECTORY" "" ${ARGN})
  get_target_property(from_dir ${ARG_FROM} SOURCE_DIR)
  get_target_property(sources ${ARG_FROM} SOURCES)
  set(absolute_sources)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${from_dir} OUTPUT_VARIABLE absolute)
    list(APPEND absolute_sources ${absolute})
  endforeach()
  add_executable(${target} ${absolute_sources})
  # Warnings, sanitizers and the linker come from the directories' options, as for <program>.
  foreach(property COMPILE_DEFINITIONS INCLUDE_DIRECTORIES LINK_LIBRARIES)
    get_target_property(value ${ARG_FROM} ${property})
    if(value)
      set_property(TARGET ${target} PROPERTY ${property} ${value})
    endif()
  endforeach()
  get_target_property(name ${ARG_FROM} OUTPUT_NAME)
  if(NOT name)
    set(name ${ARG_FROM})
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${ARG_DIRECTORY})
  brenmarlow_link_release_values(${ARG_VALUES} ${target})
endfunction()

# -DBRENMARLOW_RELEASE_SETTINGS=<file>: the whole build's programs reach the service that file
# names. Tests keep the shipped values; config/release.json and the build flavor manifest
# describe the compiled-in file, so the console packages agents for that service only.
set(BRENMARLOW_RELEASE_SETTINGS "" CACHE FILEPATH
  "A release settings file to compile into the programs in place of the shipped values")
if(BRENMARLOW_RELEASE_SETTINGS)
  cmake_path(ABSOLUTE_PATH BRENMARLOW_RELEASE_SETTINGS NORMALIZE
    OUTPUT_VARIABLE BRENMARLOW_RELEASE_SETTINGS_FILE)
  if(NOT EXISTS ${BRENMARLOW_RELEASE_SETTINGS_FILE}
     OR IS_DIRECTORY ${BRENMARLOW_RELEASE_SETTINGS_FILE})
    message(FATAL_ERROR "BRENMARLOW_RELEASE_SETTINGS: ${BRENMARLOW_RELEASE_SETTINGS_FILE} is not "
      "a release settings file (make one with brenmarlow-local-account --init, or write "
      "the key=value lines of /etc/brenmarlow/release.conf).")
  endif()
endif()

# Called once every program exists.
function(brenmarlow_apply_release_settings)
  if(NOT BRENMARLOW_RELEASE_SETTINGS_FILE)
    return()
  endif()
  brenmarlow_release_values(brenmarlow_release_settings_values ${BRENMARLOW_RELEASE_SETTINGS_FILE})
  foreach(program IN LISTS ARGN)
    if(TARGET ${program})
      brenmarlow_link_release_values(brenmarlow_release_settings_values ${program})
    endif()
  endforeach()
endfunction()
