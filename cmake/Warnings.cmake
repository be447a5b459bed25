# Warnings for the project's own targets; third-party headers come in as SYSTEM includes.
add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Woverloaded-virtual)
if(CORVANE_WERROR)
  target_compile_options(corvane_warnings INTERFACE -Werror)
endif()
add_library(corvane::warnings ALIAS corvane_warnings)

# One static library per module: sources are the module folder's .cpp files. Modules are added in
# dependency order (src/CMakeLists.txt), so a project dependency that is not defined yet belongs to a
# module that has no sources yet; it is left out, which lets the tree build while modules are added.
function(corvane_module name)
  cmake_parse_arguments(M "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  foreach(kind PUBLIC PRIVATE)
    set(kept_${kind})
    foreach(dep ${M_${kind}})
      if(NOT dep MATCHES "^corvane::" OR TARGET ${dep})
        list(APPEND kept_${kind} ${dep})
      endif()
    endforeach()
  endforeach()
  add_library(corvane_${name} STATIC ${sources})
  add_library(corvane::${name} ALIAS corvane_${name})
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_${name} PUBLIC ${kept_PUBLIC} PRIVATE corvane::warnings ${kept_PRIVATE})
endfunction()
