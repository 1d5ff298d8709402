#!/usr/bin/env bash
# Prints the SHA-256 of every source the screenshots in docs/screenshots are
# drawn from: the code of the four windows and the tray icon, the program's
# icon, and the script that takes them. scripts/screenshots.sh records this
# list beside the pictures (SOURCES.sha256); scripts/check-package.sh
# compares it with the sources as they are, so that a change to a window
# without new pictures fails. Content, not file times: a fresh clone has
# the times of its checkout.
# Usage: scripts/screenshot-sources.sh
set -euo pipefail
cd "$(dirname "$0")/.."
sha256sum \
    about/TFormAbout.cpp about/TFormAbout.h \
    app/TFrmMainRSServ.cpp app/TFrmMainRSServ.h app/TPictures.cpp app/resources/morvane.svg \
    relay/DistLog.cpp relay/TDistForm.cpp \
    settings/TFormParams.cpp settings/TFormParams.h \
    scripts/screenshots.sh
