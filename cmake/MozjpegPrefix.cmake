# Renames every global symbol mozjpeg's archive defines to PREFIX + name, writes the header that
# maps the API's names to the new ones, and copies the public headers beside it. Fails when a
# defined global is left without the prefix.
#   SOURCE BUILD  mozjpeg's source and build folders (the build folder holds jconfig.h)
#   ARCHIVE       the library as built; INCLUDE  the folder for the headers; OUTPUT  the renamed archive
cmake_minimum_required(VERSION 3.25)

set(archive "${ARCHIVE}")
execute_process(COMMAND "${NM}" -P -g --defined-only "${archive}" OUTPUT_VARIABLE listing
                COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
    # "name type value size"; archive members are listed as "member.o:" lines.
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*) [A-Za-z] ")
        list(APPEND names "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(LENGTH names count)
if(count LESS 100)
    message(FATAL_ERROR "only ${count} symbols found in ${archive}")
endif()

set(renames "")
set(defines "")
foreach(name IN LISTS names)
    string(APPEND renames "${name} ${PREFIX}${name}\n")
    string(APPEND defines "#define ${name} ${PREFIX}${name}\n")
endforeach()
file(WRITE "${BUILD}/renames.txt" "${renames}")
get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
execute_process(COMMAND "${OBJCOPY}" "--redefine-syms=${BUILD}/renames.txt" "${archive}" "${OUTPUT}.part"
                COMMAND_ERROR_IS_FATAL ANY)

execute_process(COMMAND "${NM}" -P -g --defined-only "${OUTPUT}.part" OUTPUT_VARIABLE listing
                COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*) [A-Za-z] " AND NOT CMAKE_MATCH_1 MATCHES "^${PREFIX}")
        message(FATAL_ERROR "${CMAKE_MATCH_1} is still defined without the prefix")
    endif()
endforeach()

foreach(header jpeglib.h jmorecfg.h jerror.h)
    file(COPY_FILE "${SOURCE}/${header}" "${INCLUDE}/${header}" ONLY_IF_DIFFERENT)
endforeach()
file(COPY_FILE "${BUILD}/jconfig.h" "${INCLUDE}/jconfig.h" ONLY_IF_DIFFERENT)
file(WRITE "${INCLUDE}/symbols.h.part"
     "/* Generated: mozjpeg's names as this build renamed them. */\n#ifndef BRIMVALER_MOZJPEG_SYMBOLS_H\n"
     "#define BRIMVALER_MOZJPEG_SYMBOLS_H\n${defines}#endif\n")
file(COPY_FILE "${INCLUDE}/symbols.h.part" "${INCLUDE}/symbols.h" ONLY_IF_DIFFERENT)
file(REMOVE "${INCLUDE}/symbols.h.part")
file(WRITE "${INCLUDE}/mozjpeg.h"
     "/* mozjpeg's API under this build's renamed symbols. Never include the system's jpeglib.h in the\n"
     " * same file: both use one include guard. */\n#ifndef BRIMVALER_MOZJPEG_H\n#define BRIMVALER_MOZJPEG_H\n"
     "#include <stddef.h>\n#include <stdio.h>\n#include \"symbols.h\"\n#include \"jpeglib.h\"\n"
     "#include \"jerror.h\"\n#endif\n")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
