# What the MinGW-w64 build of the Windows test programs takes from outside the tree,
# in place of the vcpkg packages of the real Windows build: what every MinGW build
# takes (MingwPackages.cmake), header-only {fmt} from Debian, the NVENC and AMF headers
# from the SDK folder and oneVPL's from Debian's libvpl-dev (headers only: this build
# has no oneVPL dispatcher, so a program linking the encoders brings a stand-in of its
# calls), and the ICE server vocabulary of libs/rtc (the one piece of the WebRTC
# interface the room client needs).
if(NOT MINGW)
  message(FATAL_ERROR "TZ_MINGW_TESTS needs the MinGW-w64 toolchain (cmake/mingw-w64.cmake)")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/MingwPackages.cmake)

tz_mingw_link_headers(fmt vpl)
add_library(tz_mingw_fmt INTERFACE)
target_include_directories(tz_mingw_fmt SYSTEM INTERFACE ${TZ_MINGW_INCLUDE})
target_compile_definitions(tz_mingw_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS tz_mingw_fmt)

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
