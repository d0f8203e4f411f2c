# Third-party libraries, found once here; each is included by a single source file.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)
# MIDI: RtMidi (JACK and the ALSA sequencer on Linux, CoreMIDI on macOS); libjack for
# the JACK server check and the test harness's own JACK clients.
pkg_check_modules(RTMIDI REQUIRED IMPORTED_TARGET rtmidi)
if(NOT APPLE)
  pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
endif()
