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
