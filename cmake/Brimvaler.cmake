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

# Unity builds for libraries: a library's files compile in batches, one compiler run a batch. Most
# of a small file's compile is parsing the headers it shares with its neighbours, and this pays it
# once a batch (a folder's ten files in a third of the time on this machine). Precompiled headers
# saved nothing here: loading one cost as much as the parse it spared. A file that cannot share a
# batch with its neighbours (a helper of the same name in another file of the folder) is listed in
# BRIMVALER_UNITY_EXCLUDED by its path in the source tree; a new file that meets such a neighbour
# in its batch joins the list or renames its helper. Test programs are not batched: their files
# repeat helper names too often.
option(BRIMVALER_UNITY_BUILD "Compile each library's files in batches" ON)
set(BRIMVALER_UNITY_BATCH_SIZE 8 CACHE STRING "Files compiled together in a unity build")
set(BRIMVALER_UNITY_EXCLUDED
    app/views/result_row_state.cpp
    engine/documents/document_zip_writer.cpp engine/documents/office_resource_marker.cpp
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

function(brimvaler_unity_build target)
    if(NOT BRIMVALER_UNITY_BUILD OR BRIMVALER_FUZZ)
        return()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BRIMVALER_UNITY_BATCH_SIZE})
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
        if(path IN_LIST BRIMVALER_UNITY_EXCLUDED)
            set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
    endforeach()
endfunction()

# Registers a test program's tests with CTest, one test a case. Every test program's main installs
# tests/support/skip_report.h, so that a failed suite set-up fails its tests instead of skipping them.
function(brimvaler_discover_tests exe)
    # Listing goes through the wrapper, which may start a server: generous on a loaded machine.
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                         PROPERTIES ENVIRONMENT "BRIMVALER_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

function(brimvaler_add_tests name exe files wrapper)
    add_executable(${exe} ${files})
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
        brimvaler_unity_build(${name})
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
