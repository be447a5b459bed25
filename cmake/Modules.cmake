# One static library per module: sources are the module folder's .cpp files. Modules are added in
# dependency order (src/CMakeLists.txt), so every project dependency must already be defined; one that
# is not is misspelled or listed too late, and stops the configure step.
function(corvane_module name)
  cmake_parse_arguments(M "" "" "PUBLIC;PRIVATE" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "corvane_module(${name}): unexpected arguments ${M_UNPARSED_ARGUMENTS}; "
                        "dependencies follow PUBLIC or PRIVATE")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "corvane_module(${name}): ${CMAKE_CURRENT_SOURCE_DIR} holds no .cpp file")
  endif()
  foreach(dep ${M_PUBLIC} ${M_PRIVATE})
    if(dep MATCHES "^corvane::" AND NOT TARGET ${dep})
      message(FATAL_ERROR "corvane_module(${name}): ${dep} is not a module defined before this one; "
                          "check its spelling and its place in the module list of src/CMakeLists.txt")
    endif()
  endforeach()
  add_library(corvane_${name} STATIC ${sources})
  add_library(corvane::${name} ALIAS corvane_${name})
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_${name} PUBLIC ${M_PUBLIC} PRIVATE corvane::warnings ${M_PRIVATE})
endfunction()

# Every folder below <root> that holds a CMakeLists.txt must be one of <listed> (paths relative to
# <root>), so that a folder added without being listed, or listed under a misspelled name, stops the
# configure step instead of being left out of the build.
function(corvane_check_listed root what listed)
  file(GLOB_RECURSE found RELATIVE ${root} CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  foreach(list_file ${found})
    get_filename_component(dir ${list_file} DIRECTORY)
    if(NOT dir IN_LIST listed)
      message(FATAL_ERROR "${root}/${dir} has a CMakeLists.txt but is not in the ${what}: "
                          "add \"${dir}\" to it in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
  foreach(dir ${listed})
    if(NOT EXISTS ${root}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${root}/${dir} is in the ${what} of ${CMAKE_CURRENT_LIST_FILE} "
                          "but has no CMakeLists.txt: misspelled, or the folder is missing")
    endif()
  endforeach()
endfunction()

# Every folder below <root> that holds a .cpp file has a CMakeLists.txt of its own: sources in a folder
# without one would never be built, and that stops the configure step.
function(corvane_check_sources_built root)
  file(GLOB_RECURSE sources RELATIVE ${root} CONFIGURE_DEPENDS ${root}/*/*.cpp)
  foreach(source ${sources})
    get_filename_component(dir ${source} DIRECTORY)
    if(NOT EXISTS ${root}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${root}/${dir} holds ${source} but no CMakeLists.txt, so nothing would build it: "
                          "add a CMakeLists.txt to the folder")
    endif()
  endforeach()
endfunction()
