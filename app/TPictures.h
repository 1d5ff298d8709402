#pragma once

#include <QIcon>
#include <QPixmap>

// The program's pictures, drawn in code so they scale to any screen density.

// A grey serial plug with a coloured dot in its lower left corner: red while
// the device does not answer (image 0), green while it does (image 1).
QPixmap PlugImage(int index, int size = 48);

// The play sign of the Connect button: a black right-pointing triangle on blue.
QPixmap PlaySignImage(int size = 20);

// The program icon: the plug on a rounded tile, its dot red (0) or green (1)
// like PlugImage's.
QIcon ProgramIcon(int index);
