# One library per folder: every .cpp that is not a test (nor a program's main.cpp); tests are the
# folder's *_test.cpp files.
#
#   QT          the folder uses Qt: AUTOMOC on, and its tests get the Qt test main (a QApplication
#               on the offscreen platform unless a wrapper chose another)
#   XVFB_TESTS  test files that need a real X server: their own executable, every test case under
#               its own Xvfb
#   DBUS_TESTS  test files that need a session bus: their own executable, every test case under its
#               own dbus-run-session
#   DESKTOP_TESTS  test files that need both: every test case under its own session bus and Xvfb
#   TEST_DEPS   libraries only the tests link
include(GoogleTest)
include(CheckLinkerFlag)

# A faster linker when one is installed: every test program links most of the engine, and the
# system's default linker spends more time on that than on compiling a small test file.
option(BRIMVALER_FAST_LINKER "Link with lld (or gold) when it is installed" ON)
if(BRIMVALER_FAST_LINKER)
    check_linker_flag(CXX -fuse-ld=lld BRIMVALER_HAVE_LLD)
    if(BRIMVALER_HAVE_LLD)
        add_link_options(-fuse-ld=lld)
    else()
        check_linker_flag(CXX -fuse-ld=gold BRIMVALER_HAVE_GOLD)
        if(BRIMVALER_HAVE_GOLD)
            add_link_options(-fuse-ld=gold)
        endif()
    endif()
endif()

# Unity builds: a target's files compile in batches, one compiler run a batch. Most of a small
# file's compile is parsing the headers it shares with its neighbours, and this pays it once a batch
# (a folder's ten files in a third of the time on this machine). Precompiled headers saved nothing
# here: loading one cost as much as the parse it spared. A file that cannot share a batch with its
# neighbours (a helper of the same name in another file of the target) is listed in
# BRIMVALER_UNITY_EXCLUDED by its path in the source tree; a new file that meets such a neighbour
# in its batch joins the list or renames its helper.
#
# The batches are files of our own, not CMake's UNITY_BUILD: CMake's include their members by
# absolute path, so a batch's compiler-cache entry served only a clone in the same place. Ours
# include each member by its path in the source tree, found through the source root on the include
# path, which the compiler cache sees as relative: any clone reuses the entry.
option(BRIMVALER_UNITY_BUILD "Compile each library's and test program's files in batches" ON)
set(BRIMVALER_UNITY_BATCH_SIZE 8 CACHE STRING "Files compiled together in a unity build")
set(BRIMVALER_UNITY_EXCLUDED
    app/views/result_row_state.cpp
    engine/documents/document_zip_writer.cpp engine/documents/office_resource_marker.cpp
    engine/documents/office_resource_marker_test.cpp
    engine/documents/svg_structure_reader.cpp engine/documents/svg_tokenizer.cpp engine/documents/svg_validation.cpp
    engine/files/scratch_directory.cpp
    engine/images/animated_webp_conversion.cpp engine/images/image_io_conversion.cpp
    engine/images/pixel_exact_copies.cpp
    engine/images/png/apng_writer.cpp
    engine/media/metadata_item.cpp
    engine/video-containers/mp4_packet_document.cpp engine/video-containers/webm_recompression.cpp
    engine/video-containers/mp4_fragment_writer.cpp engine/video-containers/mp4_movie_rewriting.cpp
    engine/video-containers/mp4_packet_writer.cpp
    # The system's libjpeg and our mozjpeg share one include guard: never in one batch.
    platform/image/jpeg_source.cpp platform/image/jpeg_destination.cpp
    platform/image/bmp_source.cpp platform/image/dib.cpp platform/image/gif_source.cpp
    platform/image/heic_destination.cpp platform/image/png_source.cpp platform/image/psd_source.cpp)

# Compiles the target's `sources` (paths in the source tree, relative ones from the calling folder)
# in batches, made once the folder's CMakeLists.txt has run, so that a property set on a file after
# the target sees it.
function(brimvaler_unity_build target sources)
    if(NOT BRIMVALER_UNITY_BUILD OR BRIMVALER_FUZZ)
        return()
    endif()
    set(paths "")
    foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
        list(APPEND paths ${path})
    endforeach()
    set_property(TARGET ${target} PROPERTY BRIMVALER_UNITY_SOURCES ${paths})
    cmake_language(EVAL CODE "cmake_language(DEFER CALL brimvaler_unity_batches [[${target}]])")
endfunction()

# A batch file is rewritten only when its list changes, so a configure run does not recompile what
# it did not touch. A file with compile settings of its own compiles alone, as in CMake's batches.
function(brimvaler_unity_batches target)
    get_target_property(sources ${target} BRIMVALER_UNITY_SOURCES)
    set(members "")
    foreach(source IN LISTS sources)
        cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE path)
        if(path IN_LIST BRIMVALER_UNITY_EXCLUDED)
            continue()
        endif()
        set(own_settings OFF)
        foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
            get_source_file_property(value ${source} ${property})
            if(value)
                set(own_settings ON)
            endif()
        endforeach()
        if(NOT own_settings)
            list(APPEND members ${path})
        endif()
    endforeach()
    list(LENGTH members count)
    set(batch 0)
    set(first 0)
    while(first LESS count)
        list(SUBLIST members ${first} ${BRIMVALER_UNITY_BATCH_SIZE} batch_members)
        math(EXPR first "${first} + ${BRIMVALER_UNITY_BATCH_SIZE}")
        list(LENGTH batch_members batch_count)
        # A file alone compiles as itself.
        if(batch_count LESS 2)
            break()
        endif()
        set(content "/* Generated by cmake/Brimvaler.cmake: a unity batch of ${target}. */\n")
        foreach(member IN LISTS batch_members)
            string(APPEND content "#include \"${member}\"\n")
        endforeach()
        set(batch_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/batch_${batch}.cpp)
        file(CONFIGURE OUTPUT ${batch_file} CONTENT "${content}" @ONLY)
        list(TRANSFORM batch_members PREPEND ${PROJECT_SOURCE_DIR}/)
        set_source_files_properties(${batch_members} PROPERTIES HEADER_FILE_ONLY ON)
        target_sources(${target} PRIVATE ${batch_file})
        math(EXPR batch "${batch} + 1")
    endwhile()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# A test program's own files are mostly the test framework's macros, on which -O2 spends a fifth
# more compile time than -O1 for no run time worth having: the code under test and the test helpers
# keep the build's settings. Line tables stay, for backtraces. (-Og saves a little more on some
# batches, but makes GCC warn falsely of an uninitialised std::stop_source.)
set(BRIMVALER_TEST_PROGRAM_OPTIONS -O1 CACHE STRING "Compile options of test programs' own files (optimised builds)")

# Registers a test program's tests with CTest, one test a case. Every test program's main installs
# tests/support/skip_report.h, so that a failed suite set-up fails its tests instead of skipping them.
function(brimvaler_discover_tests exe)
    target_compile_options(${exe} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:${BRIMVALER_TEST_PROGRAM_OPTIONS}>")
    # Listing goes through the wrapper, which may start a server: generous on a loaded machine.
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                         PROPERTIES ENVIRONMENT "BRIMVALER_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# Tells a test program where a file of the build lies, as the definition `macro`: the file's path in
# the build folder, which testing_support::builtFile resolves at run time. An absolute path would
# put this clone's place in the compile command, and the compiler cache would serve no other clone.
function(brimvaler_built_path target macro file)
    target_compile_definitions(${target} PRIVATE ${macro}="$<PATH:RELATIVE_PATH,${file},${PROJECT_BINARY_DIR}>")
endfunction()

# The helper programs (the PDF and HEIC workers) live in libexec/brimvaler, installed and in the
# build folder alike; a program looks for them at ../libexec/brimvaler from its own folder.
set(BRIMVALER_HELPER_FOLDER libexec/brimvaler)
function(brimvaler_helper_program target)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${BRIMVALER_HELPER_FOLDER})
    install(TARGETS ${target} RUNTIME DESTINATION ${BRIMVALER_HELPER_FOLDER})
endfunction()

# A build folder whose programs start helpers: its ../libexec leads to the build's own, so that the
# build's programs find them as an installed one does.
function(brimvaler_finds_helpers folder)
    get_filename_component(parent ${folder} DIRECTORY)
    if(NOT parent STREQUAL PROJECT_BINARY_DIR)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK ${PROJECT_BINARY_DIR}/libexec ${parent}/libexec SYMBOLIC)
    endif()
endfunction()

function(brimvaler_add_tests name exe files wrapper)
    brimvaler_finds_helpers(${CMAKE_CURRENT_BINARY_DIR})
    add_executable(${exe} ${files})
    brimvaler_unity_build(${exe} "${files}")
    target_link_libraries(${exe} PRIVATE ${name} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS} brimvaler_test_support
                          GTest::gtest GTest::gmock)
    if(ARG_QT)
        set_target_properties(${exe} PROPERTIES AUTOMOC ON)
        target_link_libraries(${exe} PRIVATE brimvaler_qt_test_main Qt6::Test)
    else()
        target_link_libraries(${exe} PRIVATE brimvaler_test_main)
    endif()
    if(wrapper)
        set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR "${wrapper}")
    endif()
    # Any test may write a HEIC file, which the image layer encodes in its worker program.
    add_dependencies(${exe} brimvaler-heic-worker)
    brimvaler_discover_tests(${exe})
endfunction()

function(brimvaler_library name)
    cmake_parse_arguments(ARG "QT" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;XVFB_TESTS;DBUS_TESTS;DESKTOP_TESTS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(sources)
        add_library(${name} STATIC ${sources})
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
        if(ARG_QT)
            set_target_properties(${name} PROPERTIES AUTOMOC ON)
        endif()
        brimvaler_unity_build(${name} "${sources}")
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
    if(BRIMVALER_BUILD_TESTS)
        file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
        set(xvfb_tests "")
        set(dbus_tests "")
        set(desktop_tests "")
        foreach(file IN LISTS ARG_XVFB_TESTS)
            list(APPEND xvfb_tests ${CMAKE_CURRENT_SOURCE_DIR}/${file})
        endforeach()
        foreach(file IN LISTS ARG_DBUS_TESTS)
            list(APPEND dbus_tests ${CMAKE_CURRENT_SOURCE_DIR}/${file})
        endforeach()
        foreach(file IN LISTS ARG_DESKTOP_TESTS)
            list(APPEND desktop_tests ${CMAKE_CURRENT_SOURCE_DIR}/${file})
        endforeach()
        if(xvfb_tests OR dbus_tests OR desktop_tests)
            list(REMOVE_ITEM tests ${xvfb_tests} ${dbus_tests} ${desktop_tests})
        endif()
        if(tests)
            brimvaler_add_tests(${name} ${name}_tests "${tests}" "")
        endif()
        if(xvfb_tests)
            brimvaler_add_tests(${name} ${name}_xvfb_tests "${xvfb_tests}" ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb)
        endif()
        if(dbus_tests)
            brimvaler_add_tests(${name} ${name}_dbus_tests "${dbus_tests}"
                                ${PROJECT_SOURCE_DIR}/tests/support/with-session-bus)
        endif()
        if(desktop_tests)
            brimvaler_add_tests(${name} ${name}_desktop_tests "${desktop_tests}"
                                "${PROJECT_SOURCE_DIR}/tests/support/with-session-bus;${PROJECT_SOURCE_DIR}/tests/support/with-xvfb")
        endif()
    endif()
endfunction()
