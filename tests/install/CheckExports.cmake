# Script mode: the library's own interface is exactly that of EXPECTED (a sorted list of
# demangled names kept in the tree), every exported symbol carries the version QEL_LOGGING_SH_1.0,
# and the allocator entry points stay unversioned so that they interpose the C library's.
# With -DUPDATE=ON the list is rewritten from the library instead (make exports), so that every
# change of the interface shows as a diff of that file.
#
# The interface is what the library itself defines: its functions and data, the typeinfo of its
# exported classes, the C entry points and the allocator functions. Weak definitions (inline
# functions and template instantiations made wherever they are used, vtables of classes without
# a key function) come and go with the optimisation level and are not part of it, so the list is
# the same for Debug, RelWithDebInfo and Release. A sanitized library (ASAN) adds its ODR
# indicators, and one built without the allocator functions (ALLOCATOR OFF) lacks them: both are
# left out of the comparison.
execute_process(COMMAND readelf --dyn-syms -W ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
foreach(line ${lines})
    # Defined global or weak symbols: the section index column is not UND.
    if(NOT line MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ [A-Z]+ +(GLOBAL|WEAK) +DEFAULT +[0-9A-Z]+ (.*)$")
        continue()
    endif()
    set(name "${CMAKE_MATCH_2}")
    if(line MATCHES " UND ")
        continue()
    endif()
    if(name MATCHES "^(malloc|calloc|realloc|free|malloc_usable_size|memalign|aligned_alloc|posix_memalign|valloc|pvalloc)(@.*)?$")
        if(name MATCHES "@")
            message(FATAL_ERROR "allocator symbol must be unversioned: ${name}")
        endif()
    elseif(NOT name MATCHES "@@QEL_LOGGING_SH_1\\.0$" AND NOT name STREQUAL "QEL_LOGGING_SH_1.0")
        message(FATAL_ERROR "exported symbol without the library's version: ${name}")
    endif()
endforeach()

execute_process(COMMAND nm -DC --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(actual)
set(allocator malloc calloc realloc free malloc_usable_size memalign aligned_alloc posix_memalign
    valloc pvalloc)
foreach(line ${lines})
    if(NOT line MATCHES "^[0-9a-f]+ ([A-Za-z]) (.*)$")
        continue()
    endif()
    set(type "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "@@?QEL_LOGGING_SH_1\\.0$" "" name "${CMAKE_MATCH_2}")
    if(type MATCHES "^[Ww]$" OR (type MATCHES "^[Vv]$" AND NOT name MATCHES "^typeinfo"))
        continue()
    endif()
    if(name MATCHES "^__odr_asan")
        continue()
    endif()
    if(NOT name STREQUAL "QEL_LOGGING_SH_1.0")
        list(APPEND actual "${name}")
    endif()
endforeach()
list(REMOVE_DUPLICATES actual)
list(SORT actual)

if(UPDATE)
    list(JOIN actual "\n" text)
    file(WRITE ${EXPECTED} "${text}\n")
    list(LENGTH actual count)
    message(STATUS "${EXPECTED}: ${count} exported symbols written")
    return()
endif()

file(STRINGS ${EXPECTED} expected)
if(DEFINED ALLOCATOR AND NOT ALLOCATOR)
    list(REMOVE_ITEM expected ${allocator})
endif()
set(added ${actual})
list(REMOVE_ITEM added ${expected})
set(removed ${expected})
list(REMOVE_ITEM removed ${actual})
if(added OR removed)
    list(JOIN added "\n  + " added_text)
    list(JOIN removed "\n  - " removed_text)
    message(FATAL_ERROR "the exported interface changed; if that is intended, run 'make exports' "
        "and commit tests/install/exported_symbols.txt\n  + ${added_text}\n  - ${removed_text}")
endif()
list(LENGTH actual count)
message(STATUS "${count} exported symbols match the list")
