# What the MinGW-w64 build of the Windows test programs takes from outside the tree,
# in place of the vcpkg packages of the real Windows build: header-only nlohmann JSON
# and {fmt} through a folder of links (never all of /usr/include, whose C library
# headers would shadow MinGW's), GoogleTest built from Debian's sources, Dear ImGui 1.92
# with its Win32 and DX11 back ends from the SDK folder, the NVENC and AMF headers from
# there and oneVPL's from Debian's libvpl-dev (headers only: Debian's MinGW-w64 has no
# oneVPL dispatcher, so a program linking the encoders brings a stand-in of its calls),
# and the ICE server vocabulary of libs/rtc (the one piece of the WebRTC interface the
# room client needs).
if(NOT MINGW)
  message(FATAL_ERROR "TZ_MINGW_TESTS needs the MinGW-w64 toolchain (cmake/mingw-w64.cmake)")
endif()

set(TZ_MINGW_INCLUDE ${CMAKE_BINARY_DIR}/mingw-include)
file(MAKE_DIRECTORY ${TZ_MINGW_INCLUDE})
foreach(lib nlohmann fmt vpl)
  if(EXISTS /usr/include/${lib} AND NOT EXISTS ${TZ_MINGW_INCLUDE}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${TZ_MINGW_INCLUDE}/${lib} SYMBOLIC)
  endif()
endforeach()

add_library(tz_mingw_fmt INTERFACE)
target_include_directories(tz_mingw_fmt SYSTEM INTERFACE ${TZ_MINGW_INCLUDE})
target_compile_definitions(tz_mingw_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS tz_mingw_fmt)
add_library(tz_mingw_json INTERFACE)
target_include_directories(tz_mingw_json SYSTEM INTERFACE ${TZ_MINGW_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS tz_mingw_json)

# One self-contained .exe per program: no MinGW run-time DLLs to put on Wine's path.
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -static")

set(TZ_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${TZ_GOOGLETEST_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${t})
    add_library(GTest::${t} ALIAS ${t})
  endif()
endforeach()

# Dear ImGui from the SDK folder; without it the programs that draw are left out.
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

# The Windows encoders, when their vendor headers are at hand.
if(TZ_HAVE_SDK AND EXISTS ${TZ_MINGW_INCLUDE}/vpl/mfx.h)
  set(TZ_NVENC_INCLUDE_DIR ${TZ_SDK_DIR}/nvenc/include CACHE PATH "" FORCE)
  set(TZ_AMF_INCLUDE_DIR ${TZ_SDK_DIR}/amf/include CACHE PATH "" FORCE)
  add_library(tz_mingw_vpl_headers INTERFACE)
  target_include_directories(tz_mingw_vpl_headers SYSTEM INTERFACE ${TZ_MINGW_INCLUDE})
  add_library(VPL::dispatcher ALIAS tz_mingw_vpl_headers)
  set(TZ_MINGW_ENCODERS TRUE)
else()
  set(TZ_MINGW_ENCODERS FALSE)
endif()

add_library(tz_rtc STATIC ${CMAKE_SOURCE_DIR}/libs/rtc/src/configuration.cpp)
target_include_directories(tz_rtc PUBLIC ${CMAKE_SOURCE_DIR}/libs/rtc/include)
