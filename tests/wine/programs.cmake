# The Windows test programs (see CMakeLists.txt beside this file for how to add one).

# Data folder, log and config.json on Wine's %APPDATA%; the performance counter.
tz_wine_program(NAME settings_win SOURCES SettingsWinTest.cpp LIBS tz_settings)

# The Win32 source list and process look-ups against windows the test makes.
tz_wine_program(NAME sources_win SOURCES SourcesWinTest.cpp LIBS tz_capture)

# The WinHTTP transport and WebSocket against the Linux side's scripted servers.
tz_wine_program(NAME net_win SOURCES NetWinTest.cpp LIBS tz_net SERVERS TIMEOUT 180)

# The D3D11 video platform and the pipeline's adapter choice, with stand-ins for the
# vendor encoders and Windows.Graphics.Capture (neither exists under Wine).
tz_wine_program(NAME video_win SOURCES VideoWinTest.cpp LIBS tz_gpu)

# The window shell with a scripted controller: window procedure, tray, menu, balloons,
# hotkey (also one taken by another program), GUI device and message loop.
tz_wine_program(NAME shell_win SOURCES ShellWinTest.cpp ${PROJECT_SOURCE_DIR}/src/app/win/vazezizidar.rc
                LIBS tz_app_win)
if(TARGET shell_win)
  # (the icon file is found beside the resource script)
  target_include_directories(shell_win PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src/app/win)
endif()

# The window with the shared panels through Dear ImGui 1.92's Win32 and DX11 back ends,
# idle and live, saved as window-idle.png and window-live.png beside the program; the
# back ends' stop while XInput's device thread runs.
tz_wine_program(NAME window_win NEEDS_SDK
                SOURCES WindowWinTest.cpp ${PROJECT_SOURCE_DIR}/src/app/win/vazezizidar.rc
                LIBS tz_app_win_gui)
if(TARGET window_win)
  target_include_directories(window_win PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src/app/win)
endif()

# The hardware encoders' and the capture's real Windows glue: the loaders' "runtime
# missing" paths (never a same-named DLL beside the program: the decoys below), and the
# platform capture without Windows.Graphics.Capture. Needs the vendor headers; Wine
# only (it brings its own stand-in of the oneVPL dispatcher, which the native build links).
if(NOT WIN32 OR (TZ_MINGW_TESTS AND TARGET tz_encode))
  tz_wine_program(NAME gpu_win NEEDS_SDK SOURCES GpuWinTest.cpp LIBS tz_encode tz_gpu tz_capture)
endif()
if(TARGET gpu_win AND TZ_MINGW_TESTS)
  foreach(decoy nvEncodeAPI64 amfrt64)
    add_library(decoy_${decoy} SHARED support/FakeVendorRuntime.c)
    set_target_properties(decoy_${decoy} PROPERTIES OUTPUT_NAME ${decoy} PREFIX "")
    target_link_options(decoy_${decoy} PRIVATE -static)
    add_dependencies(gpu_win decoy_${decoy})
  endforeach()
endif()

# The program's own Wine test (program.test.mjs) looks at the running vazezizidar.exe
# from outside with this small probe: window, title, hotkey, tray icon, close.
if(TZ_MINGW_TESTS)
  add_executable(program_probe ProgramProbe.cpp)
  target_link_libraries(program_probe PRIVATE user32 shell32)
  tz_warnings(program_probe)
  # What keeps the run's one Wine desktop open (scripts/wine-run.sh --setup).
  add_executable(desktop_holder DesktopHolder.cpp)
  target_link_libraries(desktop_holder PRIVATE user32)
  tz_warnings(desktop_holder)
endif()

# The network half end to end (broadcast.test.mjs): the real Broadcast, signaling,
# PeerManager on libdatachannel and Opus, playing recorded H.264 streams. Only the
# whole program's MinGW-w64 build (scripts/build-windows.sh) has libdatachannel and Opus
# and the Linux side that drives it; the native Windows build, where it would be no
# test, leaves it out.
if(MINGW AND NOT TZ_MINGW_TESTS AND TARGET tz_broadcast)
  add_executable(broadcast_win BroadcastWin.cpp)
  # (the default video platform, which the program replaces, still links its encoders)
  target_link_libraries(broadcast_win PRIVATE tz_broadcast tz_gpu tz_encode tz_capture)
  tz_warnings(broadcast_win)
endif()
