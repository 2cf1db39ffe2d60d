# The allocator vexor and vexor-server link. Debian's mimalloc spends less CPU per relayed request
# than glibc's malloc (bench/cpu_per_request.py; bench/results.md has the figures); "system" keeps
# glibc's. The sanitizer builds always keep the system's: ASan and TSan replace it themselves.
set(VEXOR_ALLOCATOR "mimalloc" CACHE STRING "Allocator of the two programs: mimalloc or system")
set_property(CACHE VEXOR_ALLOCATOR PROPERTY STRINGS mimalloc system)

# vexor_link_allocator(<executable>...): links the chosen allocator into each program.
function(vexor_link_allocator)
  if(VEXOR_SANITIZE OR VEXOR_FUZZ OR VEXOR_ALLOCATOR STREQUAL "system")
    return()
  endif()
  if(NOT VEXOR_ALLOCATOR STREQUAL "mimalloc")
    message(FATAL_ERROR "VEXOR_ALLOCATOR is mimalloc or system, not '${VEXOR_ALLOCATOR}'")
  endif()
  find_library(MIMALLOC_LIBRARY NAMES mimalloc)
  if(NOT MIMALLOC_LIBRARY)
    message(FATAL_ERROR "mimalloc not found: install libmimalloc-dev (scripts/setup does), or "
                        "configure with -DVEXOR_ALLOCATOR=system")
  endif()
  foreach(program IN LISTS ARGN)
    # Its malloc and free take the place of glibc's for the whole process, the libraries'
    # allocations included, because it comes first among the libraries the program needs;
    # --no-as-needed keeps it there although no symbol of its own is called.
    target_link_libraries(${program} PRIVATE
        "-Wl,--push-state,--no-as-needed" ${MIMALLOC_LIBRARY} "-Wl,--pop-state")
  endforeach()
endfunction()
