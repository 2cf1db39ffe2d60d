# Sourced by the build scripts: compiles through ccache when it is installed. The cache lives in
# ccache's own directory (~/.cache/ccache), outside the checkout, so another clone of the same
# sources on this machine compiles from it: paths are hashed relative to the checkout, and the
# precompiled headers are accepted as ccache's documentation asks.
#
# Sets the array `launcher` to the CMake arguments that select it (empty without ccache).
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD"
  export CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi
