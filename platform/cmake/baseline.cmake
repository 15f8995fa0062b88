# The default optimisation flags of the target programs are those of the
# target's baseline configuration ("baseline": true in its configs folder),
# read at every configure, so that a changed default reaches existing build
# trees. ./kestralon compare gives each configuration's own with
# -DKEST_OPT_FLAGS=...

# kest_baseline_opt_flags(VAR NAME_VAR DIR): the "opt_flags" of the baseline
# configuration in DIR, as a list, in VAR; in NAME_VAR its name when the
# default build is that configuration's build (it names no toolchain or CPU
# flags of its own), so its results carry the name; else "".
function(kest_baseline_opt_flags var name_var dir)
    file(GLOB files ${dir}/*.json)
    # A changed configuration configures the tree again.
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
        CMAKE_CONFIGURE_DEPENDS ${files})
    set(found)
    foreach(file ${files})
        file(READ ${file} text)
        # Files that are not configurations are ./kestralon compare's to report.
        string(JSON baseline ERROR_VARIABLE error GET "${text}" baseline)
        if(NOT error AND baseline)
            list(APPEND found ${file})
        endif()
    endforeach()
    list(LENGTH found count)
    if(count EQUAL 0)
        message(FATAL_ERROR "no configuration in ${dir} has \"baseline\": true; mark the "
            "default one")
    elseif(count GREATER 1)
        # Which one is the default would depend on the order of the files.
        list(JOIN found ", " listed)
        message(FATAL_ERROR "more than one configuration in ${dir} has \"baseline\": true "
            "(${listed}); mark only the default one")
    endif()
    foreach(file ${found})
        file(READ ${file} text)
        string(JSON count ERROR_VARIABLE error LENGTH "${text}" opt_flags)
        if(error)
            message(FATAL_ERROR "${file}: the baseline configuration has no \"opt_flags\" "
                "list (${error})")
        endif()
        set(flags)
        if(count GREATER 0)
            math(EXPR last "${count} - 1")
            foreach(index RANGE ${last})
                string(JSON flag GET "${text}" opt_flags ${index})
                list(APPEND flags ${flag})
            endforeach()
        endif()
        set(${var} ${flags} PARENT_SCOPE)
        string(JSON name ERROR_VARIABLE error GET "${text}" name)
        string(JSON own_toolchain ERROR_VARIABLE no_toolchain GET "${text}" toolchain)
        string(JSON own_cpu_flags ERROR_VARIABLE no_cpu_flags GET "${text}" cpu_flags)
        if(error OR NOT no_toolchain OR NOT no_cpu_flags)
            set(name "")
        endif()
        set(${name_var} "${name}" PARENT_SCOPE)
    endforeach()
endfunction()
