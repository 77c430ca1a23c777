# The Windows test programs (see CMakeLists.txt beside this file for how to add one).

# Data folder, log and config.json on Wine's %APPDATA%; the performance counter.
tz_wine_program(NAME settings_win SOURCES SettingsWinTest.cpp LIBS tz_settings)

# The Win32 source list and process look-ups against windows the test makes.
tz_wine_program(NAME sources_win SOURCES SourcesWinTest.cpp LIBS tz_capture)

# The WinHTTP transport and WebSocket against the Linux side's scripted servers.
tz_wine_program(NAME net_win SOURCES NetWinTest.cpp LIBS tz_net SERVERS TIMEOUT 180)

# The D3D11 video platform and the pipeline's adapter choice, with stand-ins for the
# vendor encoders and Windows.Graphics.Capture (neither exists under Wine).
tz_wine_program(NAME video_win SOURCES VideoWinTest.cpp LIBS tz_video_win)

# The window shell with a scripted controller: window procedure, tray, menu, balloons,
# hotkey (also one taken by another program), GUI device and message loop.
tz_wine_program(NAME shell_win SOURCES ShellWinTest.cpp ${PROJECT_SOURCE_DIR}/src/app/win/vazezizidar.rc
                LIBS tz_app_win)
if(TARGET shell_win)
  # (the icon file is found beside the resource script)
  target_include_directories(shell_win PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src/app/win)
endif()

# The window with the shared panels through Dear ImGui 1.92's Win32 and DX11 back ends,
# idle and live, saved as window-idle.png and window-live.png beside the program.
tz_wine_program(NAME window_win NEEDS_SDK
                SOURCES WindowWinTest.cpp ${PROJECT_SOURCE_DIR}/src/app/win/vazezizidar.rc
                LIBS tz_app_win tz_ui)
if(TARGET window_win)
  target_include_directories(window_win PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src/app/win)
endif()
