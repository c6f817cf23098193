#pragma once

#include <QIcon>
#include <QImage>

namespace orvane {

// The status icon drawn from a dark glyph (any colour, shape by its alpha):
// the glyph in dark grey on a light rim, so that it shows on dark panels as
// well as on light ones. A null image gives a null icon.
QImage trayImage(const QImage& glyph);
QIcon trayIcon(const QImage& glyph);

} // namespace orvane
