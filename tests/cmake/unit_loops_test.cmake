# The check for loops of units, over small trees written here: each case is
# a tree (file=include,include...) and the loop the check must report ("" for
# none). Run with cmake -DSOURCE=<source dir> -DWORK=<scratch dir> -P.

cmake_minimum_required(VERSION 3.25)
include(${SOURCE}/cmake/unit_loops.cmake)

set(failures 0)

# Tree: "path=inc1,inc2" entries separated by ";". Allowed: the groups.
function(check_case name tree allowed want)
  set(root ${WORK}/${name})
  file(REMOVE_RECURSE ${root})
  foreach(entry ${tree})
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 path)
    set(text "// ${path}\n#pragma once\n")
    list(LENGTH parts n)
    if(n GREATER 1)
      list(GET parts 1 incs)
      string(REPLACE "," ";" incs "${incs}")
      foreach(inc ${incs})
        string(APPEND text "#include \"${inc}\"\n")
      endforeach()
    endif()
    file(WRITE ${root}/${path} "${text}")
  endforeach()
  kelva_find_unit_loop(got ROOT ${root} DIRS lo hi ALLOWED ${allowed})
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${name}: loop '${got}', want '${want}'")
  endif()
endfunction()

# One direction, with a header and its source as one unit and a system
# include beside: no loop.
check_case(one_direction
  "lo/a.h;lo/a.cpp=lo/a.h;lo/b.h=lo/a.h;lo/b.cpp=lo/b.h,lo/a.h;hi/c.cpp=lo/b.h,lo/a.h,pugixml.hpp"
  "" "")
# Two units through their sources only: each .cpp includes the other's header.
check_case(direct
  "lo/a.h;lo/a.cpp=lo/a.h,lo/b.h;lo/b.h;lo/b.cpp=lo/b.h,lo/a.h"
  "" "lo/a -> lo/b -> lo/a")
# Around three units, across folders, behind a unit that only leads into it.
check_case(around
  "hi/top.cpp=lo/a.h;lo/a.h=lo/b.h;lo/b.cpp=hi/c.h;hi/c.h;hi/c.cpp=lo/a.h"
  "" "lo/a -> lo/b -> hi/c -> lo/a")
# A loop inside an allowed group is not reported ...
check_case(allowed
  "lo/a.h=lo/b.h;lo/b.cpp=lo/a.h;hi/c.cpp=lo/a.h"
  "lo/a,lo/b" "")
# ... but one that leaves the group is.
check_case(leaves_the_group
  "lo/a.h=lo/b.h;lo/b.cpp=lo/a.h,hi/c.h;hi/c.cpp=lo/a.h"
  "lo/a,lo/b" "{lo/a,lo/b} -> hi/c -> {lo/a,lo/b}")
