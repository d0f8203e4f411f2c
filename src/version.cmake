# The release this tree builds: the one place its version, build number and release date
# are written. The top-level project takes its version from here, and every program reads
# all three from the generated header "quorvel/version.hpp".
set(QUORVEL_VERSION 1.7.0)
set(QUORVEL_BUILD_NUMBER 28002)
set(QUORVEL_RELEASE_DATE "2026-04-18 16:52")
