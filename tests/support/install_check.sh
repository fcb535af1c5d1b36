# What the install tests share (sourced by tests/install and tests/wine): fail counts a failed
# check and says what failed; install_into CMAKE BUILD_DIR STAGING_DIR installs the build afresh
# into the staging prefix, and ends the test when the install fails; make_package CPACK BUILD_DIR
# SCRATCH_DIR makes the build's package afresh in SCRATCH_DIR/out, and ends the test when it fails.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

install_into() {
  rm -rf "$3"
  if ! "$1" --install "$2" --prefix "$3" >"$3.log" 2>&1; then
    cat "$3.log"
    echo "FAIL: cmake --install $2"
    exit 1
  fi
}

make_package() {
  rm -rf "$3"
  mkdir -p "$3"
  if ! "$1" --config "$2/CPackConfig.cmake" -B "$3/out" >"$3/cpack.log" 2>&1; then
    cat "$3/cpack.log"
    echo "FAIL: cpack --config $2/CPackConfig.cmake"
    exit 1
  fi
}
