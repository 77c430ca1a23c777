# What a MinGW-w64 build of this tree takes from outside it where the MSVC build takes
# vcpkg's packages: header-only nlohmann JSON (and, for the test build, {fmt} and the
# oneVPL headers) through a folder of links to Debian's headers (never all of
# /usr/include, whose C library headers would shadow MinGW's), GoogleTest built from
# Debian's sources, and Dear ImGui 1.92 with its Win32 and DX11 back ends from the SDK
# folder. Every program links -static: one self-contained .exe, no MinGW run-time DLL.
if(NOT MINGW)
  message(FATAL_ERROR "cmake/MingwPackages.cmake needs the MinGW-w64 toolchain (cmake/mingw-w64.cmake)")
endif()

set(TZ_MINGW_INCLUDE ${CMAKE_BINARY_DIR}/mingw-include)
file(MAKE_DIRECTORY ${TZ_MINGW_INCLUDE})
# tz_mingw_link_headers(NAME...): /usr/include/NAME reachable as <NAME/...>.
function(tz_mingw_link_headers)
  foreach(lib ${ARGN})
    if(EXISTS /usr/include/${lib} AND NOT EXISTS ${TZ_MINGW_INCLUDE}/${lib})
      file(CREATE_LINK /usr/include/${lib} ${TZ_MINGW_INCLUDE}/${lib} SYMBOLIC)
    endif()
  endforeach()
endfunction()

tz_mingw_link_headers(nlohmann)
add_library(tz_mingw_json INTERFACE)
target_include_directories(tz_mingw_json SYSTEM INTERFACE ${TZ_MINGW_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS tz_mingw_json)

set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -static")

set(TZ_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
if(EXISTS ${TZ_GOOGLETEST_DIR}/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${TZ_GOOGLETEST_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
  set(GTest_FOUND TRUE)
endif()

# Dear ImGui from the SDK folder; without it nothing that draws is built.
set(TZ_IMGUI_DIR ${TZ_SDK_DIR}/imgui)
if(EXISTS ${TZ_IMGUI_DIR}/imgui.h)
  add_library(tz_mingw_imgui STATIC
    ${TZ_IMGUI_DIR}/imgui.cpp
    ${TZ_IMGUI_DIR}/imgui_draw.cpp
    ${TZ_IMGUI_DIR}/imgui_tables.cpp
    ${TZ_IMGUI_DIR}/imgui_widgets.cpp
    ${TZ_IMGUI_DIR}/misc/cpp/imgui_stdlib.cpp
    ${TZ_IMGUI_DIR}/backends/imgui_impl_win32.cpp
    ${TZ_IMGUI_DIR}/backends/imgui_impl_dx11.cpp)
  target_include_directories(tz_mingw_imgui SYSTEM PUBLIC ${TZ_IMGUI_DIR} ${TZ_IMGUI_DIR}/backends
                                                           ${TZ_IMGUI_DIR}/misc/cpp)
  target_link_libraries(tz_mingw_imgui PUBLIC d3d11 dxgi d3dcompiler dwmapi imm32 gdi32)
  add_library(imgui::imgui ALIAS tz_mingw_imgui)
  set(imgui_FOUND TRUE)
endif()
