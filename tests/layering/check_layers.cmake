# Run by the layering test: compiles one probe per (subsystem, other
# subsystem) pair with the first's include folders and reports every pair
# whose result differs from the declared use. -DCONFIG names the file of
# SUBSYSTEMS, USES_<s>, HEADERS_<s> and INCLUDES_<s> (the folders the build
# gives ruved_<s>, set only for a subsystem that has sources); -DCXX the
# compiler; -DIMPLICIT the compiler's own folders (left out, as the build
# leaves them out); -DWORK a scratch folder.
cmake_minimum_required(VERSION 3.20)
include(${CONFIG})
file(MAKE_DIRECTORY ${WORK})

# The subsystems s may reach: itself and, recursively, what it uses.
function(reach s out)
  set(seen ${s})
  set(todo ${s})
  while(todo)
    list(POP_FRONT todo cur)
    foreach(u ${USES_${cur}})
      if(NOT u IN_LIST seen)
        list(APPEND seen ${u})
        list(APPEND todo ${u})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

set(wrong)
set(probes 0)
foreach(s ${SUBSYSTEMS})
  if(NOT INCLUDES_${s})
    continue()  # declared, no sources yet
  endif()
  reach(${s} reachable)
  set(flags ${INCLUDES_${s}})
  list(REMOVE_ITEM flags ${IMPLICIT})
  list(TRANSFORM flags PREPEND -I)
  foreach(t ${SUBSYSTEMS})
    if(t STREQUAL s OR NOT HEADERS_${t})
      continue()
    endif()
    list(GET HEADERS_${t} 0 header)
    set(probe ${WORK}/${s}_includes_${t}.cpp)
    file(WRITE ${probe} "#include \"${t}/${header}\"\n")
    execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${probe}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    math(EXPR probes "${probes} + 1")
    if(t IN_LIST reachable)
      if(NOT rc EQUAL 0)
        list(APPEND wrong "${s} uses ${t} but cannot include ${t}/${header}:\n${out}")
      endif()
    elseif(rc EQUAL 0)
      list(APPEND wrong "${s} does not use ${t} but includes ${t}/${header}")
    elseif(NOT out MATCHES "${t}/${header}")
      list(APPEND wrong "${s} including ${t}/${header} failed for another reason:\n${out}")
    endif()
  endforeach()
endforeach()

if(wrong)
  list(JOIN wrong "\n" text)
  message(FATAL_ERROR "layering: ${text}")
endif()
message(STATUS "layering: ${probes} probes agree with the declared uses")
