#!/bin/sh
# Starts (start) or ends (stop) the wine server of WINEPREFIX for the tests of
# a Windows build. Started, it runs until stopped, and it and the services of
# wine run detached from the output of whichever test came first.
set -eu
case $1 in
start)
  wineserver -p </dev/null >/dev/null 2>&1
  wine wineboot </dev/null >/dev/null 2>&1
  ;;
stop)
  wineserver -k
  ;;
esac
