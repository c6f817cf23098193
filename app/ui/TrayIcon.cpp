#include "app/ui/TrayIcon.h"

#include <algorithm>

#include <QColor>
#include <QPainter>

namespace orvane {

namespace {

constexpr int kRim = 2;
const QColor kGlyphColour(0x2e, 0x34, 0x40);
const QColor kRimColour(0xf2, 0xf4, 0xf8);

// The alpha of `image` (premultiplied ARGB) grown by `radius` pixels in every direction.
QImage grown(const QImage& image, int radius)
{
    auto alphaAt
        = [&](int x, int y) { return qAlpha(reinterpret_cast<const QRgb*>(image.constScanLine(y))[x]); };
    QImage result(image.size(), QImage::Format_Alpha8);
    for (int y = 0; y < image.height(); ++y) {
        uchar* line = result.scanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            int strongest = 0;
            for (int dy = -radius; dy <= radius; ++dy) {
                for (int dx = -radius; dx <= radius; ++dx) {
                    const int sx = x + dx;
                    const int sy = y + dy;
                    if (sx >= 0 && sy >= 0 && sx < image.width() && sy < image.height()
                        && dx * dx + dy * dy <= radius * radius)
                        strongest = std::max(strongest, alphaAt(sx, sy));
                }
            }
            line[x] = static_cast<uchar>(strongest);
        }
    }
    return result;
}

QImage tinted(const QImage& alpha, const QColor& colour)
{
    QImage result(alpha.size(), QImage::Format_ARGB32_Premultiplied);
    result.fill(colour);
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawImage(0, 0, alpha);
    return result;
}

} // namespace

QImage trayImage(const QImage& glyph)
{
    if (glyph.isNull())
        return {};
    // Room for the rim at the edges.
    QImage alpha(glyph.width() + 2 * kRim, glyph.height() + 2 * kRim, QImage::Format_ARGB32_Premultiplied);
    alpha.fill(Qt::transparent);
    {
        QPainter painter(&alpha);
        painter.drawImage(kRim, kRim, glyph.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
    QImage result = tinted(grown(alpha, kRim), kRimColour);
    QPainter painter(&result);
    painter.drawImage(0, 0, tinted(alpha, kGlyphColour));
    return result;
}

QIcon trayIcon(const QImage& glyph)
{
    const QImage image = trayImage(glyph);
    return image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
}

} // namespace orvane
