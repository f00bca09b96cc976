/*
 * Makes image bytes in memory: solid-colour pictures go through Qt's writer, while the huge PNG is
 * assembled by hand from chunks. That second path compresses zeroed rows with zlib and wraps them
 * in length, type and CRC, without a QImage of that size.
 */
#include "tests/support/pictures.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <array>
#include <cstdint>
#include <stdexcept>

namespace test_support {

namespace {

std::string encoded(int width, int height, int shade, const char* format) {
    QImage image(width, height, QImage::Format_RGB32);
    // Shade 120 gives red 120, green 135 and blue 840 % 256 = 72.
    image.fill(qRgb(shade, 255 - shade, (shade * 7) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(image)) throw std::runtime_error("test picture not encoded: " + std::string(format));
    return bytes.toStdString();
}

std::uint32_t crc32(const std::string& data) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            // The reflected CRC-32 that PNG uses: eight shifts for a byte, folding in the
            // polynomial whenever the bit shifted out is 1.
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

std::string be32(std::uint32_t v) {
    return {char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
}

std::string chunk(const std::string& type, const std::string& data) {
    // The length counts the data alone, while the CRC covers type and data.
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

}  // namespace

std::string png_bytes(int width, int height, int shade) { return encoded(width, height, shade, "png"); }
std::string jpeg_bytes(int width, int height, int shade) { return encoded(width, height, shade, "jpeg"); }
std::string webp_bytes(int width, int height, int shade) { return encoded(width, height, shade, "webp"); }

std::string cut_in_half(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

std::string html_error_page() {
    return "<html><head><title>502</title></head><body><h1>502 Bad Gateway</h1></body></html>\r\n\r\n";
}

std::string huge_canvas_png(int width, int height) {
    // Rows of a 1-bit greyscale image, each a filter byte and zero bits.
    const std::size_t row = 1 + (static_cast<std::size_t>(width) + 7) / 8;
    // At 30000 by 30000 a row is 1 + 30007 / 8 = 3751 bytes, so raw takes 112,530,000 bytes of
    // memory before compression.
    const QByteArray raw(static_cast<qsizetype>(row * static_cast<std::size_t>(height)), '\0');
    const QByteArray packed = qCompress(raw, 9).mid(4);  // a zlib stream after Qt's length prefix
    // Thirteen bytes in the order PNG fixes: width, height, bit depth 1, greyscale, then
    // compression, filter and interlace methods, all 0.
    const std::string header = be32(static_cast<std::uint32_t>(width)) + be32(static_cast<std::uint32_t>(height)) +
                               std::string{char(1), char(0), char(0), char(0), char(0)};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed.toStdString()) +
           chunk("IEND", "");
}

}  // namespace test_support
