# Script mode: the printf helpers of Context are checked by the compiler (COMPILER, with the
# include directories INCLUDES, ';'-separated). Checked.cpp must build with -Werror=format; each
# call of the table below must not, and the compiler must say why.
function(compile source result output)
    set(flags -std=c++17 -fsyntax-only -Wall -Werror=format)
    foreach(dir ${INCLUDES})
        list(APPEND flags -I${dir})
    endforeach()
    execute_process(COMMAND ${COMPILER} ${flags} ${source}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(${result} ${rc} PARENT_SCOPE)
    set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

compile(${SOURCE_DIR}/Checked.cpp rc out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "correct formats do not build with ${COMPILER}:\n${out}")
endif()

# A call, and a word its diagnostic must contain.
set(cases
    "log.warn(\"%s\", 42)|format"
    "log.debug(\"%d\", std::string(\"x\"))|std::"
    "log.error(limiter, \"%u\", \"text\")|format"
    "log.fatal(\"%s %s\", \"one\")|format"
    "log.report(limiter, \"%d\", 1.5)|format")
file(READ ${SOURCE_DIR}/Mismatched.cpp.in template)
set(index 0)
foreach(entry ${cases})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 call)
    list(GET parts 1 word)
    string(REPLACE "@CALL@" "${call}" text "${template}")
    set(source ${WORK_DIR}/mismatched_${index}.cpp)
    file(WRITE ${source} "${text}")
    compile(${source} rc out)
    if(rc EQUAL 0)
        message(FATAL_ERROR "${COMPILER} builds '${call}' without complaint")
    endif()
    string(FIND "${out}" "${word}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${COMPILER} refuses '${call}' for another reason:\n${out}")
    endif()
    math(EXPR index "${index} + 1")
endforeach()
