# What the install tests share (sourced by tests/install and tests/wine): fail counts a failed
# check and says what failed; install_into CMAKE BUILD_DIR STAGING_DIR installs the build afresh
# into the staging prefix, and ends the test when the install fails.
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
