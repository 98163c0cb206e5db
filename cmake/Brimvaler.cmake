# One library per folder: every .cpp that is not a test; tests are the folder's *_test.cpp files.
include(GoogleTest)

function(brimvaler_library name)
    cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
    if(sources)
        add_library(${name} STATIC ${sources})
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
    if(BRIMVALER_BUILD_TESTS)
        file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
        if(tests)
            add_executable(${name}_tests ${tests})
            target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_PRIVATE_DEPS} brimvaler_test_support
                                  GTest::gtest GTest::gmock GTest::gtest_main)
            gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                                 WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                                 PROPERTIES ENVIRONMENT "BRIMVALER_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
        endif()
    endif()
endfunction()
